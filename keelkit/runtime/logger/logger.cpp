#include "keelkit/runtime/logger/logger.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "keelkit/platform/files.h"
#include "keelkit/runtime/logger/rotate.h"
#include "keelkit/runtime/util/process.h"
#include "keelkit/strings/strings.h"
#include "keelkit/utils/time.h"

namespace keelkit::logger {
namespace {

constexpr int kDefaultMaxSizeMB = 20;
constexpr int kDefaultMaxAgeDays = 30;
constexpr int kDefaultMaxBackups = 5;

// A line written to a standard stream whose reader has gone must fail like any
// other write (the entry is lost), not end the process. Checked each time a
// stream destination is set up; only the default disposition is changed, a
// handler the program installed stays.
void IgnoreBrokenPipes() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
}

// ------------------------------------------------------------ writers

class FdWriter : public Writer {
  public:
    explicit FdWriter(int fd) : fd_(fd) {}
    keelkit::Error Write(std::string_view data) override {
        if (!platform::WriteAll(fd_, data))
            return exception::New(std::string("write error: ") + std::strerror(errno));
        return {};
    }
    keelkit::Error Close() override { return {}; }  // the stream stays open

  private:
    int fd_;
};

class DiscardWriter : public Writer {
  public:
    keelkit::Error Write(std::string_view) override { return {}; }
    keelkit::Error Close() override { return {}; }
};

// Keeps a given stream open when the logger closes its writer.
class NoCloseWriter : public Writer {
  public:
    explicit NoCloseWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
    keelkit::Error Write(std::string_view data) override {
        return inner_ ? inner_->Write(data) : keelkit::Error{};
    }
    keelkit::Error Close() override { return {}; }

  private:
    std::shared_ptr<Writer> inner_;
};

// ------------------------------------------------------------ configuration defaults

std::string DefaultName(const Config& c) { return c.Name.empty() ? util::ProcessName() : c.Name; }

std::string DefaultFileName(const Config& c) {
    if (!c.FileName.empty()) return c.FileName;
    std::string base = util::ProcessName();
    std::string name = DefaultName(c);
    if (name != util::ProcessName()) {
        std::string squeezed;
        for (char ch : name) {
            if (ch != ' ') squeezed += ch;
        }
        base += "-" + squeezed;
    }
    base += ".log";
    const std::string& dir = util::InvocationPath();
    if (dir == ".") return base;
    if (dir == "/") return "/" + base;
    return dir + "/" + base;
}

int LevelOrder(const LogLevel& level) { return level.name.empty() ? INFO.order : level.order; }

void NormaliseDestination(Config& c) {
    if (c.Destination.order < 1 || c.Destination.order > 4) c.Destination = Destination::FILE;
}

// ------------------------------------------------------------ text lines

// "YYYY/MM/DD hh:mm:ss.uuuuuu " in UTC. The date and second ("YYYY/MM/DD
// hh:mm:ss.") are made once per second and thread; only the microseconds are
// written per line.
void AppendTimestamp(std::string& line) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[64];
    if (ts.tv_sec != cachedSecond) {
        std::tm tm{};
        gmtime_r(&ts.tv_sec, &tm);
        std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cachedSecond = ts.tv_sec;
    }
    char text[27];
    std::memcpy(text, cached, 20);
    auto us = static_cast<unsigned>(ts.tv_nsec / 1000);
    for (int i = 25; i >= 20; --i) {
        text[i] = static_cast<char>('0' + us % 10);
        us /= 10;
    }
    text[26] = ' ';
    line.append(text, sizeof text);
}

// The last two elements of a source path ("dir/file"; the whole path when it
// has fewer).
std::string_view SourceTail(std::string_view file) {
    std::size_t last = file.rfind('/');
    if (last != std::string_view::npos && last > 0) {
        std::size_t prev = file.rfind('/', last - 1);
        if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
    return file;
}

// "dir/file:line:"; "????:0:" when the caller is not known.
void AppendSource(std::string& line, const std::source_location& where) {
    const char* name = where.file_name();
    if (name == nullptr || name[0] == '\0' || where.line() == 0) {
        line += "????:0:";
        return;
    }
    // Consecutive entries mostly come from one file: its tail is kept per thread.
    thread_local const char* lastName = nullptr;
    thread_local std::string_view lastTail;
    if (name != lastName) {
        lastTail = SourceTail(name);
        lastName = name;
    }
    char buf[16];
    buf[0] = ':';
    auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, static_cast<unsigned>(where.line()));
    *r.ptr++ = ':';
    line.append(lastTail);
    line.append(buf, r.ptr);
}

// ------------------------------------------------------------ logger

// The destination writer a logger made. A log file's writer is shared by every
// state (and every logger) that writes to that file and closes when the last
// of them is gone: an entry running during a re-configuration, or a copy made
// by With, never writes to a closed writer, and a re-configuration that keeps
// the file keeps its writer. (The other writers have nothing to close.)
struct OwnedWriter {
    std::shared_ptr<Writer> writer;
    explicit OwnedWriter(std::shared_ptr<Writer> w) : writer(std::move(w)) {}
    OwnedWriter(const OwnedWriter&) = delete;
    OwnedWriter& operator=(const OwnedWriter&) = delete;
};

// Everything an entry needs, replaced whole: an entry takes a reference at its
// start and uses it to the end.
struct State {
    Config config;
    std::shared_ptr<OwnedWriter> out;
    std::shared_ptr<detail::StructuredWriter> structured;  // pairs with `out`
    std::string prefix;                                    // "<host> <service> "
    logger::Host host;
    logger::Service service;
    bool json = false;  // LogFormat is exactly "JSON"
    // Set only by options of With.
    std::optional<std::pair<std::string, DataValue>> datum;
    std::optional<contextutil::Context> ctx;
};

// The current state of one logger. Shared with the writer that GetWriter hands
// out, so that handle stays usable for as long as anyone holds it.
class StateCell {
  public:
    std::shared_ptr<const State> Load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    void Store(std::shared_ptr<const State> next) {
        std::shared_ptr<const State> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::exchange(state_, std::move(next));
        }
        // `old` is released here, outside the lock; its writer closes when the
        // last entry still using it is done.
    }

  private:
    mutable std::mutex mutex_;  // guards state_
    std::shared_ptr<const State> state_;
};

// What GetWriter hands out: every write goes to the logger's current
// destination writer, so a holder keeps writing into the logger's file (or
// stream) across re-configurations. Closing it leaves the logger's writer open.
class CurrentWriter final : public Writer {
  public:
    explicit CurrentWriter(std::shared_ptr<const StateCell> cell) : cell_(std::move(cell)) {}
    keelkit::Error Write(std::string_view data) override {
        auto s = cell_->Load();
        if (!s || !s->out || !s->out->writer) return {};
        return s->out->writer->Write(data);
    }
    keelkit::Error Close() override { return {}; }

  private:
    std::shared_ptr<const StateCell> cell_;
};

// The structured writer of a state, writing to that state's destination
// writer (which it keeps open).
std::shared_ptr<detail::StructuredWriter> MakeStructured(const Config& config,
                                                         const std::shared_ptr<OwnedWriter>& out) {
    std::shared_ptr<Writer> dest(out, out->writer.get());  // shares ownership of `out`
    return std::make_shared<detail::StructuredWriter>(config, std::move(dest));
}

detail::RecordLevel RecordLevelOf(const logger::LogLevel& level) {
    if (level.order == TRACE.order || level.order == DEBUG.order) return detail::RecordLevel::Debug;
    if (level.order == WARN.order) return detail::RecordLevel::Warn;
    if (level.order == ERROR.order) return detail::RecordLevel::Error;
    if (level.order == FATAL.order) return detail::RecordLevel::Fatal;
    return detail::RecordLevel::Info;
}

// One structured record: {"Caller", "Event", "Host", "Service", "Resource"}
// and a line feed. Texts that are not valid UTF-8 are written with
// replacement characters rather than failing the entry.
std::string RecordText(const State& s, const std::source_location& where,
                       const LogContent& content) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    const char* file = where.file_name();
    if (file != nullptr && file[0] != '\0' && where.line() != 0) {
        record["Caller"] = std::string(SourceTail(file)) + ":" + std::to_string(where.line());
    }
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    AppendRecord(event, content.Event);
    nlohmann::ordered_json host = nlohmann::ordered_json::object();
    AppendRecord(host, s.host);
    nlohmann::ordered_json service = nlohmann::ordered_json::object();
    AppendRecord(service, s.service);
    nlohmann::ordered_json resource = nlohmann::ordered_json::object();
    AppendRecord(resource, content.Resource);
    record["Event"] = std::move(event);
    record["Host"] = std::move(host);
    record["Service"] = std::move(service);
    record["Resource"] = std::move(resource);
    std::string text =
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    return text;
}

// Applies the options of With to the state of the copy being made.
class StateTarget final : public OptionTarget {
  public:
    explicit StateTarget(State& s) : s_(s) {}
    void SetDatum(std::string key, DataValue value) override {
        s_.datum.emplace(std::move(key), std::move(value));
    }
    void SetContext(contextutil::Context ctx) override { s_.ctx = std::move(ctx); }

  private:
    State& s_;
};

class LoggerImpl final : public Log {
  public:
    explicit LoggerImpl(std::string hostName)
        : hostName_(std::move(hostName)),
          cell_(std::make_shared<StateCell>()),
          current_(std::make_shared<CurrentWriter>(cell_)) {}

    // Installs a configuration and (re)builds its writers. The previous writer is
    // closed once no entry uses it any more. A log file that cannot be opened
    // is an error: the logger keeps what it had, and a logger that had nothing
    // yet writes to standard error.
    keelkit::Error Configure(Config config) {
        std::lock_guard<std::mutex> lock(mutex_);
        NormaliseDestination(config);
        if (config.ServiceName.empty()) config.ServiceName = util::ProcessName();
        auto current = cell_->Load();
        auto made = MakeWriter(config);
        if (made.err) {
            if (current) return made.err;
            const keelkit::Error failed = made.err;
            config.Destination = Destination::STDERR;
            made = MakeWriter(config);
            made.err = failed;
        }
        auto next = std::make_shared<State>();
        next->out = std::make_shared<OwnedWriter>(std::move(made.value));
        next->structured = MakeStructured(config, next->out);
        next->prefix = hostName_ + " " + config.ServiceName + " ";
        next->host.Name = hostName_;
        next->service = {config.ServiceName,       config.ServiceVersion, config.ServiceOwner,
                         config.BuildNumber,       config.CommitSHA,      config.BuildVersion,
                         config.CurrentEnvironment};
        next->json = config.LogFormat == kFormatJSON;
        if (current) {
            next->datum = current->datum;
            next->ctx = current->ctx;
        }
        next->config = std::move(config);
        threshold_.store(LevelOrder(next->config.LogLevel), std::memory_order_relaxed);
        cell_->Store(std::move(next));
        return made.err;
    }

    std::shared_ptr<Writer> GetWriter() const override { return current_; }

    void SetWriter(std::shared_ptr<Writer> writer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto current = cell_->Load();
        auto next = current ? std::make_shared<State>(*current) : std::make_shared<State>();
        next->out =
            std::make_shared<OwnedWriter>(std::make_shared<NoCloseWriter>(std::move(writer)));
        next->structured = MakeStructured(next->config, next->out);
        cell_->Store(std::move(next));
    }

    logger::LogLevel LogLevel() const override {
        auto s = cell_->Load();
        if (!s || s->config.LogLevel.name.empty()) return INFO;
        return s->config.LogLevel;
    }

    keelkit::Error Sync() override {
        auto s = cell_->Load();
        return s && s->structured ? s->structured->Sync() : keelkit::Error{};
    }

    Config GetConfig() const override {
        auto s = cell_->Load();
        return s ? s->config : Config{};
    }

    void LogEvent(const contextutil::Context& ctx, const Event& event,
                  std::source_location where) override {
        auto s = cell_->Load();
        if (!s) return;
        try {
            LogContent content{event, ResourceOf(contextutil::GetIdentifiers(ctx))};
            if (s->json) {
                if (!s->structured->InfoEnabled()) return;
                content.Event.Date = utils::Time::Now();
                content.Event.LogLevel = std::string(strings::TrimSpace(event.LogLevel));
                s->structured->Write(detail::RecordLevel::Info, RecordText(*s, where, content));
                return;
            }
            std::string message;
            try {
                message = PlainJSON(content).dump(-1, ' ', false,
                                                  nlohmann::ordered_json::error_handler_t::replace);
            } catch (...) {
                message = DetailedText(content);
            }
            const util::Arg arg(message);
            Buffers own;
            Build(own, *s, event.LogLevel, {}, where, {}, "%s", &arg, 1);
        } catch (...) {
            // A value of the event that fails to write itself loses the entry only.
        }
    }

    std::shared_ptr<Log> With(
        const std::vector<std::shared_ptr<const Option>>& options) const override {
        auto copy = std::make_shared<LoggerImpl>(hostName_);
        auto s = cell_->Load();
        State next = s ? *s : State{};  // shares the writers, copies the configuration
        StateTarget target(next);
        for (const auto& option : options) {
            if (option) option->Apply(target);
        }
        copy->threshold_.store(threshold_.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
        copy->cell_->Store(std::make_shared<const State>(std::move(next)));
        return copy;
    }

  protected:
    void Write(const logger::LogLevel& level, std::string_view txn,
               const contextutil::RequestIdentifiers* ids, const std::source_location& where,
               std::string_view errorCode, std::string_view format, const util::Arg* args,
               std::size_t count) override {
        auto s = cell_->Load();
        if (!s || !s->out || !s->out->writer) return;
        if (s->json) {
            WriteRecord(*s, level, txn, ids, where, errorCode, format, args, count);
            return;
        }
        // One pair of buffers per thread: no allocation per line once they have
        // grown. An argument whose formatting logs itself gets fresh buffers, so
        // the inner entry never overwrites the outer one's line or format.
        thread_local Buffers kept;
        if (kept.busy) {
            Buffers own;
            Build(own, *s, level.name, txn, where, errorCode, format, args, count);
            return;
        }
        kept.busy = true;
        Build(kept, *s, level.name, txn, where, errorCode, format, args, count);
        kept.busy = false;
        if (kept.line.capacity() > kKeptBuffer) std::string().swap(kept.line);
        if (kept.coded.capacity() > kKeptBuffer) std::string().swap(kept.coded);
    }

  private:
    static constexpr std::size_t kKeptBuffer = 64 * 1024;  // larger buffers are not kept

    struct Buffers {
        std::string line;
        std::string coded;
        bool busy = false;
    };

    // The message text: the format filled in, after the error code and a blank.
    static void AppendMessage(std::string& out, std::string& coded, std::string_view errorCode,
                              std::string_view format, const util::Arg* args, std::size_t count) {
        if (errorCode.empty()) {
            util::VSprintfTo(out, format, args, count);
        } else {
            // The code is put in front of the format, so it is formatted too.
            coded.clear();
            coded.append(errorCode).append(" ").append(format);
            util::VSprintfTo(out, coded, args, count);
        }
    }

    // A structured record of an entry operation. A failure while formatting
    // (an argument that throws) loses the entry only.
    static void WriteRecord(const State& s, const logger::LogLevel& level, std::string_view txn,
                            const contextutil::RequestIdentifiers* ids,
                            const std::source_location& where, std::string_view errorCode,
                            std::string_view format, const util::Arg* args, std::size_t count) {
        try {
            LogContent content;
            std::string coded;
            AppendMessage(content.Event.Message, coded, errorCode, format, args, count);
            content.Event.Date = utils::Time::Now();
            content.Event.LogLevel = std::string(strings::TrimSpace(level.name));
            if (s.datum) content.Event.Data.emplace(s.datum->first, s.datum->second);
            if (ids != nullptr) {
                content.Resource = ResourceOf(*ids);
            } else if (s.ctx) {
                content.Resource =
                    ResourceOf(contextutil::GetIdentifiers(*s.ctx), std::string(txn));
            } else {
                content.Resource.CorrelationID = std::string(txn);
            }
            s.structured->Write(RecordLevelOf(level), RecordText(s, where, content));
        } catch (...) {
        }
    }

    // Assembles the line and hands it to the writer in one write. A failure
    // while formatting (an argument that throws) loses the entry only.
    static void Build(Buffers& b, const State& s, std::string_view levelColumn,
                      std::string_view txn, const std::source_location& where,
                      std::string_view errorCode, std::string_view format, const util::Arg* args,
                      std::size_t count) {
        try {
            std::string& line = b.line;
            line.clear();
            AppendTimestamp(line);
            line += s.prefix;
            line.append(txn);
            line += ' ';
            AppendSource(line, where);
            line += ' ';
            line += levelColumn;
            line += ' ';
            std::size_t messageStart = line.size();
            AppendMessage(line, b.coded, errorCode, format, args, count);
            if (line.size() == messageStart || line.back() != '\n') line += '\n';
            (void)s.out->writer->Write(line);  // a lost line is not the caller's problem
        } catch (...) {
        }
    }

    static keelkit::Result<std::shared_ptr<Writer>> MakeWriter(Config& config) {
        if (config.Destination == Destination::STDOUT) {
            IgnoreBrokenPipes();
            return {std::make_shared<FdWriter>(1), {}};
        }
        if (config.Destination == Destination::STDERR) {
            IgnoreBrokenPipes();
            return {std::make_shared<FdWriter>(2), {}};
        }
        if (config.Destination == Destination::FILE) {
            if (config.MaxSize <= 0) config.MaxSize = kDefaultMaxSizeMB;
            if (config.MaxBackups <= 0) config.MaxBackups = kDefaultMaxBackups;
            if (config.MaxAge <= 0) config.MaxAge = kDefaultMaxAgeDays;
            config.FileName = DefaultFileName(config);
            RotatingFile::Options o;
            o.fileName = config.FileName;
            o.maxSizeBytes = static_cast<std::int64_t>(config.MaxSize) * 1024 * 1024;
            o.maxBackups = config.MaxBackups;
            o.maxAgeDays = config.MaxAge;
            o.compress = true;
            auto file = RotatingFile::Shared(o);
            if (auto err = file->Open()) {
                return {nullptr, Errorf("unable to open log file %s: %v", config.FileName, err)};
            }
            return {file, {}};
        }
        return {std::make_shared<DiscardWriter>(), {}};  // text lines of MEMORY, DISCARD
    }

    std::mutex mutex_;  // serialises re-configuration
    const std::string hostName_;
    const std::shared_ptr<StateCell> cell_;
    const std::shared_ptr<CurrentWriter> current_;
};

// ------------------------------------------------------------ registry

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<LoggerImpl>, std::less<>> byName;
    std::set<std::string, std::less<>> reportedMissing;  // unknown names already reported
};

keelkit::Result<Log*> CreateLocked(Registry& r, const Config& given) {
    Config c = given;
    if (c.LogFormat.empty()) c.LogFormat = std::string(kFormatText);
    if (c.Name.empty()) c.Name = util::ProcessName();
    if (auto it = r.byName.find(c.Name); it != r.byName.end()) {
        return {it->second.get(), Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s",
                                         c.Name, DefaultFileName(c))};
    }
    if (c.Filler.empty()) c.Filler = "-";
    auto impl = std::make_unique<LoggerImpl>(util::Hostname(c.Filler));
    std::string name = c.Name;
    keelkit::Error err = impl->Configure(std::move(c));
    Log* log = impl.get();
    r.byName.emplace(std::move(name), std::move(impl));
    return {log, err};
}

Registry& TheRegistry() {
    static Registry* registry = [] {
        auto* r = new Registry();  // lives until the process ends
        Config discard;
        discard.Name = "Discard-Logger";
        discard.Destination = Destination::DISCARD;
        (void)CreateLocked(*r, discard);
        return r;
    }();
    return *registry;
}

}  // namespace

// ------------------------------------------------------------ JSON forms

LogLevel ParseLogLevel(std::string_view rawJsonToken) {
    std::string token = strings::ToUpper(strings::TrimSpace(rawJsonToken));
    for (const LogLevel* l : {&OFF, &FATAL, &ERROR, &WARN, &INFO, &DEBUG, &TRACE}) {
        if (token == l->value) return *l;
    }
    return INFO;
}

Destination ParseDestination(std::string_view rawJsonToken) {
    std::string token = strings::ToUpper(strings::TrimSpace(rawJsonToken));
    for (const Destination* d :
         {&Destination::FILE, &Destination::STDOUT, &Destination::STDERR, &Destination::DISCARD}) {
        if (token == d->value) return *d;
    }
    return Destination::FILE;
}

keelkit::Error LogLevel::MarshalJSON(std::string& out) const {
    if (value.empty())
        return exception::New(
            "json: error calling MarshalJSON for type logger.LogLevel: no JSON form");
    out += value;
    return {};
}

keelkit::Error LogLevel::UnmarshalJSON(const nlohmann::ordered_json& v) {
    *this = ParseLogLevel(v.dump());
    return {};
}

keelkit::Error Destination::MarshalJSON(std::string& out) const {
    if (value.empty()) {
        return exception::New(
            "json: error calling MarshalJSON for type logger.Destination: no JSON form");
    }
    out += value;
    return {};
}

keelkit::Error Destination::UnmarshalJSON(const nlohmann::ordered_json& v) {
    *this = ParseDestination(v.dump());
    return {};
}

void to_json(nlohmann::json& j, const LogLevel& level) {
    if (level.value.empty()) {
        throw nlohmann::json::type_error::create(317, "log level has no JSON form", nullptr);
    }
    j = nlohmann::json::parse(level.value);
}

void from_json(const nlohmann::json& j, LogLevel& level) { level = ParseLogLevel(j.dump()); }

void to_json(nlohmann::json& j, const Destination& destination) {
    if (destination.value.empty()) {
        throw nlohmann::json::type_error::create(317, "destination has no JSON form", nullptr);
    }
    j = nlohmann::json::parse(destination.value);
}

void from_json(const nlohmann::json& j, Destination& destination) {
    destination = ParseDestination(j.dump());
}

void to_json(nlohmann::json& j, const Config& c) {
    j = nlohmann::json::object();
    j["name"] = c.Name;
    j["filename"] = c.FileName;
    j["maxsize"] = c.MaxSize;
    j["maxage"] = c.MaxAge;
    j["maxbackups"] = c.MaxBackups;
    j["servicename"] = c.ServiceName;
    j["serviceversion"] = c.ServiceVersion;
    j["serviceowner"] = c.ServiceOwner;
    j["commitid"] = c.CommitSHA;
    j["buildnumber"] = c.BuildNumber;
    j["buildversion"] = c.BuildVersion;
    j["environment"] = c.CurrentEnvironment;
    j["filler"] = c.Filler;
    j["logLevel"] = c.LogLevel;
    j["destination"] = c.Destination;
    j["format"] = c.LogFormat;
    j["RelativeCallDepth"] = c.RelativeCallDepth;
}

void from_json(const nlohmann::json& j, Config& c) {
    if (!j.is_object()) return;
    for (auto it = j.begin(); it != j.end(); ++it) {
        std::string key = strings::ToUpper(it.key());
        const nlohmann::json& v = it.value();
        auto text = [&](std::string& into) {
            if (v.is_string()) into = v.get<std::string>();
        };
        auto number = [&](int& into) {
            if (v.is_number_integer()) into = v.get<int>();
        };
        if (key == "NAME")
            text(c.Name);
        else if (key == "FILENAME")
            text(c.FileName);
        else if (key == "MAXSIZE")
            number(c.MaxSize);
        else if (key == "MAXAGE")
            number(c.MaxAge);
        else if (key == "MAXBACKUPS")
            number(c.MaxBackups);
        else if (key == "SERVICENAME")
            text(c.ServiceName);
        else if (key == "SERVICEVERSION")
            text(c.ServiceVersion);
        else if (key == "SERVICEOWNER")
            text(c.ServiceOwner);
        else if (key == "COMMITID")
            text(c.CommitSHA);
        else if (key == "BUILDNUMBER")
            text(c.BuildNumber);
        else if (key == "BUILDVERSION")
            text(c.BuildVersion);
        else if (key == "ENVIRONMENT")
            text(c.CurrentEnvironment);
        else if (key == "FILLER")
            text(c.Filler);
        else if (key == "LOGLEVEL")
            c.LogLevel = ParseLogLevel(v.dump());
        else if (key == "DESTINATION")
            c.Destination = ParseDestination(v.dump());
        else if (key == "FORMAT")
            text(c.LogFormat);
        else if (key == "RELATIVECALLDEPTH")
            number(c.RelativeCallDepth);
    }
}

// ------------------------------------------------------------ registry operations

keelkit::Result<Log*> Create(const Config& config) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return CreateLocked(r, config);
}

keelkit::Result<Log*> Update(const Config& config) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Config c = config;
    if (c.Name.empty()) c.Name = util::ProcessName();
    auto it = r.byName.find(c.Name);
    if (it == r.byName.end()) return CreateLocked(r, c);
    keelkit::Error err = it->second->Configure(std::move(c));
    return {it->second.get(), err};
}

Log& GetViaName(std::string_view name) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string key = name.empty() ? util::ProcessName() : std::string(name);
    if (auto it = r.byName.find(key); it != r.byName.end()) return *it->second;
    if (key == util::ProcessName()) {
        Config c;
        c.Name = key;
        return *CreateLocked(r, c).value;
    }
    // A caller fetched a logger it never created. Reported once per name on
    // standard error; the caller gets the silent logger, and the process goes on.
    if (r.reportedMissing.insert(key).second) {
        std::string text = util::Sprintf("logger with Name: %s does not exist\n", key);
        (void)!::write(2, text.data(), text.size());
    }
    return *r.byName.find("Discard-Logger")->second;
}

Log& Get() { return GetViaName(util::ProcessName()); }

}  // namespace keelkit::logger
