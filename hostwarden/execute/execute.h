// Crash recovery for the agent's tasks, and crash reports to the cloud.
//
//   execute::WithRecover(transport, "HeartbeatLoop", &tx, [&] { loop(); },
//                        [&](model::Transaction* tx, const keelkit::Error& crash) { restart(); });
//
// WithRecover runs the work on the calling task and returns when it returns.
// A crash (an exception that leaves the work) becomes the crash error
// "<name>Recovered:<value> Stack Trace :: <stack>", is reported to the cloud
// from a task of its own (not waited for), logged, and handed to `onPanic`
// (without one it is logged at ERROR). A crash inside `onPanic`, including
// work it restarted on this task, is only logged; the wrapper then returns.
// WithRecover never runs the work again by itself.
//
// Crash reports are `Message` records of err posted, unsigned and without the
// state machine, to <AgentServiceURL>/<endpoint id>/agentError through the
// transport the caller hands over (the composition root hands over the cloud
// transport); without one, or when the post fails, the report is lost after a
// log line. Nothing here ever waits for the cloud.
//
// Safe to call from any task; WithRecover shares nothing between calls.
#pragma once

#include <functional>
#include <string>

#include "hostwarden/model/frame.h"
#include "hostwarden/model/transport.h"
#include "keelkit/exception/error.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::execute {

// `transport` is where the crash report goes (empty: nowhere).
void WithRecover(const model::CommunicationMaker& transport, const std::string& name,
                 model::Transaction* tx, const std::function<void()>& work,
                 model::PanicHandler onPanic = nullptr);

// Sends one crash record for the named task with the error's text as its
// trace through `transport`; `transactionID` empty means none ("NotExist").
// Every failure is logged; nothing is returned.
void ReportToDataCenter(const model::CommunicationMaker& transport, const std::string& name,
                        const std::string& transactionID, const keelkit::Error& err);

// WithRecover over `transport` as the model's recovery operation.
model::RecoverFunc Recoverer(model::CommunicationMaker transport);

// The text of a crash value: an exception's what(), else "unknown panic".
std::string CrashValue(std::exception_ptr crash);

}  // namespace hostwarden::execute
