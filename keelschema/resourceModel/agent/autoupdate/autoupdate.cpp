/*
 * Describes the auto-update records as SQLite tables and converts the fields that need a special
 * stored form: statuses, install variables and times. Each Schema function builds its table on the
 * first call and returns that same object afterwards. The columns hold small callbacks: on writing
 * they call Value or FormatDBTime, on reading Scan or ScanDBTime, so each pair must agree on the
 * stored form. NULL is accepted when these values are read, but its meaning depends on the type.
 */
#include "keelschema/resourceModel/agent/autoupdate/autoupdate.h"

#include <string_view>
#include <variant>

#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/json/json.h"
#include "keelkit/runtime/util/format.h"

namespace keelschema::autoupdate {

namespace sql = keelkit::sqlite;

// Status -------------------------------------------------------------------

sql::Value Status::Value() const { return sql::Value(std::string(*this)); }

// Every kind of stored value is accepted, and numbers are turned into text, so the integer 3
// becomes "3". Only NULL reads as FAILURE; an empty text stays empty. The last branch relies on a
// real number being the only kind left, since std::get throws for any other.
keelkit::Error Status::Scan(const sql::Value& v) {
    if (std::holds_alternative<sql::Null>(v)) {
        assign("FAILURE");
    } else if (auto t = std::get_if<std::string>(&v)) {
        assign(*t);
    } else if (auto b = std::get_if<sql::Blob>(&v)) {
        assign(b->bytes);
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
        assign(std::to_string(*n));
    } else {
        assign(keelkit::util::ToString(std::get<double>(v)));
    }
    return nullptr;
}

// InstallVariables ---------------------------------------------------------

sql::Value InstallVariables::Value() const {
    // The cast to the base map makes the encoder treat the value as a plain map.
    auto text = keelkit::json::Marshal(static_cast<const Base&>(*this));
    // A map of texts always encodes; keep an empty object should it not.
    if (text.err) return sql::Value(sql::Blob(std::string("{}")));
    // The JSON is stored as a blob because Scan accepts only a blob or NULL; storing it as text
    // would make the row unreadable.
    return sql::Value(sql::Blob(std::move(text.value)));
}

keelkit::Error InstallVariables::Scan(const sql::Value& v) {
    if (std::holds_alternative<sql::Null>(v)) {
        clear();
        return nullptr;
    }
    auto b = std::get_if<sql::Blob>(&v);
    if (b == nullptr) return keelkit::exception::New("Failed to scan Install Variables");
    // Decoding goes into a new map so that old keys do not mix with the stored ones. The result
    // replaces the current entries before the error is returned, so after a failed decode the
    // previous entries are gone.
    Base fresh;
    keelkit::Error err = keelkit::json::Unmarshal(b->bytes, &fresh);
    static_cast<Base&>(*this) = std::move(fresh);
    return err;
}

// Times in datetime columns ------------------------------------------------

std::string FormatDBTime(const Time& t) {
    // Converting to UTC first lets the text end in one fixed zone. For example,
    // 2024-05-01T12:20:30.5+02:00 becomes 2024-05-01T10:20:30.5Z and is stored as "2024-05-01
    // 10:20:30.5+00:00".
    Time utc = t.UTC();
    // A time that RFC 3339 cannot express is stored as the zero time, because this function has no
    // way to report an error.
    if (!utc.IsRFC3339Writable()) utc = Time();
    std::string s = utc.FormatRFC3339Nano();  // "2006-01-02T15:04:05.999999999Z"
    // Index 10 is the T after the ten characters of the date, as in "2024-05-01T".
    s[10] = ' ';
    if (!s.empty() && s.back() == 'Z') {
        s.pop_back();
        s += "+00:00";
    }
    return s;
}

namespace {

keelkit::Error ParseDBTimeText(std::string_view text, Time& out) {
    std::string s(text);
    // Ten characters are taken as a date alone and read as midnight UTC.
    if (s.size() == 10) {
        s += "T00:00:00Z";
    } else if (s.size() > 10 && (s[10] == ' ' || s[10] == 'T')) {
        // Both separators are brought to the T that the parser needs. The zone search starts at
        // position 19 because the date has hyphens of its own. "2024-05-01 10:20:30" has nothing
        // from there on, so it becomes "2024-05-01T10:20:30Z" and counts as UTC.
        s[10] = 'T';
        // A zone follows the clock time ("HH:MM:SS" from position 11) when the
        // rest holds "Z", "+" or "-".
        std::string_view rest = std::string_view(s).substr(19 < s.size() ? 19 : s.size());
        if (rest.find_first_of("Z+-") == std::string_view::npos) s += 'Z';
    }
    auto r = Time::ParseRFC3339(s);
    // The message quotes the text as stored, not the adjusted copy, and out keeps its old value on
    // failure.
    if (r.err) return keelkit::Errorf("sql: cannot parse %q as a time", text);
    out = r.value;
    return nullptr;
}

}  // namespace

// NULL gives the zero time, integers are seconds, and text and blobs share one parser. Real
// numbers are refused, and out is changed only on success.
keelkit::Error ScanDBTime(const sql::Value& v, Time& out) {
    if (std::holds_alternative<sql::Null>(v)) {
        out = Time();
        return nullptr;
    }
    if (auto n = std::get_if<std::int64_t>(&v)) {
        // Whole seconds since 1970, within the years that the text form can
        // hold (0000-01-01T00:00:00Z .. 9999-12-31T23:59:59Z); anything beyond
        // is no time this table could have stored.
        constexpr std::int64_t kFirst = -62167219200;
        constexpr std::int64_t kLast = 253402300799;
        if (*n < kFirst || *n > kLast)
            return keelkit::Errorf("sql: integer %d is out of the range of a time", *n);
        out = Time::Unix(*n);
        return nullptr;
    }
    if (auto t = std::get_if<std::string>(&v)) return ParseDBTimeText(*t, out);
    if (auto b = std::get_if<sql::Blob>(&v)) return ParseDBTimeText(b->bytes, out);
    return keelkit::exception::New("sql: cannot convert a real number to a time");
}

// Table mappings -----------------------------------------------------------

namespace {

// Adds a datetime column through four parts: the name, a writer, a reader and a test for the zero
// time. The member pointer is captured by value because the callbacks stay in use after this
// function returns.
template <class T>
void TimeColumn(sql::Table<T>& table, std::string_view fieldName, Time T::*member) {
    table.Custom(
        fieldName, [member](const T& r) { return sql::Value(FormatDBTime(r.*member)); },
        [member](T& r, const sql::Value& v) { return ScanDBTime(v, r.*member); },
        [member](const T& r) { return (r.*member).IsZero(); }, sql::Options().Type("datetime"));
}

// Works like TimeColumn but uses the conversions of Status. The options arrive by value and the
// column type is added to them, so a caller can pass further settings.
template <class T>
void StatusColumn(sql::Table<T>& table, std::string_view fieldName, Status T::*member,
                  sql::ColumnOptions opts = {}) {
    table.Custom(
        fieldName, [member](const T& r) { return (r.*member).Value(); },
        [member](T& r, const sql::Value& v) { return (r.*member).Scan(v); },
        [member](const T& r) { return (r.*member).empty(); }, opts.Type("varchar(255)"));
}

sql::ColumnOptions Integer() { return sql::Options().Type("integer"); }
// The inner quotes belong to the SQL text: they make the default a string literal and not a bare
// name.
sql::ColumnOptions DefaultInstall() { return sql::Options().Default("'install'"); }

}  // namespace

// The static is initialised once even if several threads make the first call together, and later
// calls return the same table.
const sql::Table<InstallationStatus>& InstallationStatus::Schema() {
    // Never destroyed: a task still running while the process exits may
    // still read its table.
    static const sql::Table<InstallationStatus>& table = *new sql::Table<InstallationStatus>([] {
        using R = InstallationStatus;
        auto t = sql::Table<R>::Named("installation_statuses");
        t.Column("Version", &R::Version, sql::Options().PrimaryKey());
        StatusColumn(t, "Status", &R::Status);
        t.Column("ErrorCode", &R::ErrorCode)
            .Column("SubErrorCode", &R::SubErrorCode)
            .Column("StatusMessage", &R::StatusMessage)
            .Column("MessageID", &R::MessageID)
            .Column("Originator", &R::Originator);
        TimeColumn(t, "AgentTimestampUTC", &R::AgentTimestampUTC);
        t.Column("InstallRetryCount", &R::InstallRetryCount, Integer())
            .Column("TransactionID", &R::TransactionID)
            .Column("ForceUpdate", &R::ForceUpdate)
            .Column("ManifestTypeVersion", &R::ManifestTypeVersion);
        // The callback copies the version of the parent into each child, where it is the first
        // part of the key. A parent "2.1" with packages "a" and "b" gives the child keys ("2.1",
        // "a") and ("2.1", "b").
        t.HasMany<PackageInstallationStatus>(&R::PackageStatus,
                                             [](const R& parent, PackageInstallationStatus& child) {
                                                 child.ManifestVersion = parent.Version;
                                             });
        return t;
    }());
    return table;
}

const sql::Table<PackageInstallationStatus>& PackageInstallationStatus::Schema() {
    // Never destroyed: a task still running while the process exits may
    // still read its table.
    static const sql::Table<PackageInstallationStatus>& table =
        *new sql::Table<PackageInstallationStatus>([] {
            using R = PackageInstallationStatus;
            auto t = sql::Table<R>::Named("package_installation_statuses");
            // Two columns are marked as key and form it together, so the same package name can
            // occur once for each manifest version.
            t.Column("ManifestVersion", &R::ManifestVersion, sql::Options().PrimaryKey())
                .Column("Name", &R::Name, sql::Options().PrimaryKey())
                .Column("Type", &R::Type);
            StatusColumn(t, "Status", &R::Status);
            t.Column("SkipRestart", &R::SkipRestart)
                .Column("Version", &R::Version)
                .Column("ErrorCode", &R::ErrorCode)
                .Column("SubErrorCode", &R::SubErrorCode)
                .Column("StackTrace", &R::StackTrace);
            // The field uses its own Value and Scan, so it is stored as a JSON blob and a NULL
            // column reads as an empty map.
            t.Custom(
                "InstallationVariables", [](const R& r) { return r.InstallationVariables.Value(); },
                [](R& r, const sql::Value& v) { return r.InstallationVariables.Scan(v); },
                [](const R& r) { return r.InstallationVariables.empty(); },
                sql::Options().Type("blob"));
            TimeColumn(t, "TimestampUTC", &R::TimestampUTC);
            // InstallerLogs is wrapped as a blob on writing so that it is stored as bytes and not
            // as text. Operation has a column default, which applies when an insert leaves the
            // column out.
            t.Column("InstallerPath", &R::InstallerPath)
                .Column("SourceURL", &R::SourceURL)
                .Column("AvailableURLs", &R::AvailableURLs)
                .Column("Operation", &R::Operation, DefaultInstall())
                .Column("DownloadRetryCount", &R::DownloadRetryCount, Integer())
                .Column("ChecksumType", &R::ChecksumType)
                .Column("ChecksumValue", &R::ChecksumValue)
                .Custom(
                    "InstallerLogs",
                    [](const R& r) { return sql::Value(sql::Blob(r.InstallerLogs)); },
                    [](R& r, const sql::Value& v) { return sql::FromValue(v, r.InstallerLogs); },
                    [](const R& r) { return r.InstallerLogs.empty(); },
                    sql::Options().Type("blob"));
            return t;
        }());
    return table;
}

const sql::Table<ProfileInstallationStatuses>& ProfileInstallationStatuses::Schema() {
    // Never destroyed: a task still running while the process exits may
    // still read its table.
    static const sql::Table<ProfileInstallationStatuses>& table =
        *new sql::Table<ProfileInstallationStatuses>([] {
            using R = ProfileInstallationStatuses;
            auto t = sql::Table<R>::Named("profile_installation_statuses");
            // The key pairs the manifest version with the profile, so one profile can have a row
            // for each manifest. Status uses a plain column here, without the callbacks of
            // StatusColumn.
            t.Column("ManifestVersion", &R::ManifestVersion, sql::Options().PrimaryKey())
                .Column("ProfileID", &R::ProfileID, sql::Options().PrimaryKey())
                .Column("ProfileDetails", &R::ProfileDetails)
                .Column("Status", &R::Status)
                .Column("ErrorCode", &R::ErrorCode)
                .Column("SubErrorCode", &R::SubErrorCode)
                .Column("StackTrace", &R::StackTrace);
            TimeColumn(t, "TimestampUTC", &R::TimestampUTC);
            t.Column("Operation", &R::Operation, DefaultInstall());
            return t;
        }());
    return table;
}

const sql::Table<InstalledProfiles>& InstalledProfiles::Schema() {
    // Never destroyed: a task still running while the process exits may
    // still read its table.
    static const sql::Table<InstalledProfiles>& table = *new sql::Table<InstalledProfiles>([] {
        using R = InstalledProfiles;
        auto t = sql::Table<R>::Named("installed_profiles");
        // The profile alone is the key, so this table holds at most one row per profile, whatever
        // the manifest version.
        t.Column("ProfileID", &R::ProfileID, sql::Options().PrimaryKey())
            .Column("ProfileDetails", &R::ProfileDetails);
        TimeColumn(t, "CreateTimestampUTC", &R::CreateTimestampUTC);
        TimeColumn(t, "UpdateTimestampUTC", &R::UpdateTimestampUTC);
        return t;
    }());
    return table;
}

const sql::Table<InstallationManagerStatus>& InstallationManagerStatus::Schema() {
    // Never destroyed: a task still running while the process exits may
    // still read its table.
    static const sql::Table<InstallationManagerStatus>& table =
        *new sql::Table<InstallationManagerStatus>([] {
            using R = InstallationManagerStatus;
            auto t = sql::Table<R>::Named("installation_manager_statuses");
            // The application name is the whole key, which gives each application a single row
            // with its progress value in an integer column.
            t.Column("ApplicationName", &R::ApplicationName, sql::Options().PrimaryKey())
                .Column("InProgress", &R::InProgress, Integer());
            return t;
        }());
    return table;
}

}  // namespace keelschema::autoupdate
