/*
 * Decides whether a plugin executable may be used, by comparing its signing team with the agent's
 * and by pinning its SHA-256. The first Validate for a path asks the codesign tool for both teams,
 * hashes the open file and stores the outcome; later calls compare a new hash with the stored one,
 * or fail at once if the first call failed. That outcome lives in a process-wide map keyed by
 * path, so separate service objects for one path share it. The agent's team is extracted once and
 * shared by all paths. ResetValidationState forgets both.
 */
#include "hostwarden/validatePlugin/validatePlugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "hostwarden/conf/conf.h"
#include "keelkit/checksum/checksum.h"
#include "keelkit/platform/paths.h"
#include "keelkit/platform/tool.h"
#include "keelkit/procParser/procParser.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::validatePlugin {
namespace {

constexpr const char* kTeamIdentifier = "TeamIdentifier";

// One executable's state; made at its first validation, guarded by its own
// lock, which the whole first validation holds.
struct pathState {
    std::mutex m;  // guards the fields below
    // Set after the first validation whatever its outcome; until then the two fields below mean
    // nothing.
    bool validated = false;
    std::string checksum;           // pinned lower-case SHA-256; empty when it failed
    bool signVerifyFailed = false;  // the first validation failed
};

std::mutex statesM;  // guards states (not the entries)
// Built on first use; callers hold statesM while they touch the returned map.
std::map<std::string, std::shared_ptr<pathState>>& States() {
    static std::map<std::string, std::shared_ptr<pathState>> states;
    return states;
}

// The map lock is released on return, so a slow validation of one path does not hold up lookups of
// others. The returned pointer shares ownership, which keeps the entry and its mutex alive even if
// the map is cleared meanwhile.
std::shared_ptr<pathState> StateOf(const std::string& path) {
    std::lock_guard lock(statesM);
    auto& slot = States()[path];
    if (!slot) slot = std::make_shared<pathState>();
    return slot;
}

std::mutex agentTeamM;  // guards agentTeam, and serialises its extraction
// An empty optional means not extracted yet; callers hold agentTeamM.
std::optional<std::string>& AgentTeam() {
    static std::optional<std::string> team;  // kept once extracted
    return team;
}

// How the certificate lists print in the mismatch texts.
std::string CertificatesText(const std::string& team) { return "[{ " + team + "   []}]"; }

// Identity and content marks of a file: what must not change while the file
// is checked.
struct fileMarks {
    dev_t dev{};
    ino_t ino{};
    off_t size{};
    timespec mtime{};
    timespec ctime{};
    // The times are compared by seconds and nanoseconds because timespec has no equality operator
    // of its own.
    bool operator==(const fileMarks& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// macOS names the nanosecond time fields differently from Linux, hence the two branches.
fileMarks MarksOf(const struct stat& st) {
#if defined(__APPLE__)
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtimespec, st.st_ctimespec};
#else
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
#endif
}

class validateImpl : public model::ValidateService {
  public:
    validateImpl(std::string path, ValidatorHost host)
        : path_(std::move(path)), host_(std::move(host)) {
        // A host without a tool runner gets the real one, so extractTeam can call RunTool without
        // a check.
        if (!host_.RunTool) host_.RunTool = RunCodesignTool;
    }

    // Holds the path's lock from start to end: a second caller arriving during the first
    // validation waits, then takes one of the short branches on the stored outcome.
    bool Validate(const std::string& transactionID, int fd) override {
        auto state = StateOf(path_);
        std::lock_guard lock(state->m);
        // A first failure is final for the path, whatever its cause, and is not reported again;
        // replacing the file does not help until ResetValidationState is called.
        if (state->validated && state->signVerifyFailed) {
            log_.Debug(transactionID,
                       "Plugin at %s can not be validated as signature verification failed once",
                       path_);
            return false;
        }
        if (state->validated) {
            auto sum = calculateCheckSum(transactionID, fd);
            if (sum.err) {
                reportValidationFailed(transactionID, sum.err);
                return false;
            }
            // A mismatch returns false without a report and leaves the pinned value alone, so a
            // later call passes again if the original content is back.
            return sum.value == state->checksum;
        }
        // The checksum is calculated only after the teams match, so a rejected file is never
        // pinned.
        keelkit::Error err = verifySignature(transactionID, fd);
        std::string sum;
        if (!err) {
            auto calculated = calculateCheckSum(transactionID, fd);
            err = calculated.err;
            sum = calculated.value;
        }
        state->validated = true;
        // Covers a failed read in the checksum step as well as a failed team check.
        state->signVerifyFailed = static_cast<bool>(err);
        state->checksum = err ? std::string() : sum;
        if (err) {
            log_.Error(transactionID, "PluginValidationError",
                       "Verification of Signature failed %v", err);
            reportValidationFailed(transactionID, err);
            return false;
        }
        return true;
    }

  private:
    // The signing team of a file through `codesign -dv`.
    keelkit::Result<std::string> extractTeam(const std::string& path) {
        // On failure the tool's output goes into the error text along with its error, since the
        // output may hold the reason.
        auto out = host_.RunTool(kCodesign, {"-dv", path});
        if (out.err) {
            auto run = keelkit::Errorf("Verification of Plugin not Successful with error %v %v",
                                       out.err, out.value);
            return {{},
                    keelkit::Errorf(
                        "Extraction of certificate in path %s is not Successful with error %v",
                        path, run)};
        }
        return ParseTeamIdentifier(out.value, path);
    }

    keelkit::Result<std::string> agentTeam(const std::string& transactionID) {
        std::lock_guard lock(agentTeamM);
        // Only a success is kept. After a failure the next path validated for the first time runs
        // the tool again, but the path that met the failure stays rejected through its own state.
        if (AgentTeam()) return {*AgentTeam(), nullptr};
        auto team = extractTeam(host_.AgentExecutable);
        if (team.err) {
            auto err = keelkit::Errorf(
                "Unable to extract Hostwarden Certificate,Failed with error :  %v", team.err);
            log_.Error(transactionID, "PluginValidationError", "%v", err);
            return {{}, err};
        }
        AgentTeam() = team.value;
        return team;
    }

    keelkit::Error verifySignature(const std::string& transactionID, int fd) {
        // Taken before the tool runs, as the baseline for the comparison after it.
        struct stat before {};
        if (::fstat(fd, &before) != 0)
            return keelkit::exception::NewSystemError("fstat", path_, errno);
        auto plugin = extractTeam(path_);
        if (plugin.err) {
            auto err = keelkit::Errorf(
                "Unable to extract Plugin Certificate,in path %s Failed with error :  %v", path_,
                plugin.err);
            log_.Error(transactionID, "PluginValidationError", "%v", err);
            return err;
        }
        // The tool read the file by its path: that path must still name the
        // open file, unchanged, or its answer is about another file.
        struct stat now {
        }, atPath{};
        // The first comparison notices a change to the open file while the tool ran; the second
        // notices that the path now names another file, for example after a rename over it, where
        // the inode differs.
        if (::fstat(fd, &now) != 0 || ::stat(path_.c_str(), &atPath) != 0 ||
            !(MarksOf(before) == MarksOf(now)) || !(MarksOf(now) == MarksOf(atPath))) {
            return keelkit::Errorf("Plugin at %s changed while its signature was checked", path_);
        }
        auto agent = agentTeam(transactionID);
        if (agent.err) return agent.err;
        // Equal teams are not enough: if both files yield kTeamNotSet they compare equal, yet the
        // plugin is refused.
        if (plugin.value != agent.value || plugin.value == kTeamNotSet) {
            return keelkit::Errorf(
                "Certificates Don't Match plugin Certificate : %v ,Hostwarden Certificate : %v",
                CertificatesText(plugin.value), CertificatesText(agent.value));
        }
        return nullptr;
    }

    // Reads with pread at its own offset, so each call hashes from the first byte and leaves the
    // descriptor's position where it was.
    keelkit::Result<std::string> calculateCheckSum(const std::string& transactionID, int fd) {
        log_.Debug(transactionID, "Calculating CheckSum for %s", path_);
        auto svc = keelkit::checksum::GetService(keelkit::checksum::SHA256);
        auto digest = svc.value->NewDigest();
        char buf[65536];
        off_t offset = 0;
        for (;;) {
            ssize_t n = ::pread(fd, buf, sizeof buf, offset);
            // Interrupted before any data was read, so the same offset is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                auto err = keelkit::exception::NewSystemError("read", path_, errno);
                log_.Error(transactionID, "ErrChecksumGeneration",
                           "Not able to calculate checksum %s", path_);
                return {{}, err};
            }
            if (n == 0) break;
            digest->Update(buf, static_cast<std::size_t>(n));
            // Advances by the bytes actually read, so a short read skips nothing.
            offset += n;
        }
        return {digest->Final(), nullptr};
    }

    // Reporting is best effort: without an error sink it returns quietly, and a failed send is
    // logged but does not alter the result of Validate.
    void reportValidationFailed(const std::string& transactionID, const keelkit::Error& failure) {
        auto errors = host_.AgentErrors ? host_.AgentErrors() : nullptr;
        if (!errors) return;
        keelschema::err::Message record;
        record.EndpointID = conf::Get()->CoreConfig()->EndpointID;
        record.TimestampUTC = keelkit::utils::Time::Now();
        record.Source = kSourceName;
        record.Type = kValidationErrorType;
        record.ErrorTrace = failure.Text();
        model::Transaction tx{transactionID};
        if (auto err = errors->HandleError(record, "false", "true", tx)) {
            log_.Error(transactionID, "PluginValidationError",
                       "Unable to send plugin Validation failure on HTTPS : Error : %v", err);
        }
    }

    std::string path_;
    ValidatorHost host_;
    keelkit::logger::Log& log_ = keelkit::logger::Get();
};

}  // namespace

keelkit::Result<std::string> RunCodesignTool(const std::string& tool,
                                             const std::vector<std::string>& args) {
    // Standard error is included because codesign prints its -dv details there.
    return keelkit::platform::RunTool(tool, args, {.withStderr = true});
}

keelkit::Result<std::string> ParseTeamIdentifier(std::string_view output, const std::string& path) {
    keelkit::procParser::Config cfg{keelkit::procParser::ModeSeparator, true, 0, "="};
    std::istringstream in{std::string(output)};
    auto data = keelkit::procParser::ParserFactoryImpl().GetParser()->Parse(cfg, in);
    if (data.err) return {{}, keelkit::Errorf("Parsing Error %v", data.err)};
    auto it = data.value.Map.find(kTeamIdentifier);
    // The team is read from index 1, so an entry with fewer than two values counts as not found.
    if (it == data.value.Map.end() || it->second.Values.size() < 2) {
        return {{},
                keelkit::Errorf("InUnable to find %s attribute for plugin in path %s Error %v",
                                kTeamIdentifier, path, keelkit::Error())};
    }
    return {it->second.Values[1], nullptr};
}

// A relative path is resolved against the agent's directory, not the working directory: agent
// "/opt/a/agent" with "p/run" gives "/opt/a/p/run". The result is also the key of the state map,
// so cleaning lets different spellings of an absolute path share one state.
std::string AbsoluteExecutablePath(const std::string& agentExecutable,
                                   const std::string& binaryPath) {
    if (!binaryPath.empty() && binaryPath.front() == '/') {
        return keelkit::platform::CleanPath(binaryPath);
    }
    return keelkit::platform::JoinPath(keelkit::platform::DirOf(agentExecutable), binaryPath);
}

keelkit::Result<std::shared_ptr<model::ValidateService>> GetValidationService(
    const std::string& binaryPath, const ValidatorHost& host) {
    // Relative plugin paths are joined to this path's directory, so it has to be absolute for the
    // result to be absolute. The empty test comes first because front() on an empty string is
    // undefined.
    if (host.AgentExecutable.empty() || host.AgentExecutable.front() != '/') {
        return {nullptr,
                keelkit::Errorf("agent executable path %q is not absolute", host.AgentExecutable)};
    }
    // Each call makes a new object, but a path validated before keeps its stored outcome.
    return {std::make_shared<validateImpl>(AbsoluteExecutablePath(host.AgentExecutable, binaryPath),
                                           host),
            nullptr};
}

// The two locks are taken one after the other, never together. A Validate already running keeps
// its old entry and finishes on it, while later calls start with a new one.
void ResetValidationState() {
    {
        std::lock_guard lock(statesM);
        States().clear();
    }
    std::lock_guard lock(agentTeamM);
    AgentTeam().reset();
}

}  // namespace hostwarden::validatePlugin
