/*
 * Supplies the built-in defaults of the agent's configuration records and the conversions between
 * those records and the types of the keelkit libraries. Each New... function starts from a zero
 * record, fills in the values that differ from zero and returns it by value, so callers get
 * independent copies to read a file over. The two value kinds, checksum and log level, carry their
 * own JSON reading and writing, while the other records are plain data bound by their Fields()
 * lists. ToClientConfig is the step from stored HTTP settings to what the web client takes.
 */
#include "hostwarden/conf/records.h"

#include "keelkit/exception/error.h"

namespace hostwarden::conf {
namespace {

// Works on its own copy and strips blanks at the end only: "INFO  " becomes "INFO", a leading
// blank or a tab stays, and an all-blank string comes back empty.
std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

keelkit::Error ChecksumKind::MarshalJSON(std::string& out) const {
    // A kind that was never set has no text to write, and appending nothing would leave the key
    // without a value and break the JSON.
    if (Type.value.empty()) {
        out += "null";
        return nullptr;
    }
    // Appended without adding quotes, so the value must already be a complete JSON token, quotes
    // included. That matches the reader, which passes on raw JSON text.
    out += Type.value;
    return nullptr;
}

keelkit::Error ChecksumKind::UnmarshalJSON(const keelkit::json::Value& v) {
    // dump() turns the value back into JSON text, so a string arrives still quoted. No error is
    // reported here, so an odd checksum kind does not stop the load.
    Type = keelkit::checksum::TypeFromRawJSON(v.dump());
    return nullptr;
}

keelkit::Error LogLevelSetting::MarshalJSON(std::string& out) const {
    // A level name may carry padding at its end, which must not reach the file. An empty or
    // all-blank name falls back to INFO, so a zero record still writes a valid level.
    std::string name = Trimmed(Level.name);
    if (name.empty()) name = Trimmed(keelkit::logger::INFO.name);
    // The name is quoted but not escaped, so it must hold no quote or backslash.
    out += "\"" + name + "\"";
    return nullptr;
}

// The logger's own reader, so the agent and the plugin read a level alike.
keelkit::Error LogLevelSetting::UnmarshalJSON(const keelkit::json::Value& v) {
    return Level.UnmarshalJSON(v);
}

// Copies setting by setting, so a new member of ClientSettings needs a line here too; without it
// the client keeps the value its own record starts with.
keelkit::webClient::ClientConfig ClientSettings::ToClientConfig() const {
    keelkit::webClient::ClientConfig c;
    c.MaxIdleConns = MaxIdleConns;
    c.MaxIdleConnsPerHost = MaxIdleConnsPerHost;
    c.IdleConnTimeoutMinute = IdleConnTimeoutMinute;
    c.TimeoutMinute = TimeoutMinute;
    c.TimeoutMillisecond = TimeoutMillisecond;
    c.DialTimeoutSecond = DialTimeoutSecond;
    c.DialKeepAliveSecond = DialKeepAliveSecond;
    c.TLSHandshakeTimeoutSecond = TLSHandshakeTimeoutSecond;
    c.ExpectContinueTimeoutSecond = ExpectContinueTimeoutSecond;
    c.UseIEProxy = UseIEProxy;
    // Filled by position: address, port, user name, password, protocol. User name and password are
    // both strings, so swapping them would still compile.
    c.ProxySetting = {ProxySetting.IP, ProxySetting.Port, ProxySetting.UserName,
                      ProxySetting.Password, ProxySetting.Protocol};
    c.ValidateSSLCertificate = ValidateSSLCertificate;
    return c;
}

// What is not set here stays empty: the endpoint id, tokens and keys have no default, and the two
// optional device maps hold no value.
CoreConfig NewCoreConfig() {
    CoreConfig c;
    c.HeartbeatServiceURL = kDefaultHeartbeatServiceURL;
    c.AgentServiceURL = kDefaultAgentServiceURL;
    // These locations are relative, so what they point to depends on the directory they are
    // resolved against.
    c.OtherFileLocation.ScheduleConfig = "../config/platform_agent_schedule_cfg.json";
    c.OtherFileLocation.EventScheduleConfig = "../config/platform_agent_event_schedule_cfg.json";
    c.OtherFileLocation.ThirdPartyConfig = "../config/platform_third_party_cfg.json";
    c.OtherFileLocation.GlobalManifest = "../config/agent_packages.json";
    c.OtherFileLocation.AgentPluginConfig = "./platform_agent_plugin_cfg.json";
    c.OtherFileLocation.HostwardenStaticConfig = "./hostwarden_static_cfg.json";
    c.OtherFileLocation.InstallationManager = "../installationmanager/installwright.exe";
    c.OtherFileLocation.OfflineMessageDBName = "../db/agent_db.db";
    c.OtherFileLocation.TempFolder = "../tmp";
    return c;
}

CoreStaticConfig NewCoreStaticConfig() {
    CoreStaticConfig s;
    s.PathDetails["registration"] = APIs{"/registration", "/v2", "API"};
    s.Heartbeat.IntervalInSeconds = 10;
    s.Heartbeat.HTTPFailCounter = 8600;
    s.Heartbeat.HTTPSFallbackCounter = 3;
    s.Heartbeat.SecureHeartbeatEnabled = true;
    s.Heartbeat.BrokerPath = "/heartbeat";
    s.ErrorMessageBrokerPath = "/errors";
    s.RegisterBrokerPath = "/registration";
    s.ManifestPath = "/manifest";
    s.DownloadBrokerPath = "/agent_download_result";
    s.AgentErrorAPI = "/agentError";
    s.CacheRowsCountToProcess = 10;
    s.CacheSizeLimit = 1000;
    s.OfflineMessagePostDelayInSeconds = 5;
    s.MailboxParallelThreads = 8;
    s.MaxRetryOnInstallationFailure = 10;
    s.DownloadTimeoutMinute = 15;
    s.SleepTimeInMinute = 20;
    s.DownloadPackageRetryCount = 75;
    // This kind and the gateway's algorithm name further down are separate settings; changing one
    // leaves the other at MD5.
    s.ChecksumType.Type = keelkit::checksum::MD5;
    s.PeriodScheduleWorkerCount = 5;
    s.AgentBatchSize = 5;
    s.AgentBatchTimeoutInSeconds = 300;
    // In hours: 720 is 30 days.
    s.RemoveOldFileTimeHR = 720;
    s.SQLiteDBRetryCount = 5;
    s.SQLiteDBRetryWaitInSeconds = 10;
    s.DownloadConfig.MaxIdleConns = 20;
    s.DownloadConfig.MaxIdleConnsPerHost = 20;
    s.DownloadConfig.IdleConnTimeoutMinute = 3;
    s.DownloadConfig.TimeoutMinute = 30;
    s.DownloadConfig.DialTimeoutSecond = 30;
    s.DownloadConfig.DialKeepAliveSecond = 30;
    s.DownloadConfig.TLSHandshakeTimeoutSecond = 30;
    s.DownloadConfig.ExpectContinueTimeoutSecond = 1;
    // Certificates are verified unless a configuration turns it off.
    s.DownloadConfig.ValidateSSLCertificate = true;
    s.Logging.LogLevel.Level = keelkit::logger::INFO;
    s.Logging.MaxLogFileSizeInMB = 10;
    s.Logging.OldLogFileToKeep = 5;
    s.DecipherService = {"decipher-service-channel", "/handshake", "/data"};
    s.SignatureFailureThreshold = 10;
    s.UpdateKeyPairRequestTimeout = 60;
    // By position: path, retry count, delay in seconds, hash algorithm.
    s.GatewaySettings = {"download", 5, 300, "MD5"};
    s.RegistrationInitRetries = 5;
    s.RegistrationInitSleepTime = 10;
    s.HealtherSettings = {"../log", 300};
    s.EnableSecDescOnNamedPipe = false;
    s.EnableSecDescOnService = true;
    s.EnableHideUninstall = true;
    s.ValidatePlugin = false;
    s.BlockPluginOnValidationFailure = false;
    // Separate from the flag of the same name in DownloadConfig, which is the one ToClientConfig
    // passes on.
    s.ValidateSSLCertificate = true;
    s.HTTPErrorThreshold = 100;
    s.DcRegIdUpdateTimeout = 7200;
    s.ScheduleResetCheck = false;
    s.ScheduleResetCheckIntervalMinutes = 120;
    // Four placeholders, filled in order: the base URL, then the endpoint, provider and function
    // parts. A caller must pass exactly four strings.
    s.WebFunctionURL = "%s/webFunctions/endpoints/%s/providers/%s/functions/%s";
    s.CommonProcess = {"traybeacon.exe"};
    return s;
}

AgentPluginConfig NewAgentPluginConfig() {
    AgentPluginConfig p;
    p.PluginHealthCheckIntervalInSeconds = 60;
    p.PluginRestartRetries = 20;
    p.PluginRetryIntervalInSeconds = 6;
    p.ExecuteOnStartupRetryIntervalSec = 5;
    p.ExecuteOnStartupRetryCount = 5;
    p.DefaultPluginExecutionTimeoutInSeconds = 600;
    p.ServerAcceptRetryCount = 5;
    p.AcceptWaitTimeInSeconds = 1;
    // By position: path, type, active, execution timeout in seconds, parallel count. "External" is
    // not "LongRunning", so both plugins count as one-shot; the first has no timeout of its own,
    // the second has 10800 seconds, which is 3 hours.
    p.PluginsLocation["filetransfer"] =
        PluginInfo{"../plugin/filetransfer/sonar-file-transfer-probe", "External", true, 0, 0};
    p.PluginsLocation["version"] =
        PluginInfo{"../plugin/version/sonar-version-probe", "External", true, 10800, 0};
    // Seven strings by position, in the member order of PluginPath; "/%s/config/refresh" is the
    // sixth and so lands in Configuration. Reordering either side moves patterns to the wrong
    // request without a compile error.
    p.PluginPath = {"/%s/shutdown",  "/%s/hello",          "/%s/data",       "/%s/registration",
                    "/%s/heartbeat", "/%s/config/refresh", "/%s/webfunction"};
    return p;
}

ThirdPartyConfig NewThirdPartyConfig() { return ThirdPartyConfig{}; }

ScheduleConfig NewScheduleConfig() {
    // The scheduler's two built-in schedules, as the scheduler writes them
    // (the zero time: made by nobody in particular).
    auto daily = [](std::string name, std::string task, std::string path, std::string executeNow) {
        // Holds what the two schedules share; the transaction id, task input and timeout stay
        // empty or zero.
        Schedule s;
        s.Name = std::move(name);
        s.Type = "schedule";
        s.TimestampUTC = "0001-01-01T00:00:00Z";
        s.Version = "2.0";
        s.Task = std::move(task);
        s.Path = std::move(path);
        s.ExecuteNow = std::move(executeNow);
        s.Expression = "@every 24h";
        s.ExecuteOnStartup = true;
        s.ExecuteOnReset = true;
        return s;
    };
    ScheduleConfig s;
    // Both run every 24 hours and on startup and reset; only the asset schedule also has
    // ExecuteNow set, as the text "true" and not a bool.
    s.Schedules = {
        daily("Asset Schedule", "/schedule/asset", "/asset/asset", "true"),
        daily("Version Schedule", "/schedule/version", "/version/version", "false"),
    };
    return s;
}

}  // namespace hostwarden::conf
