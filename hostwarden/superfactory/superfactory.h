// The composition root of the agent: the one `Factory` of the process and
// the services the start-up sequence reaches outside it. The only package
// that links every package of the agent; `hostwarden/main` links only this.
//
//   superfactory::Init();                      // once, before any task starts
//   model::Factory& f = superfactory::Instance();
//   auto reg = f.GetRegistrationService(f);
//
// `Factory` forwards each getter to the factory of the package that owns the
// service (see hostwarden/model/factory.h for the table). Where that package
// is not part of this build yet, the getter hands out a stand-in that
// succeeds and does nothing, so that the start-up sequence runs to its end;
// `StandIns()` names every stand-in in place, and the start-up logs them.
// Singletons (mailbox store, router, name service, schedule services,
// service init) are made once even when several tasks ask at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostwarden/model/factory.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/model.h"
#include "keelkit/exception/error.h"

namespace hostwarden::superfactory {

// Capacity of the key-renewal channel.
inline constexpr std::size_t updateKeysRequestQueueLen = 100;

// Process initialisation, once the configuration is loaded: the RSA key
// manager over the key-store password of the secrets file (AgentCryptoMgr),
// the outbound road (transport, connectivity state and offline store, crash
// reports of the recovery wrapper and of every loop), and the removal's
// script starter. Runs once; later calls return the first result. An error
// (the secrets file cannot give the password) leaves the key manager unset;
// everything else is in place.
keelkit::Error Init();

// The process-wide Factory (what sends to the cloud needs Init to have run).
model::Factory& Instance();

// Names of the services that are stand-ins in this build, one line each:
// "<what> (<package>)".
std::vector<std::string> StandIns();

// ---- what the start-up sequence calls outside the Factory

// The body of one long-lived task. It returns once its loop stops (its wait
// ended by the loop's stop or the process's shut-down), or at once when
// there is nothing to run.
using TaskBody = std::function<void(model::Loop& loop)>;

// The stop-command listener; its loop stops by closing the command queue.
TaskBody StopCommandListener();
// Sends a stop command (no name, no transaction id) carrying the trace and,
// when given, the configuration record; waits until the listener took it.
// False when the listener is gone (the process shuts down).
bool SendStopCommand(const std::string& trace, model::ConfigPtr config);
// Ends the stop-command queue (shut-down): a waiting sender returns false.
void CloseStopCommands();

// Prepares the health file and channel; the returned body is the monitor.
TaskBody HealthMonitor();
// The heartbeat loop.
TaskBody HeartbeatLoop();
// The legacy registration-id watcher.
TaskBody RegistrationIDWatcher(const std::string& transactionID);
// The offline backlog sender, which serves the clearance requests.
TaskBody OfflineSender(const std::string& transactionID);
// The daily temporary-folder cleaner.
TaskBody FolderCleaner(const std::string& transactionID);

// The decipher service on its local socket.
keelkit::Error StartDecipherService();
keelkit::Error StopDecipherService();

// Ends the outbound road's pause tasks (shut-down, after every loop stopped).
void StopOutbound();

// Stops the cron schedules, then the event schedules (shut-down, before the
// outbound road ends): no scheduled run starts after it; a run in progress
// still queues its reply. Services never made are left alone.
void StopSchedules();

// A fresh package manager service (its status database is shared with the
// installer, so each service opens its own connections).
std::shared_ptr<model::PackageManagerService> GetPackageManagerService();

// The handler factory of "DOWNLOAD" mailbox messages (for the mailbox router).
std::shared_ptr<model::MessageHandlerFactory> GetDownloadHandlerFactory();

// A new long-running plugin service over the Factory.
std::shared_ptr<model::LRPService> NewLRPService();
// Where the installer finds the long-running plugin service.
void SetLrpService(std::shared_ptr<model::LRPService> service);

// The product version (the version file without trailing line feeds) and
// the agent's own product version.
keelkit::Result<std::string> GetVelmoraVersion();
std::string GetHostwardenVersion();

// The legacy agent's settings as a map from key to text.
keelkit::Result<std::map<std::string, std::string>> GetTarnelValues(const std::string& path,
                                                                    const std::string& txID);

}  // namespace hostwarden::superfactory
