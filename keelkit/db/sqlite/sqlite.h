// SQLite data-access service: one database file behind a fixed set of
// operations on mapped records (see table.h for the mapping).
//
// Each store makes its own `Service` (`GetService`), opens it with `Init`,
// works and closes it with `Close`. One instance keeps one connection, which
// waits up to its busy timeout (5 seconds unless set otherwise) for a lock that
// another connection or process holds, then fails with the error text
// "database is locked". Operations on one instance are serialised; a
// transaction (`Transaction`, and the operations that run in one: `AddAll`,
// `CreateTable`, `Execute`, saving a record with child rows) holds the
// instance for its whole duration, so concurrent tasks never join or roll back
// each other's work. New database files are created with mode 0600.
//
// SQL safety: every value is bound, never spliced into SQL. Condition, order
// and SQL texts must be fixed fragments written in our own code, with "?"
// placeholders for the values, for example
//     svc.GetWhere(0, "status IN (?)", std::vector<std::string>{"A", "B"}, rows);
// A list argument fills its "IN (?)" placeholder with one placeholder per member.
// Table names given to `Count` come from our code as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "keelkit/db/sqlite/table.h"
#include "keelkit/db/sqlite/value.h"
#include "keelkit/exception/error.h"
#include "keelkit/runtime/util/format.h"

struct sqlite3;
struct sqlite3_stmt;

namespace keelkit::sqlite {

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// How a commit reaches the disk. Both wait for the disk before a commit
// returns, so a committed row survives a crash of the process or the machine.
enum class Journal {
    // The file keeps its own journal mode; a new file gets the rollback
    // journal that every sqlite3 client reads (files other programs share).
    Keep,
    // A write-ahead log beside the file: one flush per commit instead of the
    // rollback journal's three or four. For files only our own programs open.
    WriteAhead,
};

struct Config {
    std::string DBName;  // path of the database file
    sqlite::Journal Journal = sqlite::Journal::Keep;

    void Format(std::string& out, const util::Verb& v) const {
        out += v.plus ? "{DBName:" : "{";
        out += DBName;
        out += '}';
    }
};

// The error of a single-record read that matched no row ("record not found").
const Error& ErrRecordNotFound();

namespace detail {

struct Row {
    const std::vector<std::string>& names;
    const std::vector<Value>& values;
};

// One open connection with a small cache of prepared statements.
class Conn {
  public:
    explicit Conn(sqlite3* db) : db_(db) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Closes the connection; on failure it stays open and usable.
    Error Close();

    // Runs SQL without values and without reading rows.
    Error Exec(std::string_view sql);
    // Runs one statement with bound values; reports rows changed and the last row id.
    Error Run(std::string_view sql, const std::vector<Value>& binds,
              std::int64_t* changes = nullptr, std::int64_t* lastId = nullptr);
    // Runs one statement and hands each result row to `onRow`.
    Error Query(std::string_view sql, const std::vector<Value>& binds,
                const std::function<Error(const Row&)>& onRow);
    // Runs `body` in a transaction (a savepoint when one is already open) and
    // commits, or rolls back when `body` or the commit fails. The errors name
    // the step that failed ("failed to perform operation : ..."); with
    // `unchanged` they are the database's own (for a single operation that
    // needs a transaction only to save child rows with their parent).
    Error InTransaction(const std::function<Error()>& body, bool unchanged = false);

  private:
    Error Prepare(std::string_view sql, sqlite3_stmt** out);
    void Release(sqlite3_stmt* stmt);
    void ClearCache();
    Error LastError(int rc) const;

    sqlite3* db_;
    int depth_ = 0;
    std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// SQL builders over a mapping.
std::string Quote(std::string_view identifier);
std::string ColumnList(const TableInfo& t);
std::string KeyCondition(const TableInfo& t);
Error ExpandCondition(std::string_view query, const std::vector<Arg>& args, std::string& sql,
                      std::vector<Value>& binds);
std::string SelectSql(const TableInfo& t, std::string_view where, std::string_view order,
                      int limit);
std::string InsertSql(const TableInfo& t, const std::vector<std::size_t>& columns,
                      bool orIgnore = false);
std::string UpdateSql(const TableInfo& t, const std::vector<std::size_t>& columns,
                      std::string_view where);
Error CreateOrMigrate(Conn& c, const TableInfo& t);
Error NoKeyError(std::string_view op, const TableInfo& t);

template <class D>
struct DestTraits {
    static constexpr bool isList = false;
    using Element = D;
};
template <class T>
struct DestTraits<std::vector<T>> {
    static constexpr bool isList = true;
    using Element = T;
};

template <class D>
concept Destination = Record<typename DestTraits<D>::Element>;

// Reads result rows into a record or a list of records.
template <Destination D>
Error ReadRows(Conn& c, std::string_view sql, const std::vector<Value>& binds, D& dest,
               bool* found = nullptr) {
    using T = typename DestTraits<D>::Element;
    const auto& schema = T::Schema();
    std::vector<int> map;
    bool any = false;
    if constexpr (DestTraits<D>::isList) dest.clear();
    Error err = c.Query(sql, binds, [&](const Row& row) -> Error {
        if (map.empty()) {
            for (const auto& n : row.names) map.push_back(schema.Info().Find(n));
        }
        T* target = nullptr;
        if constexpr (DestTraits<D>::isList) {
            target = &dest.emplace_back();
        } else {
            if (any) return nullptr;  // a single record takes the first row
            target = &dest;
        }
        any = true;
        for (std::size_t i = 0; i < map.size(); ++i) {
            if (map[i] < 0) continue;
            if (Error e =
                    schema.Columns()[static_cast<std::size_t>(map[i])].set(*target, row.values[i]))
                return e;
        }
        return nullptr;
    });
    if (found) *found = any;
    return err;
}

template <Record T>
std::vector<Value> KeyValues(const T& r) {
    const auto& schema = T::Schema();
    std::vector<Value> out;
    for (std::size_t k : schema.Info().keys) out.push_back(schema.Columns()[k].get(r));
    return out;
}

// Inserts one row (no child rows); fills an empty auto-numbered key.
template <Record T>
Error InsertRow(Conn& c, T& r, bool orIgnore = false) {
    const auto& schema = T::Schema();
    const auto& info = schema.Info();
    std::vector<std::size_t> cols;
    std::vector<Value> binds;
    int autoKey = -1;
    for (std::size_t i = 0; i < info.columns.size(); ++i) {
        const auto& col = info.columns[i];
        bool empty = schema.Columns()[i].isEmpty(r);
        if (empty && col.autoIncrement) {
            autoKey = static_cast<int>(i);
            continue;
        }
        if (empty && col.defaultValue) continue;  // the column default applies
        cols.push_back(i);
        binds.push_back(schema.Columns()[i].get(r));
    }
    std::int64_t lastId = 0;
    if (Error err = c.Run(InsertSql(info, cols, orIgnore), binds, nullptr, &lastId)) return err;
    if (autoKey >= 0)
        return schema.Columns()[static_cast<std::size_t>(autoKey)].set(r, Value(lastId));
    return nullptr;
}

// Writes every column of the row with the record's key; inserts when no row has it.
template <Record T>
Error SaveRow(Conn& c, T& r) {
    const auto& schema = T::Schema();
    const auto& info = schema.Info();
    if (info.keys.empty()) return NoKeyError("update", info);
    if (schema.KeyEmpty(r)) return InsertRow(c, r);
    std::vector<std::size_t> cols;
    std::vector<Value> binds;
    for (std::size_t i = 0; i < info.columns.size(); ++i) {
        if (info.columns[i].primaryKey) continue;
        cols.push_back(i);
        binds.push_back(schema.Columns()[i].get(r));
    }
    if (cols.empty()) return InsertRow(c, r, /*orIgnore=*/true);
    for (auto& v : KeyValues(r)) binds.push_back(std::move(v));
    std::int64_t changes = 0;
    if (Error err = c.Run(UpdateSql(info, cols, KeyCondition(info)), binds, &changes)) return err;
    if (changes == 0) return InsertRow(c, r);
    return nullptr;
}

}  // namespace detail

// The operations, shared by the service and by an open transaction.
// `D` provides `With(op, fn)`, which runs `fn(detail::Conn&)` on the connection.
template <class D>
class Operations {
  public:
    // Inserts the record (and its child rows); an empty auto-numbered key is filled in.
    template <Record T>
    Error Add(T& record);
    // Inserts the records in order in one transaction; all or none are stored.
    template <Record T>
    Error AddAll(std::vector<T>& records);
    // Number of rows of the named table; 0 without a connection or on failure.
    std::int64_t Count(std::string_view table);
    // Creates the record's table, or adds the columns and indexes it lacks.
    template <Record T>
    Error CreateTable();
    template <Record T>
    Error CreateTable(const T&) {
        return CreateTable<T>();
    }
    // Deletes the row with the record's primary key; a record whose key is
    // empty deletes nothing.
    template <Record T>
    Error Delete(const T& record);
    // Deletes the rows of T's table that match the condition.
    template <Record T>
    Error DeleteWhere(std::string_view query, const Arg& arg);
    template <Record T>
    Error DeleteWhere(std::string_view query, const Arg& arg, const T&) {
        return DeleteWhere<T>(query, arg);
    }
    // Runs one SQL statement in a transaction and reads its rows into `dest`.
    template <detail::Destination Dest, class... A>
    Error Execute(Dest& dest, std::string_view sql, const A&... args);
    // Runs one SQL statement that returns no rows.
    template <class... A>
    Error Exec(std::string_view sql, const A&... args);
    // Loads the first row (lowest primary key) matching the optional
    // condition. Never fails: without a row `dest` stays as it was.
    template <Record T, class... A>
    Error First(T& dest, std::string_view query = {}, const A&... args);
    // Loads the first row matching the condition, or inserts `record` when none.
    template <Record T, class... A>
    Error FirstOrCreate(std::string_view query, T& record, const A&... args);
    // All rows, or at most `limit` when it is greater than 0.
    template <Record T>
    Error Get(int limit, std::vector<T>& dest);
    // Rows matching the condition; a single record without a match gives
    // "record not found".
    template <detail::Destination Dest>
    Error GetWhere(int limit, std::string_view query, const Arg& arg, Dest& dest);
    template <Record T>
    Error GetWhereObject(std::string_view query, T& dest);
    template <detail::Destination Dest>
    Error GetWhereOrderBy(int limit, std::string_view order, std::string_view query, const Arg& arg,
                          Dest& dest);
    template <detail::Destination Dest, class... A>
    Error GetWhereOrderByWithMultipleArgs(int limit, std::string_view order, Dest& dest,
                                          std::string_view query, const A&... args);
    // Updates the non-empty fields in the row with the record's key.
    template <Record T>
    Error Set(const T& record);
    // Updates the non-empty fields of `values` in every row matching the condition.
    template <Record T>
    Error SetWhere(std::string_view query, const Arg& arg, const T& values);
    // Saves every column of the row with the record's key (and its child
    // rows); inserts the record when its key is empty or no row has it.
    template <Record T>
    Error Update(T& record);

  private:
    template <class F>
    Error With(std::string_view op, F&& fn) {
        return static_cast<D*>(this)->With(op, std::forward<F>(fn));
    }
    template <detail::Destination Dest>
    Error Select(int limit, std::string_view order, std::string_view query,
                 const std::vector<Arg>& args, Dest& dest);
};

// An open transaction; valid only inside the body given to `Service::Transaction`.
class Tx : public Operations<Tx> {
  public:
    explicit Tx(detail::Conn& conn) : conn_(conn) {}
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    template <class F>
    Error With(std::string_view, F&& fn) {
        return fn(conn_);
    }

  private:
    detail::Conn& conn_;
};

class Service : public Operations<Service> {
  public:
    explicit Service(Config config, std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the database file (created, mode 0600, when missing; its folder
    // must exist), closing an earlier connection first.
    Error Init();
    // Closes the connection if one is open.
    Error Close();
    // Runs `body` in one transaction that no other task of this instance can
    // join; commits when it returns no error, else rolls everything back.
    // Inside the body use the transaction's operations, not the service's.
    Error Transaction(const std::function<Error(Tx&)>& body);

    const Config& GetConfig() const { return config_; }
    bool IsOpen() const;

    template <class F>
    Error With(std::string_view op, F&& fn) {
        if (owner_.load() == std::this_thread::get_id()) {
            return Errorf("%s :: called on the service inside its own transaction", op);
        }
        std::lock_guard lock(mutex_);
        if (!conn_) return NoConnection(op);
        owner_.store(std::this_thread::get_id());
        Error err = fn(*conn_);
        owner_.store(std::thread::id());
        return err;
    }

  private:
    Error NoConnection(std::string_view op) const;

    Config config_;
    std::chrono::milliseconds busyTimeout_;
    std::unique_ptr<detail::Conn> conn_;
    mutable std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// A new service over `config`, not yet open.
std::unique_ptr<Service> GetService(Config config,
                                    std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);

// ---- implementation of the templates ----

namespace detail {
template <class C>
Error SaveChildren(Tx& tx, std::vector<C>& children) {
    for (auto& child : children) {
        if (Error err = tx.Update(child)) return err;
    }
    return nullptr;
}

template <Record T>
Error AddWithChildren(Conn& c, T& r) {
    const auto& schema = T::Schema();
    if (!schema.HasChildren()) return InsertRow(c, r);
    return c.InTransaction(
        [&]() -> Error {
            if (Error err = InsertRow(c, r)) return err;
            Tx tx(c);
            return schema.SaveChildrenOf(tx, r);
        },
        /*unchanged=*/true);
}

template <class... A>
std::vector<Arg> Args(const A&... args) {
    return std::vector<Arg>{Arg(args)...};
}
}  // namespace detail

template <class D>
template <Record T>
Error Operations<D>::Add(T& record) {
    return With("add", [&](detail::Conn& c) { return detail::AddWithChildren(c, record); });
}

template <class D>
template <Record T>
Error Operations<D>::AddAll(std::vector<T>& records) {
    return With("addAll", [&](detail::Conn& c) {
        return c.InTransaction([&]() -> Error {
            for (auto& r : records) {
                if (Error err = detail::AddWithChildren(c, r)) return err;
            }
            return nullptr;
        });
    });
}

template <class D>
std::int64_t Operations<D>::Count(std::string_view table) {
    std::int64_t n = 0;
    Error err = With("count", [&](detail::Conn& c) {
        return c.Query("SELECT count(*) FROM " + detail::Quote(table), {},
                       [&](const detail::Row& row) -> Error {
                           if (!row.values.empty()) return FromValue(row.values[0], n);
                           return nullptr;
                       });
    });
    return err ? 0 : n;
}

template <class D>
template <Record T>
Error Operations<D>::CreateTable() {
    return With("create", [&](detail::Conn& c) {
        return c.InTransaction([&]() { return detail::CreateOrMigrate(c, T::Schema().Info()); });
    });
}

template <class D>
template <Record T>
Error Operations<D>::Delete(const T& record) {
    const auto& info = T::Schema().Info();
    if (info.keys.empty()) return detail::NoKeyError("delete", info);
    if (T::Schema().KeyEmpty(record)) return nullptr;
    return With("delete", [&](detail::Conn& c) {
        return c.Run(
            "DELETE FROM " + detail::Quote(info.name) + " WHERE " + detail::KeyCondition(info),
            detail::KeyValues(record));
    });
}

template <class D>
template <Record T>
Error Operations<D>::DeleteWhere(std::string_view query, const Arg& arg) {
    std::string where;
    std::vector<Value> binds;
    if (Error err = detail::ExpandCondition(query, {arg}, where, binds)) return err;
    return With("delete", [&](detail::Conn& c) {
        return c.Run("DELETE FROM " + detail::Quote(T::Schema().Info().name) + " WHERE " + where,
                     binds);
    });
}

template <class D>
template <detail::Destination Dest, class... A>
Error Operations<D>::Execute(Dest& dest, std::string_view sql, const A&... args) {
    std::string text;
    std::vector<Value> binds;
    if (Error err = detail::ExpandCondition(sql, detail::Args(args...), text, binds)) return err;
    return With("execute", [&](detail::Conn& c) {
        return c.InTransaction([&]() { return detail::ReadRows(c, text, binds, dest); });
    });
}

template <class D>
template <class... A>
Error Operations<D>::Exec(std::string_view sql, const A&... args) {
    std::string text;
    std::vector<Value> binds;
    if (Error err = detail::ExpandCondition(sql, detail::Args(args...), text, binds)) return err;
    return With("exec", [&](detail::Conn& c) { return c.Run(text, binds); });
}

template <class D>
template <detail::Destination Dest>
Error Operations<D>::Select(int limit, std::string_view order, std::string_view query,
                            const std::vector<Arg>& args, Dest& dest) {
    using T = typename detail::DestTraits<Dest>::Element;
    std::string where;
    std::vector<Value> binds;
    if (!query.empty()) {
        if (Error err = detail::ExpandCondition(query, args, where, binds)) return err;
    }
    if constexpr (!detail::DestTraits<Dest>::isList) limit = 1;
    bool found = false;
    Error err = With("get", [&](detail::Conn& c) {
        return detail::ReadRows(c, detail::SelectSql(T::Schema().Info(), where, order, limit),
                                binds, dest, &found);
    });
    if (err) return err;
    if constexpr (!detail::DestTraits<Dest>::isList) {
        if (!found) return ErrRecordNotFound();
    }
    return nullptr;
}

template <class D>
template <Record T, class... A>
Error Operations<D>::First(T& dest, std::string_view query, const A&... args) {
    std::string order;
    for (std::size_t k : T::Schema().Info().keys) {
        if (!order.empty()) order += ", ";
        order += detail::Quote(T::Schema().Info().columns[k].name);
    }
    T row = dest;
    if (!Select(1, order, query, detail::Args(args...), row)) dest = std::move(row);
    return nullptr;
}

template <class D>
template <Record T, class... A>
Error Operations<D>::FirstOrCreate(std::string_view query, T& record, const A&... args) {
    std::string where;
    std::vector<Value> binds;
    if (Error err = detail::ExpandCondition(query, detail::Args(args...), where, binds)) return err;
    return With("firstOrCreate", [&](detail::Conn& c) -> Error {
        bool found = false;
        T row = record;
        if (Error err = detail::ReadRows(c, detail::SelectSql(T::Schema().Info(), where, {}, 1),
                                         binds, row, &found)) {
            return err;
        }
        if (found) {
            record = std::move(row);
            return nullptr;
        }
        return detail::AddWithChildren(c, record);
    });
}

template <class D>
template <Record T>
Error Operations<D>::Get(int limit, std::vector<T>& dest) {
    return Select(limit, {}, {}, {}, dest);
}

template <class D>
template <detail::Destination Dest>
Error Operations<D>::GetWhere(int limit, std::string_view query, const Arg& arg, Dest& dest) {
    return Select(limit, {}, query, {arg}, dest);
}

template <class D>
template <Record T>
Error Operations<D>::GetWhereObject(std::string_view query, T& dest) {
    return Select(1, {}, query, {}, dest);
}

template <class D>
template <detail::Destination Dest>
Error Operations<D>::GetWhereOrderBy(int limit, std::string_view order, std::string_view query,
                                     const Arg& arg, Dest& dest) {
    return Select(limit, order, query, {arg}, dest);
}

template <class D>
template <detail::Destination Dest, class... A>
Error Operations<D>::GetWhereOrderByWithMultipleArgs(int limit, std::string_view order, Dest& dest,
                                                     std::string_view query, const A&... args) {
    return Select(limit, order, query, detail::Args(args...), dest);
}

template <class D>
template <Record T>
Error Operations<D>::Set(const T& record) {
    const auto& schema = T::Schema();
    const auto& info = schema.Info();
    if (info.keys.empty()) return detail::NoKeyError("set", info);
    if (schema.KeyEmpty(record))
        return Errorf("set :: record of table %s has an empty primary key", info.name);
    std::vector<std::size_t> cols;
    std::vector<Value> binds;
    for (std::size_t i = 0; i < info.columns.size(); ++i) {
        if (info.columns[i].primaryKey || schema.Columns()[i].isEmpty(record)) continue;
        cols.push_back(i);
        binds.push_back(schema.Columns()[i].get(record));
    }
    if (cols.empty()) return nullptr;
    for (auto& v : detail::KeyValues(record)) binds.push_back(std::move(v));
    return With("set", [&](detail::Conn& c) {
        return c.Run(detail::UpdateSql(info, cols, detail::KeyCondition(info)), binds);
    });
}

template <class D>
template <Record T>
Error Operations<D>::SetWhere(std::string_view query, const Arg& arg, const T& values) {
    const auto& schema = T::Schema();
    const auto& info = schema.Info();
    std::vector<std::size_t> cols;
    std::vector<Value> binds;
    for (std::size_t i = 0; i < info.columns.size(); ++i) {
        if (info.columns[i].autoIncrement || schema.Columns()[i].isEmpty(values)) continue;
        cols.push_back(i);
        binds.push_back(schema.Columns()[i].get(values));
    }
    if (cols.empty()) return nullptr;
    std::string where;
    std::vector<Value> whereBinds;
    if (Error err = detail::ExpandCondition(query, {arg}, where, whereBinds)) return err;
    for (auto& v : whereBinds) binds.push_back(std::move(v));
    return With(
        "set", [&](detail::Conn& c) { return c.Run(detail::UpdateSql(info, cols, where), binds); });
}

template <class D>
template <Record T>
Error Operations<D>::Update(T& record) {
    return With("update", [&](detail::Conn& c) -> Error {
        const auto& schema = T::Schema();
        if (!schema.HasChildren()) return detail::SaveRow(c, record);
        return c.InTransaction(
            [&]() -> Error {
                if (Error err = detail::SaveRow(c, record)) return err;
                Tx tx(c);
                return schema.SaveChildrenOf(tx, record);
            },
            /*unchanged=*/true);
    });
}

}  // namespace keelkit::sqlite
