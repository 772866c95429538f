// Plugins and a `codesign` for tests of plugin runs.
//
//   testutil::TempRoot root;
//   auto plugin = fakeplugin::WritePlugin(root, "/opt/Velmora/plugin/t/sonar-t-probe",
//                                         fakeplugin::Reply(200, "hello"));
//   ... run it ...
//   auto run = fakeplugin::ReadRecord(plugin);   // its arguments, input, pid, group
//
//   fakeplugin::WriteCodesign(root);             // <root>/usr/bin/codesign
//   fakeplugin::SignAs(plugin, "TEAM1");         // what `codesign -dv` reports
//   root.ToolCalls("/usr/bin/codesign");         // one line per run
//
// The plugin is a bash script that records into "<its path>.record/" (the
// folder name is written into the script: a plugin started from an open
// descriptor sees its own name as /dev/fd/N), then runs the given body.
#pragma once

#include <string>
#include <vector>

#include "tests/support/testutil/testutil.h"

namespace fakeplugin {

// Writes the recording plugin script (0755) below the root; returns its full path.
std::string WritePlugin(const testutil::TempRoot& root, const std::string& productPath,
                        const std::string& body);

// A shell body that answers one HTTP/1.1 reply with the body and the extra
// header lines ("Name: value").
std::string Reply(int status, const std::string& body,
                  const std::vector<std::string>& headers = {});

// What one run of a recording plugin recorded.
struct Record {
    std::vector<std::string> args;
    std::string input;  // everything read from standard input
    int pid = 0;
    int pgid = 0;
};
// The last run's record; empty when it did not run.
Record ReadRecord(const std::string& pluginPath);

// Writes a fake `codesign` (recording its calls): for "-dv <path>" it prints a
// description with "TeamIdentifier=<team>" to standard error when SignAs named
// a team for the path, else "code object is not signed at all" and status 1.
void WriteCodesign(const testutil::TempRoot& root);
// What the fake reports as the file's signing team ("not set" for an ad-hoc
// signature; an empty text prints a TeamIdentifier line without a value).
void SignAs(const std::string& fullPath, const std::string& team);

}  // namespace fakeplugin
