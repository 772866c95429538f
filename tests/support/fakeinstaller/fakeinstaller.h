// Stand-ins for what the agent starts to install an update, written under a
// test's root:
//
//   fakeinstaller::WriteFakeSudo(root);        // <root>/usr/bin/sudo
//   fakeinstaller::WriteFakeInstaller(root);   //
//   <root>/opt/Velmora/installationmanager/installwright.exe fakeinstaller::Configure(root,
//   "FAIL_PACKAGES='b'\nEXIT_STATUS=1\n");
//   ... the agent starts the installer ...
//   auto calls = fakeinstaller::SudoCalls(root);   // each call's arguments
//   auto trace = fakeinstaller::Trace(root);       // what the installer did and heard
//
// The fake sudo records each call's arguments exactly (one file per call,
// NUL-separated, so a multi-line argument such as a private key survives) in
// <root>/var/run/sudo-calls/ and then runs them.
//
// The fake installer follows the installer contract: it insists on seven
// arguments; from its working folder (the agent's) it opens
// "../db/agent_packages_status.db" with sqlite3, marks the installer flag row
// running (2), takes the manifest version in progress and, for each of its
// package rows that was downloaded ("DOWNLOAD_SUCCESS", operation other than
// "Download"), announces the package on the installer socket with
// `curl --unix-socket` ("/installpackage" {"Name","Type"}), installs it
// (writes "INSTALL_SUCCESS", "UNINSTALL_SUCCESS" for an uninstall, or
// "INSTALL_FAILURE" when the package is listed in FAIL_PACKAGES or its
// archive is missing), then sends "/installcomplete", optionally writes a
// final manifest status (FINAL_STATUS), marks the flag row idle (1) and exits
// with EXIT_STATUS. Every step and every socket reply (body and status) is
// appended to <root>/var/run/installer.trace; the private key never is, only
// its length.
//
// Settings (bash assignments) come from "fake.conf" beside the installer:
//   FAIL_PACKAGES  names that fail, separated by blanks
//   FINAL_STATUS   manifest status written at the end ("" : none)
//   EXIT_STATUS    exit status (default 0)
//   PAUSE          seconds to wait after each announcement (default 0)
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/testutil/testutil.h"

namespace fakeinstaller {

inline constexpr const char* kInstallerPath = "/opt/Velmora/installationmanager/installwright.exe";
inline constexpr const char* kSudoPath = "/usr/bin/sudo";
inline constexpr const char* kSudoCalls = "/var/run/sudo-calls";
inline constexpr const char* kTrace = "/var/run/installer.trace";

inline void WriteFakeSudo(const testutil::TempRoot& root) {
    root.MakeDir(kSudoCalls);
    root.WriteScript(kSudoPath, std::string("dir='") + root.Abs(kSudoCalls) + "'\n" + R"SH(
n=$(date +%s%N)-$$
printf '%s\0' "$@" > "$dir/.$n" && mv "$dir/.$n" "$dir/$n"
exec "$@")SH");
}

// The arguments of every call of the fake sudo, oldest first.
inline std::vector<std::vector<std::string>> SudoCalls(const testutil::TempRoot& root) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.Abs(kSudoCalls), ec)) {
        if (e.path().filename().string().rfind('.', 0) != 0) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> calls;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> args;
        std::string s = text.str(), cur;
        for (char c : s) {
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

inline void WriteFakeInstaller(const testutil::TempRoot& root,
                               std::string_view path = kInstallerPath) {
    root.WriteScript(path, R"SH(here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$VELMORA_ROOT/var/run"
trace="$VELMORA_ROOT/var/run/installer.trace"
FAIL_PACKAGES=""; FINAL_STATUS=""; EXIT_STATUS=0; PAUSE=0
[ -f "$here/fake.conf" ] && . "$here/fake.conf"
if [ "$#" -ne 7 ]; then echo "wrong argument count $#" >> "$trace"; exit 2; fi
echo "start cfg=$1 log=$2 endpoint=$3 service=$4 url=$5 product=$6 keylen=${#7}" >> "$trace"
db=../db/agent_packages_status.db
sock="$VELMORA_ROOT/tmp/installerpipe"
sql() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
say() {
  local reply
  if [ -n "$2" ]; then
    reply=$(curl -s --max-time 5 --unix-socket "$sock" -X POST -d "$2" -w ' %{http_code}' "http://localhost$1")
  else
    reply=$(curl -s --max-time 5 --unix-socket "$sock" -X POST -w ' %{http_code}' "http://localhost$1")
  fi
  echo "said $1 -> $reply" >> "$trace"
}
sql "UPDATE installation_manager_statuses SET in_progress=2 WHERE application_name='InstallationManager';"
version=$(sql "SELECT version FROM installation_statuses WHERE status='INPROGRESS' LIMIT 1;")
if [ -z "$version" ]; then
  echo "nothing in progress" >> "$trace"
  sql "UPDATE installation_manager_statuses SET in_progress=1 WHERE application_name='InstallationManager';"
  exit "$EXIT_STATUS"
fi
echo "version $version" >> "$trace"
rows=$(sql "SELECT name, type, operation, installer_path FROM package_installation_statuses WHERE manifest_version='$version' AND status='DOWNLOAD_SUCCESS' AND operation<>'Download';")
while IFS='|' read -r name type op path; do
  [ -n "$name" ] || continue
  say /installpackage "{\"Name\":\"$name\",\"Type\":\"$type\"}"
  sleep "$PAUSE"
  if [[ " $FAIL_PACKAGES " == *" $name "* ]] || [ ! -f "$path" ]; then st=INSTALL_FAILURE
  elif [ "$op" = uninstall ]; then st=UNINSTALL_SUCCESS
  else st=INSTALL_SUCCESS; fi
  sql "UPDATE package_installation_statuses SET status='$st' WHERE manifest_version='$version' AND name='$name';"
  echo "installed $name $st" >> "$trace"
done <<< "$rows"
say /installcomplete
if [ -n "$FINAL_STATUS" ]; then
  sql "UPDATE installation_statuses SET status='$FINAL_STATUS' WHERE version='$version';"
fi
sql "UPDATE installation_manager_statuses SET in_progress=1 WHERE application_name='InstallationManager';"
echo "exit $EXIT_STATUS" >> "$trace"
exit "$EXIT_STATUS")SH");
}

inline void Configure(const testutil::TempRoot& root, std::string_view settings,
                      std::string_view installer = kInstallerPath) {
    std::string dir(installer.substr(0, installer.rfind('/')));
    root.WriteFile(dir + "/fake.conf", settings);
}

inline std::string Trace(const testutil::TempRoot& root) { return root.ReadFile(kTrace); }

}  // namespace fakeinstaller
