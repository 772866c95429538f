// Named loggers kept in one process-wide registry.
//
//   auto& log = keelkit::logger::Get();          // the logger named after the process
//   log.Info(txn, "loaded %d schedules", n);
//   log.Error(txn, "ErrConfigRead", "cannot read %s: %v", path, err);
//
// The level test comes first: an entry above the configured level returns at
// once and its arguments are never formatted. The source column (dir/file:line:)
// is the call site of the entry operation, captured by `Fmt` through
// std::source_location. A helper that logs on behalf of its caller takes a
// `std::source_location where = std::source_location::current()` parameter
// itself and passes `Fmt(format, where)`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "keelkit/contextutil/contextutil.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/logger/event.h"
#include "keelkit/runtime/logger/structured.h"
#include "keelkit/runtime/util/format.h"

namespace keelkit::logger {

// ---------------------------------------------------------------- levels

struct LogLevel {
    int order = 0;
    std::string name;   // padded to six characters ("INFO  ")
    std::string value;  // JSON form, quotes included ("\"INFO\"")
    bool operator==(const LogLevel&) const = default;

    // Hooks of the record JSON layer: writing gives `value` (a zero level has no
    // JSON form and fails); reading never fails (see ParseLogLevel).
    keelkit::Error MarshalJSON(std::string& out) const;
    keelkit::Error UnmarshalJSON(const nlohmann::ordered_json& v);
};

inline const LogLevel OFF{0, "OFF   ", "\"OFF\""};
inline const LogLevel FATAL{10, "FATAL ", "\"FATAL\""};
inline const LogLevel ERROR{20, "ERROR ", "\"ERROR\""};
inline const LogLevel WARN{30, "WARN  ", "\"WARN\""};
inline const LogLevel INFO{40, "INFO  ", "\"INFO\""};
inline const LogLevel DEBUG{50, "DEBUG ", "\"DEBUG\""};
inline const LogLevel TRACE{60, "TRACE ", "\"TRACE\""};

// Reads a level from a raw JSON token: blanks around it are ignored, the word
// is compared in upper case with the quotes; anything else is INFO.
LogLevel ParseLogLevel(std::string_view rawJsonToken);

// ---------------------------------------------------------------- destinations

struct Destination {
    int order = 0;
    std::string value;  // JSON form, quotes included
    bool operator==(const Destination&) const = default;

    // Hooks of the record JSON layer, as for LogLevel.
    keelkit::Error MarshalJSON(std::string& out) const;
    keelkit::Error UnmarshalJSON(const nlohmann::ordered_json& v);

    static const Destination FILE;
    static const Destination STDOUT;
    static const Destination MEMORY;
    static const Destination STDERR;
    static const Destination DISCARD;
};

inline const Destination Destination::FILE{1, "\"FILE\""};
inline const Destination Destination::STDOUT{2, "\"STDOUT\""};
inline const Destination Destination::MEMORY{2, "\"MEMORY\""};
inline const Destination Destination::STDERR{3, "\"STDERR\""};
inline const Destination Destination::DISCARD{4, "\"DISCARD\""};

// Reads a destination from a raw JSON token (FILE, STDOUT, STDERR, DISCARD;
// anything else, MEMORY included, is FILE).
Destination ParseDestination(std::string_view rawJsonToken);

// JSON forms. Writing a zero level or destination (empty value) fails with
// nlohmann::json's type_error; reading never fails.
void to_json(nlohmann::json& j, const LogLevel& level);
void from_json(const nlohmann::json& j, LogLevel& level);
void to_json(nlohmann::json& j, const Destination& destination);
void from_json(const nlohmann::json& j, Destination& destination);

// ---------------------------------------------------------------- configuration

inline constexpr std::string_view kFormatText = "Text";
inline constexpr std::string_view kFormatJSON = "JSON";

struct Config {
    std::string Name;         // "name"; empty: the process name
    std::string FileName;     // "filename"; empty: <invocation dir>/<process>[-<name>].log
    int MaxSize = 0;          // "maxsize" in MB; <= 0: 20
    int MaxAge = 0;           // "maxage" in days; <= 0: 30
    int MaxBackups = 0;       // "maxbackups"; <= 0: 5
    std::string ServiceName;  // "servicename"; empty: the process name
    std::string ServiceVersion;
    std::string ServiceOwner;
    std::string CommitSHA;  // "commitid"
    std::string BuildNumber;
    std::string BuildVersion;
    std::string CurrentEnvironment;   // "environment"
    std::string Filler;               // host column when the host name cannot be read; empty: "-"
    logger::LogLevel LogLevel;        // "logLevel"; zero: INFO
    logger::Destination Destination;  // "destination"; zero: FILE
    std::string LogFormat;            // "format": "Text" or "JSON"
    int RelativeCallDepth = 0;        // "RelativeCallDepth"

    Config Clone() const { return *this; }
};

void to_json(nlohmann::json& j, const Config& config);
void from_json(const nlohmann::json& j, Config& config);

// ---------------------------------------------------------------- writers

// A destination stream: written in whole pieces and closed.
class Writer {
  public:
    virtual ~Writer() = default;
    virtual keelkit::Error Write(std::string_view data) = 0;
    virtual keelkit::Error Close() = 0;
};

// ---------------------------------------------------------------- entries

// A format text together with the place it was written at.
struct Fmt {
    std::string_view text;
    std::source_location where;

    Fmt(const char* t, std::source_location w = std::source_location::current())  // NOLINT
        : text(t), where(w) {}
    Fmt(std::string_view t, std::source_location w = std::source_location::current())  // NOLINT
        : text(t), where(w) {}
    Fmt(const std::string& t, std::source_location w = std::source_location::current())  // NOLINT
        : text(t), where(w) {}
};

class Log;

// What an option of `With` may change on the logger copy it is applied to.
class OptionTarget {
  public:
    virtual ~OptionTarget() = default;
    // A datum that every entry of the copy carries in its event's Data.
    virtual void SetDatum(std::string key, DataValue value) = 0;
    // A context whose identifiers fill the Resource of the copy's entries made
    // with a transaction id.
    virtual void SetContext(contextutil::Context ctx) = 0;
};

// An option of `With`: applies itself to the copy.
class Option {
  public:
    virtual ~Option() = default;
    virtual void Apply(OptionTarget& copy) const = 0;
};

// The logger interface. Entry operations never fail and never throw.
class Log {
  public:
    virtual ~Log() = default;

    template <class... A>
    void Trace(std::string_view txn, Fmt f, const A&... a) {
        Emit(TRACE, txn, nullptr, {}, f, a...);
    }
    template <class... A>
    void Debug(std::string_view txn, Fmt f, const A&... a) {
        Emit(DEBUG, txn, nullptr, {}, f, a...);
    }
    template <class... A>
    void Info(std::string_view txn, Fmt f, const A&... a) {
        Emit(INFO, txn, nullptr, {}, f, a...);
    }
    template <class... A>
    void Warn(std::string_view txn, Fmt f, const A&... a) {
        Emit(WARN, txn, nullptr, {}, f, a...);
    }
    // The message starts with the error code and one blank.
    template <class... A>
    void Error(std::string_view txn, std::string_view errorCode, Fmt f, const A&... a) {
        Emit(ERROR, txn, nullptr, errorCode, f, a...);
    }
    // Writes a FATAL entry; the process goes on.
    template <class... A>
    void Fatal(std::string_view txn, std::string_view errorCode, Fmt f, const A&... a) {
        Emit(FATAL, txn, nullptr, errorCode, f, a...);
    }

    // Operations with an extra call depth. The source column comes from `f`'s
    // location; a helper passes its own caller's location there.
    template <class... A>
    void TraceWithLevel(std::string_view txn, int /*extraDepth*/, Fmt f, const A&... a) {
        Emit(TRACE, txn, nullptr, {}, f, a...);
    }
    template <class... A>
    void DebugWithLevel(std::string_view txn, int /*extraDepth*/, Fmt f, const A&... a) {
        Emit(DEBUG, txn, nullptr, {}, f, a...);
    }
    template <class... A>
    void InfoWithLevel(std::string_view txn, int /*extraDepth*/, Fmt f, const A&... a) {
        Emit(INFO, txn, nullptr, {}, f, a...);
    }
    template <class... A>
    void WarnWithLevel(std::string_view txn, int /*extraDepth*/, Fmt f, const A&... a) {
        Emit(WARN, txn, nullptr, {}, f, a...);
    }
    template <class... A>
    void ErrorWithLevel(std::string_view txn, int /*extraDepth*/, std::string_view errorCode, Fmt f,
                        const A&... a) {
        Emit(ERROR, txn, nullptr, errorCode, f, a...);
    }
    template <class... A>
    void FatalWithLevel(std::string_view txn, int /*extraDepth*/, std::string_view errorCode, Fmt f,
                        const A&... a) {
        Emit(FATAL, txn, nullptr, errorCode, f, a...);
    }

    // Operations with a request context: the transaction-id column is empty in
    // text lines; structured records take their Resource from the context.
    template <class Ctx, class... A>
    void TraceC(const Ctx& ctx, Fmt f, const A&... a) {
        EmitC(TRACE, ctx, {}, f, a...);
    }
    template <class Ctx, class... A>
    void DebugC(const Ctx& ctx, Fmt f, const A&... a) {
        EmitC(DEBUG, ctx, {}, f, a...);
    }
    template <class Ctx, class... A>
    void InfoC(const Ctx& ctx, Fmt f, const A&... a) {
        EmitC(INFO, ctx, {}, f, a...);
    }
    template <class Ctx, class... A>
    void WarnC(const Ctx& ctx, Fmt f, const A&... a) {
        EmitC(WARN, ctx, {}, f, a...);
    }
    template <class Ctx, class... A>
    void ErrorC(const Ctx& ctx, std::string_view errorCode, Fmt f, const A&... a) {
        EmitC(ERROR, ctx, errorCode, f, a...);
    }
    template <class Ctx, class... A>
    void FatalC(const Ctx& ctx, std::string_view errorCode, Fmt f, const A&... a) {
        EmitC(FATAL, ctx, errorCode, f, a...);
    }

    // Writes an event. Format "JSON": a record whose Event is `event` with Date
    // set to now (UTC) and LogLevel trimmed, Resource from the context; it
    // passes at the info threshold (dropped when the level is WARN, ERROR or
    // FATAL). Any other format: one text line with an empty transaction-id
    // column, `event.LogLevel` as given in the level column and the plain JSON
    // of {Event, Resource} as the message, written whatever the level.
    virtual void LogEvent(const contextutil::Context& ctx, const Event& event,
                          std::source_location where = std::source_location::current()) = 0;

    // A copy of this logger, not registered, sharing its writers, with its own
    // copy of the configuration (a later Update of this logger does not change
    // it) and the options applied in order.
    virtual std::shared_ptr<Log> With(
        const std::vector<std::shared_ptr<const Option>>& options = {}) const = 0;

    // True when an entry of this level would be written.
    bool Enabled(const logger::LogLevel& level) const {
        return level.order <= threshold_.load(std::memory_order_relaxed);
    }

    // The writer that text lines go to (rotation included); bytes written
    // through it land in the log without a line header. Each write goes to the
    // logger's current destination, also after a later Update or SetWriter;
    // closing the handle leaves the logger's writer open.
    virtual std::shared_ptr<Writer> GetWriter() const = 0;
    // Replaces the destination writer; the old one is closed, the given stream
    // is never closed by the logger. Structured records of a FILE logger go to
    // the given writer too.
    virtual void SetWriter(std::shared_ptr<Writer> writer) = 0;
    // The configured level (INFO when its name is empty).
    virtual logger::LogLevel LogLevel() const = 0;
    // Flushes the structured writer: the standard streams ask the system to
    // flush and return its answer (a terminal or pipe may refuse); a file,
    // MEMORY or DISCARD has nothing to flush.
    virtual keelkit::Error Sync() = 0;
    // A copy of this logger's configuration.
    virtual Config GetConfig() const = 0;

  protected:
    // Writes one entry that passed the level test. The message is `format`
    // filled in with `args`, preceded by `errorCode` and a blank when the code
    // is not empty (the code is part of the format). `ids` is set for the
    // operations ending in C (the context's identifiers, empty when it had none).
    virtual void Write(const logger::LogLevel& level, std::string_view txn,
                       const contextutil::RequestIdentifiers* ids,
                       const std::source_location& where, std::string_view errorCode,
                       std::string_view format, const util::Arg* args, std::size_t count) = 0;

    std::atomic<int> threshold_{40};

  private:
    template <class Ctx>
    static contextutil::RequestIdentifiers IdentifiersOf(const Ctx& ctx) {
        if constexpr (std::is_convertible_v<const Ctx&, const contextutil::Context&>) {
            return contextutil::GetIdentifiers(ctx);
        } else {
            return {};
        }
    }
    template <class Ctx, class... A>
    void EmitC(const logger::LogLevel& level, const Ctx& ctx, std::string_view code, const Fmt& f,
               const A&... a) {
        if (!Enabled(level)) return;
        const contextutil::RequestIdentifiers ids = IdentifiersOf(ctx);
        Emit(level, {}, &ids, code, f, a...);
    }
    template <class... A>
    void Emit(const logger::LogLevel& level, std::string_view txn,
              const contextutil::RequestIdentifiers* ids, std::string_view code, const Fmt& f,
              const A&... a) {
        if (!Enabled(level)) return;
        if constexpr (sizeof...(A) == 0) {
            Write(level, txn, ids, f.where, code, f.text, nullptr, 0);
        } else {
            const util::Arg args[] = {util::Arg(a)...};
            Write(level, txn, ids, f.where, code, f.text, args, sizeof...(A));
        }
    }
};

// ---------------------------------------------------------------- registry

// Makes and registers a logger. A name that is already registered gives the
// registered logger (unchanged) and the error
// "LoggerAlreadyInitialized for name :: <name> and File :: <file>".
// A FILE destination is opened at once: when the file cannot be opened (its
// folder cannot be made, or it cannot be created) the logger is still
// registered, writing to standard error, and the error is returned.
keelkit::Result<Log*> Create(const Config& config);

// Re-configures the registered logger of that name in place (creating it when
// unknown); every holder of the logger sees the change. A log file that
// cannot be opened is returned as the error and leaves the logger as it was.
keelkit::Result<Log*> Update(const Config& config);

// The registered logger of that name (empty: the process name). The process
// logger is created with defaults when missing. Any other unknown name is a
// caller error (callers create a named logger before they fetch it): it is
// reported once per name on standard error as
// "logger with Name: <name> does not exist" and the silent "Discard-Logger" is
// returned; the process goes on.
Log& GetViaName(std::string_view name);

// The logger named after the process.
Log& Get();

}  // namespace keelkit::logger
