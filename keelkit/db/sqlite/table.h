// The mapping of a C++ record to a table.
//
// A record declares its table once, through a static member `Schema()`:
//
//   struct AgentMessage {
//       std::int64_t ID = 0;
//       sqlite::Blob Data;
//       std::string Path;
//       static const sqlite::Table<AgentMessage>& Schema() {
//           static const auto table = sqlite::Table<AgentMessage>("AgentMessage")
//               .Column("ID", &AgentMessage::ID, sqlite::Options().PrimaryKey().AutoIncrement())
//               .Column("Data", &AgentMessage::Data)
//               .Column("Path", &AgentMessage::Path);
//           return table;
//       }
//   };
//
// The table name is the plural snake case of the record name and each column
// name the snake case of the field name (see naming.h). The SQL type follows
// from the field type unless `Type` names one; `Default` takes an SQL literal
// (such as "'install'") written into the table definition. Fields that are not
// stored are simply not declared. A list of child records whose rows are saved
// with the parent is declared with `HasMany`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keelkit/db/sqlite/naming.h"
#include "keelkit/db/sqlite/value.h"

namespace keelkit::sqlite {

// Marks of a column, set by chaining: `Options().PrimaryKey().AutoIncrement()`.
struct ColumnOptions {
    std::string type;                         // SQL type; empty: from the field type
    bool primaryKey = false;                  // part of the primary key
    bool autoIncrement = false;               // integer key numbered by the database
    std::optional<std::string> defaultValue;  // SQL literal for the column default
    std::string index;                        // name of an index over this column
    bool uniqueIndex = false;                 // the index is unique
    std::string name;                         // column name; empty: derived from the field name

    ColumnOptions Type(std::string sqlType) const {
        return With([&](ColumnOptions& o) { o.type = sqlType; });
    }
    ColumnOptions PrimaryKey() const {
        return With([](ColumnOptions& o) { o.primaryKey = true; });
    }
    ColumnOptions AutoIncrement() const {
        return With([](ColumnOptions& o) { o.autoIncrement = true; });
    }
    ColumnOptions Default(std::string sqlLiteral) const {
        return With([&](ColumnOptions& o) { o.defaultValue = sqlLiteral; });
    }
    ColumnOptions Index(std::string indexName, bool unique = false) const {
        return With([&](ColumnOptions& o) {
            o.index = indexName;
            o.uniqueIndex = unique;
        });
    }
    ColumnOptions Name(std::string columnName) const {
        return With([&](ColumnOptions& o) { o.name = columnName; });
    }

  private:
    template <class F>
    ColumnOptions With(F&& change) const {
        ColumnOptions copy = *this;
        change(copy);
        return copy;
    }
};

inline ColumnOptions Options() { return ColumnOptions{}; }

struct ColumnInfo {
    std::string name;
    std::string sqlType;
    bool primaryKey = false;
    bool autoIncrement = false;
    std::optional<std::string> defaultValue;
    std::string index;
    bool uniqueIndex = false;
};

// The non-typed part of a mapping, used to build SQL.
struct TableInfo {
    std::string name;
    std::vector<ColumnInfo> columns;
    std::vector<std::size_t> keys;  // indexes of the primary key columns

    // Index of the named column, or -1.
    int Find(std::string_view column) const;
};

class Tx;
template <class T>
class Table;

// Saves child rows for a parent row inside the parent's transaction (defined in sqlite.h).
namespace detail {
template <class C>
Error SaveChildren(Tx& tx, std::vector<C>& children);
}

template <class T>
class Table {
  public:
    struct Column_ {
        std::function<Value(const T&)> get;
        std::function<Error(T&, const Value&)> set;
        std::function<bool(const T&)> isEmpty;
    };

    explicit Table(std::string_view recordName) { info_.name = ToTableName(recordName); }

    // A mapping whose table name is given as is.
    static Table Named(std::string tableName) {
        Table t("");
        t.info_.name = std::move(tableName);
        return t;
    }

    // A column bound to a data member.
    template <StorableField F>
    Table& Column(std::string_view fieldName, F T::*member, ColumnOptions opts = {}) {
        if (opts.type.empty()) {
            opts.type =
                opts.primaryKey && opts.autoIncrement ? "integer" : FieldCodec<F>::SqlType();
        }
        return Custom(
            fieldName, [member](const T& r) { return FieldCodec<F>::ToValue(r.*member); },
            [member](T& r, const Value& v) { return FieldCodec<F>::Read(v, r.*member); },
            [member](const T& r) { return FieldCodec<F>::IsEmpty(r.*member); }, std::move(opts));
    }

    // A column with its own accessors (`opts.type` should be set).
    Table& Custom(std::string_view fieldName, std::function<Value(const T&)> get,
                  std::function<Error(T&, const Value&)> set, std::function<bool(const T&)> isEmpty,
                  ColumnOptions opts) {
        ColumnInfo c;
        c.name = opts.name.empty() ? ToColumnName(fieldName) : opts.name;
        c.sqlType = opts.type.empty() ? "blob" : opts.type;
        c.primaryKey = opts.primaryKey;
        c.autoIncrement = opts.autoIncrement;
        c.defaultValue = std::move(opts.defaultValue);
        c.index = std::move(opts.index);
        c.uniqueIndex = opts.uniqueIndex;
        if (c.primaryKey) info_.keys.push_back(info_.columns.size());
        info_.columns.push_back(std::move(c));
        columns_.push_back(Column_{std::move(get), std::move(set), std::move(isEmpty)});
        return *this;
    }

    // Child rows kept in a list member: saved (inserted or updated) after the
    // parent row in the same transaction; `link` sets a child's reference to the
    // parent (its foreign key) first. The list is not a column and is not filled
    // when the parent is read.
    template <class C>
    Table& HasMany(std::vector<C> T::*member, std::function<void(const T&, C&)> link) {
        children_.push_back([member, link](Tx& tx, T& parent) -> Error {
            auto& list = parent.*member;
            for (auto& child : list) link(parent, child);
            return detail::SaveChildren<C>(tx, list);
        });
        return *this;
    }

    const TableInfo& Info() const { return info_; }
    const std::vector<Column_>& Columns() const { return columns_; }
    bool HasChildren() const { return !children_.empty(); }
    Error SaveChildrenOf(Tx& tx, T& parent) const {
        for (const auto& save : children_) {
            if (Error err = save(tx, parent)) return err;
        }
        return nullptr;
    }

    // True when every primary key field of the record is empty.
    bool KeyEmpty(const T& r) const {
        for (std::size_t k : info_.keys) {
            if (!columns_[k].isEmpty(r)) return false;
        }
        return true;
    }

  private:
    TableInfo info_;
    std::vector<Column_> columns_;
    std::vector<std::function<Error(Tx&, T&)>> children_;
};

// A record type that declares its table.
template <class T>
concept Record = requires {
    { T::Schema() } -> std::convertible_to<const Table<T>&>;
};

}  // namespace keelkit::sqlite
