/*
 * Pins the names that the naming functions give for known records and fields. Each test runs a
 * table of input and expected output through one function, ToColumnName or ToTableName; Pluralize
 * is covered through the latter. Since stored tables depend on these strings, a changed
 * expectation means a changed schema.
 */
#include "keelkit/db/sqlite/naming.h"

#include <gtest/gtest.h>

namespace keelkit::sqlite {
namespace {

// One row of a test table: the name passed in and the exact text expected back.
struct NameCase {
    const char* in;
    const char* out;
};

TEST(NamingTest, ColumnNamesOfStoredRecords) {
    // Besides the stored columns, the last group holds edge cases: a run of capitals before a
    // word, a plural initialism, digits, a name already in snake case, a single letter and an
    // empty name.
    const NameCase cases[] = {
        // offline messages
        {"ID", "id"},
        {"Data", "data"},
        {"CreatedOn", "created_on"},
        {"UnixNanoTimeHash", "unix_nano_time_hash"},
        // package status tables
        {"Version", "version"},
        {"SubErrorCode", "sub_error_code"},
        {"MessageID", "message_id"},
        {"AgentTimestampUTC", "agent_timestamp_utc"},
        {"TransactionID", "transaction_id"},
        {"ManifestTypeVersion", "manifest_type_version"},
        {"SkipRestart", "skip_restart"},
        {"TimestampUTC", "timestamp_utc"},
        {"SourceURL", "source_url"},
        {"AvailableURLs", "available_urls"},
        {"DownloadRetryCount", "download_retry_count"},
        {"ApplicationName", "application_name"},
        {"InProgress", "in_progress"},
        {"ProfileID", "profile_id"},
        {"CreateTimestampUTC", "create_timestamp_utc"},
        // mailbox
        {"URL", "url"},
        {"TimeStampUTC", "time_stamp_utc"},
        {"IsProcessed", "is_processed"},
        // others
        {"EndpointID", "endpoint_id"},
        {"DcTimestampUTC", "dc_timestamp_utc"},
        {"HTTPServer", "http_server"},
        {"IPAddress", "ip_address"},
        {"UserIDs", "user_ids"},
        {"Sha256Sum", "sha256_sum"},
        {"already_snake", "already_snake"},
        {"X", "x"},
        {"", ""},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // input shows which row failed.
    for (const auto& c : cases) EXPECT_EQ(ToColumnName(c.in), c.out) << c.in;
}

TEST(NamingTest, TableNamesArePluralSnakeCase) {
    // Pairs such as "Category" and "Gateway", or "Index" and "Box", hold the order of the plural
    // rules in place, since a general rule would give a wrong form for the first of each.
    const NameCase cases[] = {
        {"AgentMessage", "agent_messages"},
        {"MailboxMessage", "mailbox_messages"},
        {"InstallationStatus", "installation_statuses"},
        {"PackageInstallationStatus", "package_installation_statuses"},
        {"InstallationManagerStatus", "installation_manager_statuses"},
        {"InstalledProfiles", "installed_profiles"},
        {"ProfileInstallationStatuses", "profile_installation_statuses"},
        {"Gateway", "gateways"},
        {"Category", "categories"},
        {"Key", "keys"},
        {"Box", "boxes"},
        {"Branch", "branches"},
        {"Address", "addresses"},
        {"Person", "people"},
        {"Analysis", "analyses"},
        {"Wolf", "wolves"},
        {"Knife", "knives"},
        {"Datum", "data"},
        {"Information", "information"},
        {"Index", "indices"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToTableName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace keelkit::sqlite
