/*
 * Runs SQL on one SQLite connection and builds the statements for mapped tables. Service owns the
 * connection behind a mutex: Init opens and configures it, Transaction runs a body on it, and
 * Close ends it. Below that, detail::Conn passes statements through Prepare, Bind, step and
 * Release, keeping idle ones in a small cache. The free functions in detail turn a TableInfo into
 * SQL text whose placeholders must be bound in the order the columns were given. Failures travel
 * back as Error values, often wrapped with their cause.
 */
#include "keelkit/db/sqlite/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace keelkit::sqlite {
namespace {

// Limits idle statements per connection; one in use has left the cache and is not counted.
constexpr std::size_t kStatementCacheSize = 32;

// An error that reads as `text` and keeps the failure it reports as its cause.
class CausedError : public exception::ErrorValue {
  public:
    CausedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string Text() const override { return text_; }
    Error Unwrap() const override { return cause_; }

  private:
    std::string text_;
    Error cause_;
};

// The text can be reworded for the caller while Unwrap still leads to the original failure.
Error Caused(std::string text, Error cause) {
    return Error(std::make_shared<CausedError>(std::move(text), std::move(cause)));
}

Error FailedOperation(const Error& cause) {
    return Caused(util::Sprintf("failed to perform operation : %+v", cause), cause);
}

}  // namespace

const Error& ErrRecordNotFound() {
    // Made once, on the first call; each later call returns a reference to the same error.
    static const Error& err = exception::Constant("record not found");
    return err;
}

// Returns the index into `columns`, or -1. The comparison is exact, including case.
int TableInfo::Find(std::string_view column) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == column) return static_cast<int>(i);
    }
    return -1;
}

namespace detail {

Conn::~Conn() {
    ClearCache();
    // close_v2 is used here because a destructor cannot report failure: it defers the closing if
    // something still holds the connection, where sqlite3_close would refuse.
    if (db_) sqlite3_close_v2(db_);
}

void Conn::ClearCache() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
}

Error Conn::Close() {
    // Cached statements count as open, and sqlite3_close refuses with a busy code while any are
    // left, so they go first.
    ClearCache();
    int rc = sqlite3_close(db_);
    // On failure `db_` is kept, so the connection stays usable and the destructor still closes it.
    // On success it is set to null so that it is not closed twice.
    if (rc != SQLITE_OK) return LastError(rc);
    db_ = nullptr;
    return nullptr;
}

Error Conn::LastError(int rc) const {
    // A busy database reads the same whatever the lock or the step that met it,
    // since callers look for exactly these words.
    if ((rc & 0xff) == SQLITE_BUSY) return exception::New("database is locked");
    // The connection's message describes its latest error, so it is used only when that is the
    // error being reported; otherwise the generic text for the code is.
    if (db_ != nullptr && sqlite3_errcode(db_) == rc) return exception::New(sqlite3_errmsg(db_));
    return exception::New(sqlite3_errstr(rc));
}

Error Conn::Prepare(std::string_view sql, sqlite3_stmt** out) {
    // Taking the statement out means a nested query with the same SQL, run from a row callback,
    // prepares its own copy instead of resetting the one being stepped.
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            *out = it->second;
            cache_.erase(it);  // taken out while in use
            return nullptr;
        }
    }
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), out, &tail);
    if (rc != SQLITE_OK) {
        *out = nullptr;
        return LastError(rc);
    }
    // SQLite reports success without a statement when the text holds nothing but blanks or
    // comments.
    if (*out == nullptr) return exception::New("empty SQL statement");
    // Prepare compiles just the first statement, so leftover text must be blanks or semicolons.
    // "SELECT 1; SELECT 2" stops at the second "S" and fails instead of silently dropping the
    // rest.
    for (; tail != nullptr && tail < sql.data() + sql.size(); ++tail) {
        if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
            sqlite3_finalize(*out);
            *out = nullptr;
            return exception::New("one SQL statement expected");
        }
    }
    return nullptr;
}

void Conn::Release(sqlite3_stmt* stmt) {
    // The reset ends the statement's hold on the database, and it must come before the bindings
    // are cleared. Clearing them drops pointers into the caller's values, which may be gone by the
    // next use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // The front is the statement released longest ago, as each use takes an entry out and puts it
    // back at the end. With 32 idle, releasing one more finalizes that front one.
    if (cache_.size() >= kStatementCacheSize) {
        sqlite3_finalize(cache_.front().second);
        cache_.erase(cache_.begin());
    }
    cache_.emplace_back(sqlite3_sql(stmt), stmt);
}

namespace {
// The case numbers follow the order of the alternatives in Value, so both have to change together.
// Parameter index `i` counts from 1.
int Bind(sqlite3_stmt* stmt, int i, const Value& v) {
    switch (v.index()) {
        case 0:
            return sqlite3_bind_null(stmt, i);
        case 1:
            return sqlite3_bind_int64(stmt, i, std::get<std::int64_t>(v));
        case 2:
            return sqlite3_bind_double(stmt, i, std::get<double>(v));
        case 3: {
            const auto& s = std::get<std::string>(v);
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so the value must stay
            // alive and unchanged until Release. Query ensures this because its `binds` outlive
            // the statement's use.
            return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        default: {
            const auto& b = std::get<Blob>(v).bytes;
            // A blob bound through a null pointer would be stored as NULL; a zero-length zeroblob
            // stays a blob.
            if (b.empty()) return sqlite3_bind_zeroblob(stmt, i, 0);
            return sqlite3_bind_blob64(stmt, i, b.data(), b.size(), SQLITE_STATIC);
        }
    }
}

// Copies the text or blob out, because SQLite's pointers become invalid at the next step. The
// pointer is fetched before the byte count, since fetching it may convert the value and change its
// length. A null pointer, as for an empty blob, is replaced by "".
Value ColumnValue(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            return Blob(
                std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
        default:
            return Null{};
    }
}
}  // namespace

Error Conn::Query(std::string_view sql, const std::vector<Value>& binds,
                  const std::function<Error(const Row&)>& onRow) {
    sqlite3_stmt* stmt = nullptr;
    if (Error err = Prepare(sql, &stmt)) return err;
    // Returns the statement to the cache on each way out below. The return value is built before
    // this destructor runs, so LastError reads its message before the reset.
    struct Releaser {
        Conn* c;
        sqlite3_stmt* s;
        ~Releaser() { c->Release(s); }
    } releaser{this, stmt};
    // SQLite treats an unbound parameter as NULL, so too few values would run without complaint.
    // The count is checked to make that an error.
    if (static_cast<int>(binds.size()) != sqlite3_bind_parameter_count(stmt)) {
        return Errorf("sql: expected %d arguments, got %d", sqlite3_bind_parameter_count(stmt),
                      binds.size());
    }
    for (std::size_t i = 0; i < binds.size(); ++i) {
        int rc = Bind(stmt, static_cast<int>(i) + 1, binds[i]);
        if (rc != SQLITE_OK) return LastError(rc);
    }
    std::vector<std::string> names;
    std::vector<Value> values;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return nullptr;
        if (rc != SQLITE_ROW) return LastError(rc);
        int n = sqlite3_column_count(stmt);
        // Column names are read at the first row and reused; a query without rows never reads
        // them.
        if (names.empty()) {
            for (int i = 0; i < n; ++i) {
                const char* name = sqlite3_column_name(stmt, i);
                names.emplace_back(name ? name : "");
            }
        }
        values.clear();
        for (int i = 0; i < n; ++i) values.push_back(ColumnValue(stmt, i));
        // An error from the callback ends the query at once and is passed on as it is.
        if (Error err = onRow(Row{names, values})) return err;
    }
}

Error Conn::Run(std::string_view sql, const std::vector<Value>& binds, std::int64_t* changes,
                std::int64_t* lastId) {
    Error err = Query(sql, binds, [](const Row&) -> Error { return nullptr; });
    if (err) return err;
    // Both figures belong to the connection, so they are read before another statement runs on it.
    // An INSERT OR IGNORE that skips its row gives 0 changes and leaves the last row id from an
    // earlier insert.
    if (changes) *changes = sqlite3_changes64(db_);
    if (lastId) *lastId = sqlite3_last_insert_rowid(db_);
    return nullptr;
}

Error Conn::Exec(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise. This path skips
    // the cache and accepts several statements in one text.
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error() : LastError(rc);
}

// Commits when `body` succeeds and undoes its work when it returns an error. With `unchanged` set,
// errors come back as they are; otherwise the outermost level adds its own text. Nested levels
// never add text, so an error is not wrapped once per level.
Error Conn::InTransaction(const std::function<Error()>& body, bool unchanged) {
    if (depth_ > 0) {
        // Inside an open transaction: a savepoint undoes just this part.
        std::string name = "keelkit_sp" + std::to_string(depth_);
        if (Error err = Exec("SAVEPOINT " + name)) return err;
        // The raised depth sends a nested call down the savepoint path, since SQLite does not
        // allow BEGIN inside a transaction. The first nested level uses "keelkit_sp1", the next
        // "keelkit_sp2".
        ++depth_;
        Error err = body();
        --depth_;
        if (err) {
            // The body's error is the one to report; a failed undo shows in
            // the enclosing transaction, which then rolls back whole.
            (void)Exec("ROLLBACK TO " + name);
            (void)Exec("RELEASE " + name);
            return err;
        }
        return Exec("RELEASE " + name);
    }
    // IMMEDIATE takes the write lock at once (waiting out a busy database up to
    // the busy timeout) rather than failing half-way when another writer holds it.
    if (Error err = Exec("BEGIN IMMEDIATE")) {
        if (unchanged) return err;
        return Caused(util::Sprintf("failed to initialize transaction : %+v", err), err);
    }
    ++depth_;
    Error err = body();
    --depth_;
    if (!err) {
        err = Exec("COMMIT");
        if (!err) return nullptr;
    }
    // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail.
    // Autocommit is 0 only while the transaction is still open, as after a COMMIT that met a busy
    // database.
    if (sqlite3_get_autocommit(db_) == 0) {
        if (Error rb = Exec("ROLLBACK")) {
            if (unchanged) return rb;
            return Caused(util::Sprintf("failed to rollback : %+v", rb), rb);
        }
    }
    if (unchanged) return err;
    return FailedOperation(err);
}

// Doubles inner quotes, so a"b becomes "a""b" and the name stays one identifier.
std::string Quote(std::string_view identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Keeps the order of `t.columns`, so value `i` of a selected row belongs to column `i`.
std::string ColumnList(const TableInfo& t) {
    std::string out;
    for (const auto& c : t.columns) {
        if (!out.empty()) out += ',';
        out += Quote(c.name);
    }
    return out;
}

// Entries of `t.keys` are indexes into `t.columns`, and the key values must be bound in that same
// order. A table without keys gives an empty text, which cannot stand as a condition.
std::string KeyCondition(const TableInfo& t) {
    std::string out;
    for (std::size_t k : t.keys) {
        if (!out.empty()) out += " AND ";
        out += Quote(t.columns[k].name) + " = ?";
    }
    return out;
}

// Turns each "?" into as many placeholders as its argument needs. "id IN (?) AND name = ?" with
// the list 1, 2, 3 and the value "a" becomes "id IN (?,?,?) AND name = ?" with four binds. `sql`
// is started afresh, but values are appended to `binds`, so those for an earlier SET part can
// already be there. On an error both may be partly filled.
Error ExpandCondition(std::string_view query, const std::vector<Arg>& args, std::string& sql,
                      std::vector<Value>& binds) {
    sql.clear();
    std::size_t next = 0;
    char quote = 0;
    for (char c : query) {
        // Quoted text is copied as it is, so a "?" inside it takes no argument. A doubled quote
        // closes and reopens at once, which leaves the state right.
        if (quote) {
            if (c == quote) quote = 0;
            sql += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            sql += c;
            continue;
        }
        if (c != '?') {
            sql += c;
            continue;
        }
        if (next >= args.size()) {
            return Errorf("sql: condition %q has more placeholders than its %d arguments", query,
                          args.size());
        }
        const Arg& a = args[next++];
        if (!a.IsList()) {
            sql += '?';
            binds.push_back(a.Values().front());
            continue;
        }
        if (a.Values().empty()) {
            sql += "NULL";  // "x IN (NULL)" matches nothing
            continue;
        }
        for (std::size_t i = 0; i < a.Values().size(); ++i) {
            sql += i == 0 ? "?" : ",?";
            binds.push_back(a.Values()[i]);
        }
    }
    // Left-over arguments are an error too, as they point to a condition that does not match its
    // values.
    if (next != args.size()) {
        return Errorf("sql: condition %q has fewer placeholders than its %d arguments", query,
                      args.size());
    }
    return nullptr;
}

// `where` and `order` go in as raw SQL, so names in them must already be quoted where needed.
// Empty texts leave out their clause, and a limit of 0 or less means no limit.
std::string SelectSql(const TableInfo& t, std::string_view where, std::string_view order,
                      int limit) {
    std::string sql = "SELECT " + ColumnList(t) + " FROM " + Quote(t.name);
    if (!where.empty()) {
        sql += " WHERE (";
        sql += where;
        sql += ')';
    }
    if (!order.empty()) {
        sql += " ORDER BY ";
        sql += order;
    }
    if (limit > 0) sql += " LIMIT " + std::to_string(limit);
    return sql;
}

// `columns` holds indexes into `t.columns`, and the values must be bound in that order. Indexes 0
// and 2 of a table with a, b, c give ("a","c") VALUES (?,?).
std::string InsertSql(const TableInfo& t, const std::vector<std::size_t>& columns, bool orIgnore) {
    std::string sql = orIgnore ? "INSERT OR IGNORE INTO " : "INSERT INTO ";
    sql += Quote(t.name);
    // SQLite does not accept an empty column list, so a row made purely of defaults needs this
    // form.
    if (columns.empty()) return sql + " DEFAULT VALUES";
    std::string names, marks;
    for (std::size_t i : columns) {
        if (!names.empty()) {
            names += ',';
            marks += ',';
        }
        names += Quote(t.columns[i].name);
        marks += '?';
    }
    return sql + " (" + names + ") VALUES (" + marks + ")";
}

// The SET placeholders come before those in `where`, so the column values have to be bound first.
// `where` must not be empty.
std::string UpdateSql(const TableInfo& t, const std::vector<std::size_t>& columns,
                      std::string_view where) {
    std::string sql = "UPDATE " + Quote(t.name) + " SET ";
    for (std::size_t n = 0; n < columns.size(); ++n) {
        if (n > 0) sql += ", ";
        sql += Quote(t.columns[columns[n]].name) + " = ?";
    }
    sql += " WHERE (";
    sql += where;
    sql += ')';
    return sql;
}

namespace {
std::string ColumnDefinition(const ColumnInfo& c, bool inlineKey) {
    std::string def = Quote(c.name) + " " + c.sqlType;
    // SQLite accepts AUTOINCREMENT only on an INTEGER primary key declared with the column itself.
    if (inlineKey) def += " primary key autoincrement";
    // The default is inserted as SQL text, so a string default must carry its own quotes.
    if (c.defaultValue) def += " DEFAULT " + *c.defaultValue;
    return def;
}
}  // namespace

// Creates the table, or adds the columns an existing one lacks, and then ensures the indexes.
// Existing columns are never dropped or changed, so altering a type or default in TableInfo has no
// effect on a table already there.
Error CreateOrMigrate(Conn& c, const TableInfo& t) {
    bool exists = false;
    Error err = c.Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                        {Value(t.name)}, [&](const Row& row) -> Error {
                            std::int64_t n = 0;
                            Error e = FromValue(row.values.at(0), n);
                            exists = n > 0;
                            return e;
                        });
    if (err) return err;
    if (exists) {
        std::vector<std::string> present;
        err = c.Query("SELECT name FROM pragma_table_info(?)", {Value(t.name)},
                      [&](const Row& row) -> Error {
                          std::string name;
                          Error e = FromValue(row.values.at(0), name);
                          present.push_back(std::move(name));
                          return e;
                      });
        if (err) return err;
        for (const auto& col : t.columns) {
            bool have = false;
            for (const auto& p : present) have = have || p == col.name;
            if (have) continue;
            // Passes false because SQLite cannot add a primary key column to an existing table.
            err = c.Exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " +
                         ColumnDefinition(col, false));
            if (err) return err;
        }
    } else {
        std::string sql = "CREATE TABLE " + Quote(t.name) + " (";
        bool autoKey = false;
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            const auto& col = t.columns[i];
            // A key of several columns cannot be declared on one column, so it goes into the
            // table-level clause below.
            bool inlineKey = col.primaryKey && col.autoIncrement && t.keys.size() == 1;
            autoKey = autoKey || inlineKey;
            if (i > 0) sql += ',';
            sql += ColumnDefinition(col, inlineKey);
        }
        // Skipped when a column already declared the key, as a second PRIMARY KEY clause is an
        // error.
        if (!t.keys.empty() && !autoKey) {
            sql += " , PRIMARY KEY (";
            for (std::size_t n = 0; n < t.keys.size(); ++n) {
                if (n > 0) sql += ',';
                sql += Quote(t.columns[t.keys[n]].name);
            }
            sql += ')';
        }
        sql += ')';
        if ((err = c.Exec(sql))) return err;
    }
    // Indexes, grouped by name in column order.
    std::map<std::string, std::pair<bool, std::vector<std::string>>> indexes;
    for (const auto& col : t.columns) {
        if (col.index.empty()) continue;
        // Columns with the same index name form one index, and one column marked unique makes the
        // whole index unique.
        auto& entry = indexes[col.index];
        entry.first = entry.first || col.uniqueIndex;
        entry.second.push_back(col.name);
    }
    for (const auto& [name, entry] : indexes) {
        std::string sql =
            entry.first ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
        sql += Quote(name) + " ON " + Quote(t.name) + " (";
        for (std::size_t n = 0; n < entry.second.size(); ++n) {
            if (n > 0) sql += ',';
            sql += Quote(entry.second[n]);
        }
        sql += ')';
        if ((err = c.Exec(sql))) return err;
    }
    return nullptr;
}

Error NoKeyError(std::string_view op, const TableInfo& t) {
    return Errorf("%s :: table %s has no primary key", op, t.name);
}

}  // namespace detail

// Only stores the settings; the database is opened by Init.
Service::Service(Config config, std::chrono::milliseconds busyTimeout)
    : config_(std::move(config)), busyTimeout_(busyTimeout) {}

Service::~Service() {
    std::lock_guard lock(mutex_);
    conn_.reset();
}

bool Service::IsOpen() const {
    std::lock_guard lock(mutex_);
    return conn_ != nullptr;
}

Error Service::NoConnection(std::string_view op) const {
    if (op == "add") return exception::New("add :: Database connection is not available");
    if (op == "create") {
        return Errorf("create Table :: Database connection to config : %+v is not available",
                      config_);
    }
    return Errorf("%s :: Database connection is not available", op);
}

Error Service::Init() {
    // Tested before the lock is taken, so a call from the thread recorded in `owner_` gets an
    // error instead of waiting for the mutex.
    if (owner_.load() == std::this_thread::get_id()) {
        return exception::New("init :: called on the service inside its own transaction");
    }
    std::lock_guard lock(mutex_);
    // Calling Init again reopens the database. If the old connection will not close it stays in
    // place, and the error is returned.
    if (conn_) {
        if (Error err = conn_->Close()) {
            return Caused(
                util::Sprintf(
                    "failed to close database connection for config : %+v with error : %+v",
                    config_, err),
                err);
        }
        conn_.reset();
    }
    // SQLite would take an empty name as a request for a temporary database, so it is refused.
    if (config_.DBName.empty()) {
        return Errorf("database connection to config : %+v is not available", config_);
    }
    // A new database file holds state: create it for the owner only. An
    // existing file keeps its mode (the installer shares some of them).
    // (An in-memory database has no file.)
    if (config_.DBName != ":memory:" && config_.DBName.rfind("file:", 0) != 0) {
        // O_EXCL makes this fail on an existing file, so the 0600 mode applies to a new one alone.
        // The result is not checked, since sqlite3_open_v2 below reports a path that cannot be
        // opened. SQLite treats the zero-length file as a new database.
        int fd = ::open(config_.DBName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(config_.DBName.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still hands back a handle. It holds the message, so that is read
        // before the handle is closed.
        Error cause = exception::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        if (db) sqlite3_close_v2(db);
        return Caused(
            util::Sprintf(
                "failed to initilaize database connection for config : %+v with error : %+v",
                config_, cause),
            cause);
    }
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout_.count()));
    // Makes SQLite return the detailed codes, which is why LastError masks them before testing for
    // a busy database.
    sqlite3_extended_result_codes(db, 1);
    // From here on the handle is closed through Conn. The auto_vacuum setting comes right after
    // because it takes effect directly only while the database has no tables.
    conn_ = std::make_unique<detail::Conn>(db);
    (void)conn_->Exec("PRAGMA auto_vacuum = INCREMENTAL;");  // outcome ignored
    if (config_.Journal == Journal::WriteAhead) {
        // The log is flushed at every commit (synchronous FULL, also the
        // build's default) and folded into the file every 1000 pages.
        std::string mode;
        Error err = conn_->Query("PRAGMA journal_mode = WAL", {}, [&](const detail::Row& row) {
            return FromValue(row.values.at(0), mode);
        });
        // SQLite does not fail when it cannot switch modes; it answers with the mode still in
        // force, so the answer has to be compared. An in-memory database cannot use a log and is
        // let through.
        if (!err && mode != "wal" && config_.DBName != ":memory:") {
            err = Errorf("journal mode %s instead of wal", mode);
        }
        if (!err) err = conn_->Exec("PRAGMA synchronous = FULL;");
        if (err) {
            // Drops the half-configured connection, so IsOpen reports false after this failure.
            conn_.reset();
            return Caused(util::Sprintf("failed to initilaize database connection for config : "
                                        "%+v with error : %+v",
                                        config_, err),
                          err);
        }
    }
    return nullptr;
}

Error Service::Close() {
    if (owner_.load() == std::this_thread::get_id()) {
        return exception::New("close :: called on the service inside its own transaction");
    }
    std::lock_guard lock(mutex_);
    // Closing a service that is not open succeeds, so repeated calls do no harm.
    if (!conn_) return nullptr;
    // If closing fails, the connection is kept and Close can be tried again.
    if (Error err = conn_->Close()) {
        return Caused(util::Sprintf("failed to close connection : %+v", err), err);
    }
    conn_.reset();
    return nullptr;
}

Error Service::Transaction(const std::function<Error(Tx&)>& body) {
    return With("transaction", [&](detail::Conn& c) {
        return c.InTransaction([&]() {
            // The Tx lives just for this call, so the body must not keep a reference to it.
            // Returning an error from the body is what rolls the work back.
            Tx tx(c);
            return body(tx);
        });
    });
}

// Returns a service that is not open yet; no file is touched until Init.
std::unique_ptr<Service> GetService(Config config, std::chrono::milliseconds busyTimeout) {
    return std::make_unique<Service>(std::move(config), busyTimeout);
}

}  // namespace keelkit::sqlite
