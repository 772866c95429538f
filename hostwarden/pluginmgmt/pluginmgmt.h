// The execution context of one plugin run, whoever starts it (a schedule, an
// execute-now request, a long-running plugin asking for another plugin, a
// plugin configuration message).
//
//   auto ctx = pluginmgmt::NewPluginExecutionContext("/version/report", f, "");
//   // ctx.value.Plugin: a copy of the "version" record, its Path cleaned
//   // ctx.value.Request: path "/report", only "User-Agent: Hostwarden"
//
// Errors (plain, the whole text is the word): "InvalidSchedulePath" for a
// path the scheduler marked invalid (the name service is not asked),
// "PluginNotAvailableForPath" when no plugin owns the path; the name
// service's error and a failure to make a transaction id come back
// unchanged. No context comes with an error.
//
// The invalid-path set is the Factory's shared one (`InvalidPluginPaths`):
// it lives for the whole process, a path once marked stays refused until the
// agent restarts, paths are compared as whole texts. Any task may build
// contexts and mark paths at once.
#pragma once

#include <string>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"

namespace hostwarden::pluginmgmt {

inline constexpr const char* kErrInvalidSchedulePath = "InvalidSchedulePath";
inline constexpr const char* kErrPluginNotAvailableForPath = "PluginNotAvailableForPath";
// The "User-Agent" of every request the agent sends a plugin.
inline constexpr const char* kUserAgent = "Hostwarden";

// A new context for one run; an empty transaction id is replaced by a new one.
keelkit::Result<model::PluginContext> NewPluginExecutionContext(const std::string& path,
                                                                model::Factory& f,
                                                                const std::string& transactionID);

// Marks a request path invalid for the rest of the process.
void SetInvalidPath(model::Factory& f, const std::string& path);
// True when the path was marked.
bool GetInvalidPath(model::Factory& f, const std::string& path);

}  // namespace hostwarden::pluginmgmt
