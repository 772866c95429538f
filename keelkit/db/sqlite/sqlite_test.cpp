/*
 * Drives the SQLite service against real database files and checks the outcome through the service
 * itself and, in many tests, through the separate sqlite3 shell. Record structs map their fields
 * to columns in Schema(); the fixture gives each test its own temporary directory, and Open()
 * returns an initialised service on test.db inside it. A test creates the table it needs before
 * using it, and usually closes the service before the shell inspects the file. An Error converts
 * to true on failure, so ASSERT_FALSE around a call means that the call must succeed. The sqlite3
 * and python3 programs must be found on the PATH.
 */
#include "keelkit/db/sqlite/sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>

// Designated initialisers of test rows leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace keelkit::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- records as the stores declare them ----

struct AgentMessage {
    // Left at 0 for a new record; Add writes the generated key back here, 1 for the first row of a
    // fresh table.
    std::int64_t ID = 0;
    Blob Data;
    std::string Path;
    Time CreatedOn;
    int Priority = 0;
    std::string UnixNanoTimeHash;

    static const Table<AgentMessage>& Schema() {
        // Built once on the first call, which C++ makes thread-safe for a local static, so threads
        // can share the returned reference.
        static const auto table =
            Table<AgentMessage>("AgentMessage")
                .Column("ID", &AgentMessage::ID, Options().PrimaryKey().AutoIncrement())
                .Column("Data", &AgentMessage::Data)
                .Column("Path", &AgentMessage::Path)
                .Column("CreatedOn", &AgentMessage::CreatedOn)
                .Column("Priority", &AgentMessage::Priority)
                .Column("UnixNanoTimeHash", &AgentMessage::UnixNanoTimeHash);
        return table;
    }
};

// The key is the pair ManifestVersion and Name: the same name may appear under two versions, but
// not twice under one.
struct PackageInstallationStatus {
    std::string ManifestVersion;
    std::string Name;
    std::string Status;
    bool SkipRestart = false;
    std::string AvailableURLs;
    // The default is SQL text, hence the inner quotes. A record added with an empty Operation
    // reads back as "install".
    std::string Operation;
    int DownloadRetryCount = 0;
    Time TimestampUTC;

    static const Table<PackageInstallationStatus>& Schema() {
        using P = PackageInstallationStatus;
        static const auto table =
            Table<P>("PackageInstallationStatus")
                .Column("ManifestVersion", &P::ManifestVersion, Options().PrimaryKey())
                .Column("Name", &P::Name, Options().PrimaryKey())
                .Column("Status", &P::Status)
                .Column("SkipRestart", &P::SkipRestart)
                .Column("AvailableURLs", &P::AvailableURLs)
                .Column("Operation", &P::Operation, Options().Default("'install'"))
                .Column("DownloadRetryCount", &P::DownloadRetryCount)
                .Column("TimestampUTC", &P::TimestampUTC);
        return table;
    }
};

struct InstallationStatus {
    std::string Version;
    // An empty optional is stored as SQL NULL, which keeps "no status" apart from an empty string.
    std::optional<std::string> Status;
    std::string MessageID;
    Time AgentTimestampUTC;
    bool ForceUpdate = false;
    // Saved together with the parent by Add, but not filled when the parent is read back.
    std::vector<PackageInstallationStatus> PackageStatus;  // not a column

    static const Table<InstallationStatus>& Schema() {
        using I = InstallationStatus;
        static const auto table =
            Table<I>("InstallationStatus")
                .Column("Version", &I::Version, Options().PrimaryKey())
                .Column("Status", &I::Status)
                .Column("MessageID", &I::MessageID)
                .Column("AgentTimestampUTC", &I::AgentTimestampUTC)
                .Column("ForceUpdate", &I::ForceUpdate)
                .HasMany<PackageInstallationStatus>(
                    &I::PackageStatus, [](const I& parent, PackageInstallationStatus& p) {
                        // Copies the parent's key into the child before it is saved, so a child
                        // given only the name "a" under version 3.1 is stored as (3.1, a).
                        p.ManifestVersion = parent.Version;
                    });
        return table;
    }
};

// The same mailbox table in an older and a newer shape.
struct MailboxMessage {
    std::string MessageID;
    std::string URL;
    Time TimeStampUTC;
    bool IsProcessed = false;
    int Status = 0;

    static const Table<MailboxMessage>& Schema() {
        static const auto table =
            Table<MailboxMessage>("MailboxMessage")
                .Column("MessageID", &MailboxMessage::MessageID, Options().PrimaryKey())
                .Column("URL", &MailboxMessage::URL)
                .Column("TimeStampUTC", &MailboxMessage::TimeStampUTC)
                .Column("IsProcessed", &MailboxMessage::IsProcessed)
                .Column("Status", &MailboxMessage::Status, Options().Index("idx_mailbox_status"));
        return table;
    }
};

// ---- helpers ----

struct Output {
    // Stays -1 when the pipes cannot be made or the program does not exit normally, so it cannot
    // be taken for a real exit code.
    int status = -1;
    std::string out;
};

// Runs a program to completion and returns its exit status and standard output.
Output Run(const std::vector<std::string>& argv, const std::string& input = {}) {
    int in[2], out[2];
    // Close-on-exec removes the child's spare pipe ends when the program starts. Otherwise the
    // program would hold the write end of its own input and never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag, so standard input and
        // output stay open across execvp.
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; 127 is the shell's code for a command that was not found.
        _exit(127);
    }
    close(in[0]);
    // The parent must give up its copy of the write end, or the read loop below would never reach
    // end of file.
    close(out[1]);
    // A program that quits before reading its input then causes a failed write instead of a signal
    // that kills the test run. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // End of file on its input is what tells sqlite3 that there are no more statements.
    close(in[1]);
    Output o;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int st = 0;
    // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
    // The wait also reaps the child.
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// The SQL goes in through standard input, so it needs no shell quoting. A non-zero exit marks the
// test as failed and prints the SQL, but the caller still gets the output and carries on.
std::string Sqlite3(const std::string& file, const std::string& sql) {
    Output o = Run({"sqlite3", file}, sql);
    EXPECT_EQ(o.status, 0) << sql;
    return o.out;
}

// The table definitions as `.schema` shows them.
std::string Schema(const std::string& file, const std::string& table) {
    // The shell's .schema command lists the table's indexes too, which the index check relies on.
    // The loop below cuts 14 characters at a time, the length of the phrase with its trailing
    // space.
    std::string out = Sqlite3(file, ".schema " + table);
    // Newer shells print "CREATE TABLE IF NOT EXISTS" for an existing table.
    for (std::size_t at; (at = out.find("IF NOT EXISTS ")) != std::string::npos;) out.erase(at, 14);
    return out;
}

// Gives each test a private directory, so database files of tests running side by side do not
// meet.
class SqliteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/sqltest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/test.db";
    }
    // Runs after the test body has ended, when services held in its local variables are already
    // destroyed and no longer use the directory.
    void TearDown() override { fs::remove_all(dir_); }

    // A failed Init is recorded but does not stop the test, because ASSERT cannot be used in a
    // function that returns a value. Tests about lock waiting pass their own busy timeout.
    std::unique_ptr<Service> Open(std::chrono::milliseconds busy = kDefaultBusyTimeout) {
        auto svc = GetService(Config{file_}, busy);
        EXPECT_FALSE(svc->Init());
        return svc;
    }

    // Leaves ID at 0 so that the database assigns it. The data is size copies of one letter; the
    // path is what tests use to tell rows apart.
    static AgentMessage Message(const std::string& path, std::size_t size = 16) {
        AgentMessage m;
        m.Data = Blob(std::string(size, 'd'));
        m.Path = path;
        m.CreatedOn = std::chrono::system_clock::now();
        m.Priority = 1;
        m.UnixNanoTimeHash = "1700000000000000000";
        return m;
    }

    std::string dir_;
    std::string file_;
};

// ---- tests ----

TEST_F(SqliteTest, MappedTablesHaveTheStoredSchema) {
    auto svc = Open();
    ASSERT_FALSE(svc->CreateTable<AgentMessage>());
    ASSERT_FALSE(svc->CreateTable<PackageInstallationStatus>());
    ASSERT_FALSE(svc->CreateTable<MailboxMessage>());
    // Closed first, so the shell reads what a finished service leaves on disk.
    ASSERT_FALSE(svc->Close());

    std::string schema = Schema(file_, "agent_messages");
    // A single auto-increment key is declared inside its own column; the string keys checked
    // further down go into a separate PRIMARY KEY clause at the end.
    EXPECT_NE(
        schema.find(
            "CREATE TABLE \"agent_messages\" (\"id\" integer primary key autoincrement,\"data\" "
            "blob,\"path\" varchar(255),\"created_on\" datetime,\"priority\" integer,"
            "\"unix_nano_time_hash\" varchar(255))"),
        std::string::npos)
        << schema;
    schema = Schema(file_, "package_installation_statuses");
    EXPECT_NE(schema.find("\"operation\" varchar(255) DEFAULT 'install'"), std::string::npos)
        << schema;
    EXPECT_NE(schema.find("PRIMARY KEY (\"manifest_version\",\"name\")"), std::string::npos)
        << schema;
    // A run of capitals counts as one word when names are converted: AvailableURLs becomes
    // available_urls, not available_u_r_ls.
    EXPECT_NE(schema.find("\"available_urls\" varchar(255)"), std::string::npos) << schema;
    schema = Schema(file_, "mailbox_messages");
    EXPECT_NE(
        schema.find("\"message_id\" varchar(255),\"url\" varchar(255),\"time_stamp_utc\" datetime,"
                    "\"is_processed\" bool,\"status\" integer , PRIMARY KEY (\"message_id\")"),
        std::string::npos)
        << schema;
    EXPECT_NE(
        schema.find("CREATE INDEX \"idx_mailbox_status\" ON \"mailbox_messages\" (\"status\")"),
        std::string::npos)
        << schema;
    EXPECT_EQ(Sqlite3(file_, "PRAGMA auto_vacuum;"), "2\n");  // incremental
}

TEST_F(SqliteTest, NewFileIsOwnerOnlyAndExistingModeIsKept) {
    auto svc = Open();
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(svc->Close());

    std::string shared = dir_ + "/shared.db";
    // The shell creates this file, so it already exists when Init opens it, and its 0644 mode must
    // survive.
    Sqlite3(shared, "CREATE TABLE t(x);");
    chmod(shared.c_str(), 0644);
    auto other = GetService(Config{shared});
    ASSERT_FALSE(other->Init());
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SqliteTest, AddingColumnsKeepsRows) {
    // An older installation's table: fewer columns, some rows.
    Sqlite3(file_,
            "CREATE TABLE \"mailbox_messages\" (\"message_id\" varchar(255), \"url\" varchar(255), "
            "PRIMARY KEY (\"message_id\"));"
            "INSERT INTO mailbox_messages VALUES ('m1','/a'),('m2','/b');");
    auto svc = Open();
    ASSERT_FALSE(svc->CreateTable<MailboxMessage>());
    ASSERT_FALSE(svc->CreateTable<MailboxMessage>());  // nothing left to add
    std::vector<MailboxMessage> rows;
    // A limit of 0 means no limit.
    ASSERT_FALSE(svc->Get(0, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].MessageID, "m1");
    EXPECT_EQ(rows[1].URL, "/b");
    // The added column holds NULL in rows that were there before, and NULL reads back as false.
    EXPECT_FALSE(rows[1].IsProcessed);

    rows[0].IsProcessed = true;
    rows[0].Status = 3;
    ASSERT_FALSE(svc->Update(rows[0]));
    ASSERT_FALSE(svc->Close());
    // Row m1 got real values from Update, while m2 still has NULL in both added columns, which the
    // shell prints as nothing: "m2|/b||".
    EXPECT_EQ(
        Sqlite3(file_,
                "SELECT message_id, url, is_processed, status FROM mailbox_messages ORDER BY 1;"),
        "m1|/a|1|3\nm2|/b||\n");
}

TEST_F(SqliteTest, BoundValuesAreStoredLiterally) {
    auto svc = Open();
    ASSERT_FALSE(svc->CreateTable<AgentMessage>());
    // If this text were pasted into the statement, it would end the string literal and drop the
    // table. It also contains a placeholder and a format specifier, neither of which may be
    // interpreted.
    const std::string hostile = "x'); DROP TABLE agent_messages; -- \"?\" %s";
    AgentMessage m = Message(hostile);
    // The explicit length of 7 is needed because a string built from the bare literal would stop
    // at the zero byte. The bytes are 61 00 62 27 63 22 3F, as the hex check below expects.
    m.Data = Blob(std::string("a\0b'c\"?", 7));
    ASSERT_FALSE(svc->Add(m));
    EXPECT_EQ(m.ID, 1);

    AgentMessage back;
    ASSERT_FALSE(svc->GetWhere(0, "path = ?", hostile, back));
    EXPECT_EQ(back.Path, hostile);
    EXPECT_EQ(back.Data.bytes, m.Data.bytes);
    // Still one row, which also shows that the table was not dropped.
    EXPECT_EQ(svc->Count("agent_messages"), 1);
    ASSERT_FALSE(svc->Close());
    EXPECT_EQ(Sqlite3(file_, "SELECT path, length(data), hex(data) FROM agent_messages;"),
              hostile + "|7|6100622763223F\n");
}

TEST_F(SqliteTest, ReadsAndConditions) {
    auto svc = Open();
    ASSERT_FALSE(svc->CreateTable<AgentMessage>());
    AgentMessage unchanged = Message("keep");
    AgentMessage first = unchanged;
    ASSERT_FALSE(svc->First(first));  // empty table: no error, nothing changed
    EXPECT_EQ(first.Path, "keep");

    for (const char* p : {"a", "b", "c", "d"}) {
        AgentMessage m = Message(p);
        ASSERT_FALSE(svc->Add(m));
    }
    std::vector<AgentMessage> rows;
    // Zero and negative limits both return all four rows; a positive limit caps the result.
    struct LimitCase {
        int limit;
        std::size_t rows;
    };
    for (auto c : {LimitCase{0, 4}, LimitCase{-1, 4}, LimitCase{1, 1}, LimitCase{3, 3}}) {
        ASSERT_FALSE(svc->Get(c.limit, rows));
        EXPECT_EQ(rows.size(), c.rows) << c.limit;
    }
    // One placeholder expands to as many values as the vector holds. "zz" matches no row, so two
    // rows come back.
    ASSERT_FALSE(svc->GetWhere(0, "path IN (?)", std::vector<std::string>{"a", "c", "zz"}, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].Path, "c");
    // An empty vector must match nothing rather than produce a syntax error, and the two rows left
    // from the previous query must be cleared.
    ASSERT_FALSE(svc->GetWhere(0, "path IN (?)", std::vector<std::string>{}, rows));
    EXPECT_TRUE(rows.empty());

    // Rows a to d have ids 1 to 4 and the same priority, so descending order with a limit of 2
    // gives d, then c.
    ASSERT_FALSE(svc->GetWhereOrderBy(2, "id DESC", "priority = ?", 1, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Path, "d");
    // Of the four rows, path > "a" leaves b, c and d, and id < 4 then removes d.
    ASSERT_FALSE(
        svc->GetWhereOrderByWithMultipleArgs(0, "id", rows, "path > ? AND id < ?", "a", 4));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Path, "b");

    first = AgentMessage{};
    // With a excluded, the lowest remaining key wins: row b with id 2.
    ASSERT_FALSE(svc->First(first, "path <> ?", "a"));
    EXPECT_EQ(first.Path, "b");
    EXPECT_EQ(first.ID, 2);
    EXPECT_EQ(first.UnixNanoTimeHash, "1700000000000000000");

    // Not found: a single record fails, a list stays empty.
    AgentMessage one;
    Error err = svc->GetWhere(0, "path = ?", "nope", one);
    EXPECT_EQ(err.Text(), "record not found");
    // Is() lets callers test for this case without comparing message text.
    EXPECT_TRUE(err.Is(ErrRecordNotFound()));
    EXPECT_EQ(svc->GetWhereObject("path = 'nope'", one).Text(), "record not found");
    EXPECT_EQ(svc->GetWhereOrderBy(0, "id", "path = ?", "nope", one).Text(), "record not found");
    ASSERT_FALSE(svc->GetWhere(0, "path = ?", "nope", rows));
    EXPECT_TRUE(rows.empty());

    // Placeholders and arguments must agree.
    EXPECT_TRUE(svc->GetWhere(0, "path = ? AND id = ?", "a", rows));
    EXPECT_TRUE(svc->GetWhereObject("path = ?", one));

    // Raw statements from our own code, values bound.
    ASSERT_FALSE(svc->Exec("UPDATE agent_messages SET priority = ? WHERE path IN (?)", 7,
                           std::vector<std::string>{"b", "d"}));
    ASSERT_FALSE(svc->Execute(
        rows, "SELECT id, path FROM agent_messages WHERE priority = ? ORDER BY id DESC", 7));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Path, "d");
    EXPECT_EQ(rows[0].ID, 4);
    EXPECT_TRUE(rows[0].Data.empty());  // not selected
    err = svc->Execute(rows, "SELECT missing_column FROM agent_messages");
    EXPECT_EQ(err.Text(), "failed to perform operation : no such column: missing_column");

    // Count has no way to report an error: a failure gives 0, just like an empty table.
    EXPECT_EQ(svc->Count("no_such_table"), 0);
    // No record is passed here, so the type argument is what names the table. Removing a and b
    // leaves c and d.
    ASSERT_FALSE(svc->DeleteWhere<AgentMessage>("path IN (?)", std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(svc->Count("agent_messages"), 2);
}

TEST_F(SqliteTest, WritesByKey) {
    auto svc = Open();
    ASSERT_FALSE(svc->CreateTable<PackageInstallationStatus>());
    // Operation is left empty on purpose, so that the column default checked below comes into
    // play.
    PackageInstallationStatus p{.ManifestVersion = "1.0", .Name = "core", .Status = "CREATED"};
    ASSERT_FALSE(svc->Add(p));

    // Set writes only non-empty fields.
    PackageInstallationStatus change{
        .ManifestVersion = "1.0", .Name = "core", .DownloadRetryCount = 2};
    // Status is empty in change, so the stored "CREATED" must survive while the retry count
    // becomes 2.
    ASSERT_FALSE(svc->Set(change));
    PackageInstallationStatus back;
    // The empty second argument asks for no particular order.
    ASSERT_FALSE(svc->GetWhereOrderByWithMultipleArgs(
        0, "", back, "manifest_version = ? AND name = ?", "1.0", "core"));
    EXPECT_EQ(back.Status, "CREATED");
    EXPECT_EQ(back.Operation, "install");  // column default on insert
    EXPECT_EQ(back.DownloadRetryCount, 2);

    // Update writes every column, and inserts a row that is absent.
    back.Status = "";
    back.Operation = "reinstall";
    ASSERT_FALSE(svc->Update(back));
    PackageInstallationStatus other{
        .ManifestVersion = "1.0", .Name = "agent", .Status = "DOWNLOADING"};
    ASSERT_FALSE(svc->Update(other));
    std::vector<PackageInstallationStatus> rows;
    ASSERT_FALSE(svc->GetWhereOrderBy(0, "name", "manifest_version = ?", "1.0", rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Name, "agent");
    // Unlike Set, Update stored the empty string over "CREATED".
    EXPECT_EQ(rows[1].Status, "");
    EXPECT_EQ(rows[1].Operation, "reinstall");

    // Only Status is non-empty in the record, so it is the one column written, in both rows that
    // match the condition.
    ASSERT_FALSE(svc->SetWhere("manifest_version = ?", "1.0",
                               PackageInstallationStatus{.Status = "FAILED"}));
    ASSERT_FALSE(svc->Get(0, rows));
    for (const auto& r : rows) EXPECT_EQ(r.Status, "FAILED");

    // A record whose key is empty: Delete removes nothing, Set refuses.
    ASSERT_FALSE(svc->Delete(PackageInstallationStatus{}));
    EXPECT_EQ(svc->Count("package_installation_statuses"), 2);
    // With no key there is nothing to say which row to change. Writing to all rows instead would
    // be the dangerous outcome, so an error is required.
    EXPECT_TRUE(svc->Set(PackageInstallationStatus{.Status = "X"}));
    ASSERT_FALSE(svc->Delete(other));
    EXPECT_EQ(svc->Count("package_installation_statuses"), 1);

    // FirstOrCreate finds, or adds.
    PackageInstallationStatus found{.ManifestVersion = "1.0", .Name = "core", .Status = "IGNORED"};
    ASSERT_FALSE(svc->FirstOrCreate("name = 'core'", found));
    // The stored row replaces what the caller had put in the record, so "IGNORED" is gone.
    EXPECT_EQ(found.Status, "FAILED");
    PackageInstallationStatus added{.ManifestVersion = "2.0", .Name = "new", .Status = "CREATED"};
    ASSERT_FALSE(svc->FirstOrCreate("name = ?", added, "new"));
    EXPECT_EQ(svc->Count("package_installation_statuses"), 2);
}

TEST_F(SqliteTest, ValuesRoundTrip) {
    auto svc = Open();
    ASSERT_FALSE(svc->CreateTable<InstallationStatus>());
    ASSERT_FALSE(svc->CreateTable<PackageInstallationStatus>());
    // The fraction is a whole number of microseconds, 123456000 ns, which appears as .123456 in
    // the stored text checked below.
    Time when = Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(123456000);
    InstallationStatus s{.Version = "3.1",
                         .Status = std::nullopt,
                         .MessageID = "m",
                         .AgentTimestampUTC = when,
                         .ForceUpdate = true};
    s.PackageStatus = {PackageInstallationStatus{.Name = "a"},
                       PackageInstallationStatus{.Name = "b"}};
    ASSERT_FALSE(svc->Add(s));  // child rows saved under the manifest's version
    EXPECT_EQ(svc->Count("package_installation_statuses"), 2);

    // Adding is one operation: its error is the database's own, as for a
    // record without child rows, and no child row of the failed add stays.
    InstallationStatus again = s;
    // The new child c would be valid by itself, so a count that stays at 2 shows that nothing of
    // the failed add was kept.
    again.PackageStatus.push_back(PackageInstallationStatus{.Name = "c"});
    EXPECT_EQ(svc->Add(again).Text(), "UNIQUE constraint failed: installation_statuses.version");
    EXPECT_EQ(svc->Count("package_installation_statuses"), 2);
    PackageInstallationStatus dup{.ManifestVersion = "3.1", .Name = "a"};
    // Add reports the bare database message, whereas AddAll puts "failed to perform operation : "
    // in front of it.
    EXPECT_EQ(svc->Add(dup).Text(),
              "UNIQUE constraint failed: package_installation_statuses.manifest_version, "
              "package_installation_statuses.name");

    InstallationStatus back;
    ASSERT_FALSE(svc->GetWhere(0, "version = ?", "3.1", back));
    EXPECT_FALSE(back.Status.has_value());
    EXPECT_EQ(back.AgentTimestampUTC, when);
    EXPECT_TRUE(back.ForceUpdate);
    // Both children exist in their own table, but reading the parent does not load them.
    EXPECT_TRUE(back.PackageStatus.empty());
    ASSERT_FALSE(svc->Close());
    EXPECT_EQ(
        Sqlite3(
            file_,
            "SELECT status IS NULL, agent_timestamp_utc, force_update FROM installation_statuses;"),
        "1|2023-11-14 22:13:20.123456+00:00|1\n");
    EXPECT_EQ(
        Sqlite3(file_,
                "SELECT manifest_version, name, operation FROM package_installation_statuses;"),
        "3.1|a|install\n3.1|b|install\n");

    // 00:13:20 at +02:00 is 22:13:20 UTC on the day before. A bare date means midnight UTC, 80000
    // seconds before 22:13:20, hence 1699920000. A text made of digits only is read as Unix
    // seconds.
    struct TimeCase {
        const char* text;
        std::int64_t unixNanos;
    };
    for (auto c : {TimeCase{"2023-11-14 22:13:20+00:00", 1700000000000000000},
                   TimeCase{"2023-11-14T22:13:20.5Z", 1700000000500000000},
                   TimeCase{"2023-11-15 00:13:20.000000001+02:00", 1700000000000000001},
                   TimeCase{"2023-11-14", 1699920000000000000},
                   TimeCase{"1700000000", 1700000000000000000}}) {
        auto r = ParseTime(c.text);
        ASSERT_FALSE(r.err) << c.text;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(r.value.time_since_epoch())
                      .count(),
                  c.unixNanos)
            << c.text;
    }
    EXPECT_TRUE(ParseTime("yesterday").err);
}

TEST_F(SqliteTest, RealsThatDoNotFitAnIntegerField) {
    // Another program (the installer) may leave any value in a column.
    struct Case {
        const char* sql;
        bool ok;
        std::int64_t value;
    };
    // Fractions are cut toward zero, so -7.5 gives -7. The limits are not symmetric:
    // 9223372036854775808 is one more than a 64-bit integer can hold, while its negative is
    // exactly the minimum.
    const Case cases[] = {
        {"SELECT 42.9 AS priority", true, 42},
        {"SELECT -7.5 AS priority", true, -7},
        {"SELECT 1e300 AS priority", false, 0},
        {"SELECT -1e300 AS priority", false, 0},
        {"SELECT 9223372036854775808.0 AS priority", false, 0},
        {"SELECT -9223372036854775808.0 AS priority", true, INT64_MIN},
        {"SELECT 0.0/0.0 AS priority", true, 0},  // SQLite gives NULL
    };
    // No table is created: the statements select constants, and the alias "priority" is what ties
    // the result to the field.
    auto svc = Open();
    for (const auto& c : cases) {
        std::vector<AgentMessage> rows;
        Error err = svc->Execute(rows, c.sql);
        EXPECT_EQ(!err, c.ok) << c.sql << ": " << err.Text();
        if (c.ok && !err) {
            ASSERT_EQ(rows.size(), 1u) << c.sql;
            // Priority is an int, so the expected value is narrowed in the same way. For INT64_MIN
            // a 32-bit int gives 0; what that case shows is that the value is accepted.
            EXPECT_EQ(rows[0].Priority, static_cast<int>(c.value)) << c.sql;
        }
    }
    // SQLite turns NaN into NULL, so a query cannot deliver one; the conversion is called directly
    // instead.
    std::int64_t n = 0;
    EXPECT_TRUE(FromValue(Value(std::nan("")), n));
    EXPECT_TRUE(FromValue(Value(-std::numeric_limits<double>::infinity()), n));
    ASSERT_FALSE(FromValue(Value(-9.2e18), n));
    EXPECT_EQ(n, static_cast<std::int64_t>(-9.2e18));
}

TEST_F(SqliteTest, StoredTimesBeyondTheClockAreRefused) {
    // Another program may leave any number in a time column; a time point
    // holds about the years 1678 to 2261 (whole seconds up to 9223372036).
    struct Case {
        const char* stored;  // SQL literal written by the sqlite3 shell
        bool ok;
        std::int64_t unixSeconds;
    };
    // A signed 64-bit count of nanoseconds ends at 9223372036.854775807 seconds. That is why
    // 2262-04-11 23:47:16.854775807 is accepted and one nanosecond more is refused.
    const Case cases[] = {
        {"9223372036", true, 9223372036},
        {"-9223372036", true, -9223372036},
        {"9223372037", false, 0},
        {"-9223372037", false, 0},
        {"9300000000", false, 0},
        {"9223372036854775807", false, 0},
        {"-9223372036854775808", false, 0},
        {"'99999999999'", false, 0},  // a text that the column stores as an integer
        {"'9999-12-31 23:59:59+00:00'", false, 0},
        {"'2262-04-11 23:47:16.854775807+00:00'", true, 9223372036},
        {"'2262-04-11 23:47:16.854775808+00:00'", false, 0},
        {"x'3939393939393939393939'", false, 0},  // a blob holding such a number
    };
    {
        // The block creates the table through the service and closes it before the shell fills the
        // rows.
        auto svc = Open();
        ASSERT_FALSE(svc->CreateTable<MailboxMessage>());
        ASSERT_FALSE(svc->Close());
    }
    std::string sql;
    // Row i gets the key "m" followed by i, which ties each stored value to its case when it is
    // read back.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sql += "INSERT INTO mailbox_messages (message_id, time_stamp_utc) VALUES ('m" +
               std::to_string(i) + "', " + cases[i].stored + ");\n";
    }
    Sqlite3(file_, sql);
    // Confirms the premise of the cases: the column turned the numeric text of m7 into an integer,
    // while the date text of m8 stayed text.
    EXPECT_EQ(Sqlite3(file_,
                      "SELECT typeof(time_stamp_utc) FROM mailbox_messages "
                      "WHERE message_id IN ('m5', 'm7', 'm8');"),
              "integer\ninteger\ntext\n");
    auto svc = Open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        MailboxMessage m;
        Error err = svc->GetWhere(0, "message_id = ?", "m" + std::to_string(i), m);
        EXPECT_EQ(!err, c.ok) << c.stored << ": " << err.Text();
        if (err) {
            EXPECT_TRUE(err.Contains("out of the range of a time"))
                << c.stored << ": " << err.Text();
        } else if (c.ok) {
            // Floor drops the fraction, so the case ending in .854775807 compares as 9223372036
            // whole seconds.
            EXPECT_EQ(
                std::chrono::floor<std::chrono::seconds>(m.TimeStampUTC.time_since_epoch()).count(),
                c.unixSeconds)
                << c.stored;
        }
    }
    Time t;
    Error err = FromValue(Value(std::int64_t{9300000000}), t);
    EXPECT_EQ(err.Text(), "sql: integer 9300000000 is out of the range of a time");
}

TEST_F(SqliteTest, InMemoryDatabaseLeavesNoFile) {
    // The name would be a relative path if it were taken literally, so a file in the working
    // directory is what must not appear. Checking beforehand rules out a leftover.
    ASSERT_FALSE(fs::exists(":memory:"));
    auto svc = GetService(Config{":memory:"});
    ASSERT_FALSE(svc->Init());
    ASSERT_FALSE(svc->CreateTable<AgentMessage>());
    AgentMessage m = Message("mem");
    ASSERT_FALSE(svc->Add(m));
    EXPECT_EQ(svc->Count("agent_messages"), 1);
    ASSERT_FALSE(svc->Close());
    EXPECT_FALSE(fs::exists(":memory:"));
}

TEST_F(SqliteTest, FailedTransactionLeavesNothing) {
    auto svc = Open();
    ASSERT_FALSE(svc->CreateTable<PackageInstallationStatus>());
    // The second record repeats the first one's key. The first insert succeeds and must be undone
    // when the second fails.
    std::vector<PackageInstallationStatus> rows = {{.ManifestVersion = "1", .Name = "a"},
                                                   {.ManifestVersion = "1", .Name = "a"},
                                                   {.ManifestVersion = "1", .Name = "c"}};
    Error err = svc->AddAll(rows);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              "failed to perform operation : UNIQUE constraint failed: "
              "package_installation_statuses.manifest_version, "
              "package_installation_statuses.name");
    EXPECT_EQ(svc->Count("package_installation_statuses"), 0);

    // The insert works, but the error returned by the callback makes the whole transaction roll
    // back. That error reaches the caller with a prefix.
    err = svc->Transaction([](Tx& tx) -> Error {
        PackageInstallationStatus p{.ManifestVersion = "1", .Name = "x"};
        if (Error e = tx.Add(p)) return e;
        return exception::New("stop here");
    });
    EXPECT_EQ(err.Text(), "failed to perform operation : stop here");
    EXPECT_EQ(svc->Count("package_installation_statuses"), 0);

    // Using the service itself inside its transaction is refused, not a deadlock.
    err = svc->Transaction([&](Tx&) -> Error { return svc->Delete(rows[0]); });
    EXPECT_TRUE(err.Contains("inside its own transaction")) << err.Text();

    // A callback that returns no error commits, so both rows stay.
    ASSERT_FALSE(svc->Transaction([](Tx& tx) -> Error {
        std::vector<PackageInstallationStatus> two = {{.ManifestVersion = "2", .Name = "a"},
                                                      {.ManifestVersion = "2", .Name = "b"}};
        return tx.AddAll(two);
    }));
    EXPECT_EQ(svc->Count("package_installation_statuses"), 2);
}

TEST_F(SqliteTest, LifecycleAndMissingConnection) {
    auto none = GetService(Config{""});
    // An empty database name is refused by Init, not by GetService.
    EXPECT_EQ(none->Init().Text(), "database connection to config : {DBName:} is not available");

    // Init does not create missing directories, and after the failure the service reports itself
    // as not open.
    auto missingDir = GetService(Config{dir_ + "/no/such/dir/x.db"});
    Error err = missingDir->Init();
    EXPECT_EQ(err.Text(), "failed to initilaize database connection for config : {DBName:" + dir_ +
                              "/no/such/dir/x.db} with error : unable to open database file");
    EXPECT_FALSE(missingDir->IsOpen());

    auto svc = GetService(Config{file_});
    AgentMessage m = Message("p");
    // Before Init, writes and CreateTable return an error, while Count gives 0, First reports
    // success and Close does nothing harmful.
    EXPECT_EQ(svc->Add(m).Text(), "add :: Database connection is not available");
    EXPECT_EQ(
        svc->CreateTable<AgentMessage>().Text(),
        "create Table :: Database connection to config : {DBName:" + file_ + "} is not available");
    EXPECT_EQ(svc->Count("agent_messages"), 0);
    EXPECT_FALSE(svc->First(m));
    EXPECT_FALSE(svc->Close());

    ASSERT_FALSE(svc->Init());
    ASSERT_FALSE(svc->Init());  // re-open: still exactly one connection
    ASSERT_FALSE(svc->CreateTable<AgentMessage>());
    ASSERT_FALSE(svc->Add(m));
    ASSERT_FALSE(svc->Close());
    // Closing twice must be harmless.
    ASSERT_FALSE(svc->Close());
    EXPECT_EQ(Sqlite3(file_, "SELECT count(*) FROM agent_messages;"), "1\n");
}

TEST_F(SqliteTest, ConcurrentWriters) {
    {
        auto setup = Open();
        ASSERT_FALSE(setup->CreateTable<AgentMessage>());
    }
    constexpr int kThreads = 8;
    constexpr int kRows = 50;
    // Every writer must get through: on a loaded machine four connections
    // each committing with a sync can keep one waiting longer than the
    // default busy timeout, which is not what this test is about.
    constexpr std::chrono::seconds kPatient{120};
    auto shared = Open(kPatient);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads start. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go out of scope.
        threads.emplace_back([&, t] {
            // Half of the tasks share one instance, half have their own connection.
            std::unique_ptr<Service> own;
            Service* svc = shared.get();
            if (t % 2 == 1) {
                own = GetService(Config{file_}, kPatient);
                // Problems are counted in an atomic because ASSERT inside the lambda would only
                // leave that thread's function, not the test.
                if (own->Init()) ++failures;
                svc = own.get();
            }
            for (int i = 0; i < kRows; ++i) {
                AgentMessage m = Message("t" + std::to_string(t));
                // Taken for i = 0, 10, 20, 30 and 40, so five times per thread and 40 times in
                // all. Instances shared between threads must keep such a rollback from removing
                // another thread's row.
                if (i % 10 == 0) {
                    // A transaction that must be undone as a whole, beside others' work.
                    Error err = svc->Transaction([&](Tx& tx) -> Error {
                        AgentMessage extra = Message("undone");
                        if (Error e = tx.Add(extra)) return e;
                        return exception::New("undo");
                    });
                    if (!err.Contains("undo")) ++failures;
                }
                if (svc->Add(m)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Expects 8 * 50 = 400. A lost row or a surviving "undone" row would change the count.
    EXPECT_EQ(shared->Count("agent_messages"), kThreads * kRows);
    std::vector<AgentMessage> undone;
    ASSERT_FALSE(shared->GetWhere(0, "path = ?", "undone", undone));
    EXPECT_TRUE(undone.empty());
}

// A child process that holds an exclusive lock on the file until its input closes.
class LockHolder {
  public:
    // Returns before the child has the lock, so call WaitLocked() before relying on it.
    explicit LockHolder(const std::string& file) {
        int in[2], out[2];
        // Close-on-exec matters here as well: if the child kept the write end of its own input,
        // its read would never finish and Release() would hang.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // isolation_level=None stops the Python module from opening transactions of its own.
            // The flush is needed because output to a pipe is buffered, and "locked" would
            // otherwise not arrive while the child waits.
            const char* script =
                "import sqlite3, sys\n"
                "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                "c.execute('BEGIN EXCLUSIVE')\n"
                "print('locked', flush=True)\n"
                "sys.stdin.read()\n"
                "c.execute('ROLLBACK')\n";
            // The first "python3" is the program to look up, the second its argv[0]. After -c and
            // the script, the file path becomes sys.argv[1].
            execlp("python3", "python3", "-c", script, file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // Ends the child even when a failed ASSERT leaves the test early.
    ~LockHolder() { Release(); }

    // Waits (with a deadline) until the child reports that it holds the lock.
    bool WaitLocked() {
        // The message may arrive in pieces, so the pieces are collected and searched as a whole.
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (got.find("locked\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fromChild_, POLLIN, 0};
            // Each poll lasts at most 100 ms, so the deadline is checked again even if the child
            // stays silent.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = read(fromChild_, buf, sizeof buf);
            // End of file means the child ended before reporting the lock, for instance because
            // python3 could not be started.
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.find("locked\n") != std::string::npos;
    }

    void Release() {
        // Makes a second call harmless, such as the destructor's after an explicit Release(), and
        // covers a failed fork too.
        if (pid_ <= 0) return;
        // The child's read sees end of file, and the script then rolls back and exits. Waiting for
        // that exit below ensures that the lock is gone when this returns.
        close(toChild_);
        close(fromChild_);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

TEST_F(SqliteTest, LockedByAnotherProcess) {
    // A short busy timeout keeps the test quick, since each refused call may wait it out in full.
    auto svc = Open(300ms);
    ASSERT_FALSE(svc->CreateTable<AgentMessage>());
    AgentMessage m = Message("x");
    ASSERT_FALSE(svc->Add(m));

    // Started after the first Add, so the table and one row exist before the file is locked.
    LockHolder holder(file_);
    ASSERT_TRUE(holder.WaitLocked());

    auto start = std::chrono::steady_clock::now();
    m = Message("y");
    Error err = svc->Add(m);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.Text(), "database is locked");
    // The bound is a little below the 300 ms timeout to allow for timer inaccuracy.
    EXPECT_GE(waited, 250ms);  // the busy timeout was waited out
    EXPECT_LT(waited, 10s);

    std::vector<AgentMessage> more = {Message("a"), Message("b")};
    err = svc->AddAll(more);
    // The batch already fails when its transaction starts, so the prefix differs from that of a
    // failing insert.
    EXPECT_EQ(err.Text(), "failed to initialize transaction : database is locked");
    std::vector<AgentMessage> rows;
    EXPECT_EQ(svc->Get(0, rows).Text(), "database is locked");
    // Even a transaction that does nothing needs the lock at its start.
    err = svc->Transaction([](Tx&) -> Error { return nullptr; });
    EXPECT_TRUE(err.Contains("database is locked"));
    // The table holds one row; the 0 is Count's answer when the query fails.
    EXPECT_EQ(svc->Count("agent_messages"), 0);

    // A fresh instance opens fine while the file is locked; its first use fails.
    auto other = GetService(Config{file_}, 100ms);
    ASSERT_FALSE(other->Init());
    EXPECT_EQ(other->Delete(AgentMessage{.ID = 1}).Text(), "database is locked");

    holder.Release();
    // The record refused earlier now goes in. Together with "x" that makes two rows, so the
    // refused batch left nothing behind.
    ASSERT_FALSE(svc->Add(m));
    EXPECT_EQ(svc->Count("agent_messages"), 2);
}

}  // namespace
}  // namespace keelkit::sqlite
