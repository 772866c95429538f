// Values that one domain writes and another reads, handed out by the
// composition root (`Factory::GetSharedValues`) so that neither side links
// the other. Each value carries its own lock; a reader always gets a whole
// value. All of them exist, empty, from process start.
//
//   auto& shared = f.GetSharedValues();
//   if (shared.CurrentPluginInstall.Is(plugin.Name)) return;   // being reinstalled
//   shared.InvalidPluginPaths.Add(path);                       // the cloud said 404
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hostwarden/model/fwd.h"
#include "keelkit/exception/error.h"
#include "keelkit/plugin/protocol/protocol.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::model {

// The name of the plugin whose package the installer is installing, or "".
// Written by the installer pipe service (the second "-"-separated part of the
// announced package name; "" once the installer is done); read by the
// one-shot plugin runner, which refuses to start a plugin of that name, and
// by the cron jobs, which skip its schedules.
class PluginInstallRecord {
  public:
    std::string Get() const {
        std::lock_guard<std::mutex> lock(m_);
        return name_;
    }
    void Set(std::string name) {
        std::lock_guard<std::mutex> lock(m_);
        name_ = std::move(name);
    }
    // True when `plugin` is being installed (never for an empty name).
    bool Is(const std::string& plugin) const {
        std::lock_guard<std::mutex> lock(m_);
        return !plugin.empty() && name_ == plugin;
    }

  private:
    mutable std::mutex m_;  // guards name_
    std::string name_;
};

// Plugin paths the cloud answered with 404. Written by the cron job, read by
// every later execution context; a path once added stays for the life of the
// process.
class InvalidPathSet {
  public:
    void Add(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        paths_.insert(path);
    }
    bool Contains(const std::string& path) const {
        std::lock_guard<std::mutex> lock(m_);
        return paths_.count(path) != 0;
    }

  private:
    mutable std::mutex m_;  // guards paths_
    std::set<std::string> paths_;
};

// The schedules of one event.
using EventSchedules = std::vector<keelschema::agent::ScheduleMessage>;

// Event name -> the schedules that the event starts. Filled and emptied by
// the event schedule service; read by the long-running plugin adapter when a
// plugin raises an event. One reader/writer lock: readers run side by side,
// a writer alone. Callbacks run under the lock and must not call back in.
class EventMap {
  public:
    // The schedules of `event` (empty when none).
    EventSchedules Get(const std::string& event) const {
        std::shared_lock<std::shared_mutex> lock(m_);
        auto it = events_.find(event);
        return it == events_.end() ? EventSchedules{} : it->second;
    }
    void Set(const std::string& event, EventSchedules schedules) {
        std::unique_lock<std::shared_mutex> lock(m_);
        events_[event] = std::move(schedules);
    }
    void Erase(const std::string& event) {
        std::unique_lock<std::shared_mutex> lock(m_);
        events_.erase(event);
    }
    void Clear() {
        std::unique_lock<std::shared_mutex> lock(m_);
        events_.clear();
    }
    // Reads the whole map under the read lock.
    void Read(const std::function<void(const std::map<std::string, EventSchedules>&)>& f) const {
        std::shared_lock<std::shared_mutex> lock(m_);
        f(events_);
    }
    // Changes the whole map under the write lock (one consistent update).
    void Update(const std::function<void(std::map<std::string, EventSchedules>&)>& f) {
        std::unique_lock<std::shared_mutex> lock(m_);
        f(events_);
    }

  private:
    mutable std::shared_mutex m_;  // guards events_
    std::map<std::string, EventSchedules> events_;
};

// The device relay (package `proxy`): lets a long-running plugin send the
// heartbeat and the data of a proxied device (an SNMP device or a virtual
// host) to the cloud under that device's endpoint id. `snmp` is true when the
// request speaks for an SNMP device. The cloud's status and body come back in
// the reply; no reply and an error when no HTTP reply came.
class ProxyService {
  public:
    virtual ~ProxyService() = default;
    virtual Result<IPCResponse> HandleHeartbeat(const IPCRequest& request, bool snmp) = 0;
    virtual Result<IPCResponse> HandlePayload(const IPCRequest& request, bool snmp) = 0;
};

// The long-running plugin service that start-up made, for the package
// manager (which stops and restarts a plugin around its reinstallation).
// Set once by start-up; empty before that.
class LRPServiceSlot {
  public:
    std::shared_ptr<LRPService> Get() const {
        std::lock_guard<std::mutex> lock(m_);
        return service_;
    }
    void Set(std::shared_ptr<LRPService> service) {
        std::lock_guard<std::mutex> lock(m_);
        service_ = std::move(service);
    }

  private:
    mutable std::mutex m_;  // guards service_
    std::shared_ptr<LRPService> service_;
};

// Everything above, one of each per Factory.
struct SharedValues {
    PluginInstallRecord CurrentPluginInstall;
    InvalidPathSet InvalidPluginPaths;
    EventMap Events;
    LRPServiceSlot LongRunningPlugins;
};

}  // namespace hostwarden::model
