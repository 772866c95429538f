// Backlog drain: 1,000 stored messages (~1 KiB each) posted in batch mode
// (AgentBatchSize 5, no wait between posts) through the real message
// service, state machine and transport to the loopback test cloud, which
// accepts every message by its hash. Prints the time, the disk waits
// (fsync/fdatasync calls) per batch and the peak resident memory above what
// the process held before the drain (target: flat, under 16 MB).
//
// Baseline, in the same run: per batch, the same batch body gzip-compressed,
// signed (OpenSSL) and posted by libcurl on one kept-alive connection to the
// same cloud, then its rows deleted from a copy of the store in one durable
// SQLite transaction (sqlite3 C library). Target: time per batch <= 1.5x the
// baseline's, at most 2 disk waits per batch.
//
//   bench_drain [messages]
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/sync_counter.h"
#include "hostwarden/conf/conf.h"
#include "hostwarden/offline/offline.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/db/sqlite/sqlite.h"
#include "keelkit/plugin/protocol/http/http.h"
#include "tests/support/outbound/outbound.h"
#include "tests/support/outboundroad/outboundroad.h"
#include "tests/support/testcloud/testcloud.h"

namespace {

namespace hw = hostwarden;
namespace sq = keelkit::sqlite;
using Clock = std::chrono::steady_clock;

// The second field of statm is the resident size in pages. Dividing the page size first gives KiB
// per page: with 4096-byte pages, 2500 pages are 2500 * 4 = 10000 KiB.
long CurrentKiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Signs with RSA PKCS#1 v1.5 over SHA-256 and returns the signature as one base64 line without a
// break, fit for a header value.
std::string SignBase64(const std::string& data, EVP_PKEY* key) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t len = 0;
    EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key);
    // The key context belongs to md and is freed with it, so it gets no free call of its own.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // With a null output this call only reports the largest signature size. The second call writes
    // the signature and sets len to the real length.
    EVP_DigestSign(md, nullptr, &len, bytes, data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, bytes, data.size());
    EVP_MD_CTX_free(md);
    // Base64 turns every 3 bytes, or part of 3, into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. A 256-byte signature needs 4 * 86 + 1 = 345 bytes; the call returns 344,
    // and the resize below drops the zero.
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                        reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return b64;
}

// Must report every byte as taken, since libcurl treats a smaller count as a write error and fails
// the transfer. Without a callback the replies would go to standard output, among the figures.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The baseline over a copy of the store: every batch posted and deleted.
// Gives the seconds it took.
double Baseline(const std::string& db, const std::string& url, EVP_PKEY* key, int batch) {
    sqlite3* conn = nullptr;
    if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) std::abort();
    // With synchronous=FULL the write-ahead log is synced at each commit, which makes every
    // batch's delete durable and gives the baseline its disk waits.
    sqlite3_exec(conn, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                 nullptr);
    std::vector<std::pair<std::int64_t, std::string>> rows;  // read up front: not timed
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT id, data FROM agent_messages ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        // The blob pointer is valid only until the next step of the statement, so the bytes are
        // copied out here.
        rows.emplace_back(sqlite3_column_int64(st, 0),
                          std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(st, 1))));
    }
    sqlite3_finalize(st);
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(conn, "DELETE FROM agent_messages WHERE id = ?", -1, &del, nullptr);
    // One handle serves all the posts, which is what lets libcurl keep the connection open between
    // them.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);

    auto t0 = Clock::now();
    // The last batch may be short: 12 rows in batches of 5 are sent as rows 0-4, 5-9 and 10-11.
    for (std::size_t at = 0; at < rows.size(); at += static_cast<std::size_t>(batch)) {
        const std::size_t end = std::min(rows.size(), at + static_cast<std::size_t>(batch));
        std::string body;
        for (std::size_t i = at; i < end; ++i) {
            if (i > at) body += hw::offline::kBatchSeparator;
            body += rows[i].second;
        }
        const std::string packed = outboundtest::Gzip(body);
        // The signature covers the compressed bytes, exactly as they are posted, not the plain
        // text.
        const std::string sign = "Halvern-Agent-Payload-Sign: " + SignBase64(packed, key);
        curl_slist* headers = curl_slist_append(nullptr, sign.c_str());
        headers = curl_slist_append(headers, "Content-Type: text/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, packed.data());
        // The size must be given because gzip data can hold zero bytes, where a string length
        // would stop. libcurl does not copy the body, so packed has to live until the transfer is
        // done.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(packed.size()));
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK) std::abort();
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        // Rows are deleted only after the cloud has answered 200 for their batch.
        if (status != 200) std::abort();
        // One transaction around the whole batch means one durable commit instead of one per row.
        sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t i = at; i < end; ++i) {
            sqlite3_bind_int64(del, 1, rows[i].first);
            if (sqlite3_step(del) != SQLITE_DONE) std::abort();
            // A statement that has been stepped must be reset before a new id can be bound to it.
            sqlite3_reset(del);
        }
        if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    curl_easy_cleanup(curl);
    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(del);
    sqlite3_close(conn);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    setenv("VELMORA_TIME_SCALE", "1000000", 1);  // no wait between posts
    // The process id in the name keeps runs at the same time out of each other's stores.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("bench-drain-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string db = dir + "/agent_db.db";

    testcloud::Cloud cloud;
    // The cloud gets the key that matches the installed agent keys and counts the posts whose
    // signature does not fit; the report prints that count.
    cloud.RequireSignature(outboundtest::InstallAgentKeys());
    const std::regex hashRe("Halvern-Offline-Message-Hash: ([0-9]+)");
    cloud.On("POST", "/agent/v1/ep-1/batch").Handle([&](const testcloud::Request& r) {
        std::string body = outboundtest::Gunzip(r.Body);
        std::string json = "{";
        // Each message in the batch carries its hash as a header line, and each hash found becomes
        // one entry in the reply, such as {"1700000000000000000":"ErrNoError"}. A hash left out
        // would not be reported as accepted.
        for (std::sregex_iterator it(body.begin(), body.end(), hashRe), end; it != end; ++it) {
            if (json.size() > 1) json += ",";
            json += "\"" + (*it)[1].str() + "\":\"ErrNoError\"";
        }
        return testcloud::Reply(200, json + "}");
    });
    outboundtest::SetConfig([&](hw::conf::CoreConfig& core, hw::conf::CoreStaticConfig& st) {
        core.AgentServiceURL = cloud.HttpURL() + "/agent/v1";
        core.EndpointID = "ep-1";
        core.OtherFileLocation.OfflineMessageDBName = db;
        // The same batch size is passed to Baseline and assumed in the batch count below, so the
        // three must change together.
        st.AgentBatchSize = 5;
        st.OfflineMessagePostDelayInSeconds = 1;
    });
    outboundroad::Wire();

    // The backlog, written in one go as the store's writer would write each row.
    {
        sq::Service svc(sq::Config{db});
        if (svc.Init() || svc.CreateTable<hw::model::AgentMessage>()) return 1;
        std::vector<hw::model::AgentMessage> rows;
        for (int i = 0; i < n; ++i) {
            std::string body = "{\"report\":" + std::to_string(i) + ",\"pad\":\"";
            body.append(900, static_cast<char>('a' + i % 26));
            body += "\"}";
            // Adding the index to a fixed number gives each message a hash of its own, all digits
            // as the cloud's pattern expects.
            const std::string hash = std::to_string(1700000000000000000LL + i);
            auto m = outboundtest::Message(body, {{"Halvern-Plugin-Persist-Data", "true"},
                                                  {"Halvern-Plugin-Broker-Path", "/agent/version"},
                                                  {"Halvern-Offline-Message-Hash", hash}});
            // The stored data is the whole serialized response, headers included, which is how the
            // hash reaches the batch body. The row holds the same hash in a column.
            keelkit::protocol::StringWriter w;
            if (keelkit::protocol::http::WriteResponse(w, m)) return 1;
            hw::model::AgentMessage row;
            row.Data = sq::Blob(w.Take());
            row.Priority = 1;
            row.UnixNanoTimeHash = hash;
            rows.push_back(std::move(row));
        }
        if (svc.AddAll(rows)) return 1;
        if (svc.Close()) return 1;
    }

    // The baseline first, on a copy of the backlog (the log folded in).
    const std::string copy = dir + "/baseline.db";
    {
        sq::Service svc(sq::Config{db, sq::Journal::WriteAhead});
        if (svc.Init() || svc.Exec("VACUUM INTO ?", copy) || svc.Close()) return 1;
    }
    auto key =
        hw::model::AgentCryptoMgr.Get()->PrivateKeyInstance(hw::model::AgentKey.Get().PrivateKey);
    if (key.err) return 1;
    // The counter runs on through the process, so each side takes the difference between a reading
    // before and one after its run.
    const std::uint64_t baseSyncs0 = benchsupport::DiskSyncs();
    const double baseSeconds =
        Baseline(copy, cloud.HttpURL() + "/agent/v1/ep-1/batch", key.value.pkey.get(), 5);
    const std::uint64_t baseSyncs = benchsupport::DiskSyncs() - baseSyncs0;
    // The baseline posts to the same path as the drain, so its posts are noted here and subtracted
    // from the total later.
    const std::size_t basePosts = cloud.Count("POST", "/agent/v1/ep-1/batch");

    hw::offline::Cleaner cleaner(outboundroad::Service(), db);
    // The resident size is sampled during the drain (the process's own
    // high-water mark already holds the backlog built above).
    const long startKiB = CurrentKiB();
    std::atomic<bool> draining{true};
    std::atomic<long> highest{startKiB};
    // While the drain runs, only this thread writes the highest value, so a separate load and
    // store lose no update. A peak shorter than the 5 ms between samples can be missed.
    std::thread sampler([&] {
        while (draining.load()) {
            highest.store(std::max(highest.load(), CurrentKiB()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::uint64_t syncs0 = benchsupport::DiskSyncs();
    auto t0 = Clock::now();
    keelkit::Error err = cleaner.Clean({0, ""}, "bench");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t syncs = benchsupport::DiskSyncs() - syncs0;
    // The flag must be cleared before the join, or the sampler would never leave its loop.
    draining.store(false);
    sampler.join();
    const long endKiB = CurrentKiB();

    // Opens the store again to count what is left, so the result rests on the file and not only on
    // the error Clean returned.
    sq::Service check(sq::Config{db});
    if (check.Init()) return 1;
    const auto left = check.Count("agent_messages");
    std::printf("backlog drain, %d messages of ~1 KiB in batches of 5 to the loopback cloud\n", n);
    const std::size_t posts = cloud.Count("POST", "/agent/v1/ep-1/batch") - basePosts;
    // Integer division rounded up: 1000 messages give 1004 / 5 = 200 batches, 1001 give 201.
    const double batches = (n + 4) / 5;
    std::printf("  result                 : %s, %lld rows left, %zu posts, %zu bad signatures\n",
                err ? err.Text().c_str() : "ok", static_cast<long long>(left), posts,
                cloud.BadSignatures());
    std::printf("  time                   : %.3f s (%.0f messages/s, %.2f ms per batch)\n", seconds,
                n / seconds, 1000 * seconds / batches);
    std::printf("  disk waits             : %llu (%.2f per batch, target <= 2)\n",
                static_cast<unsigned long long>(syncs), syncs / batches);
    std::printf(
        "  baseline               : %.3f s (%.2f ms per batch, %.2f disk waits per batch)\n",
        baseSeconds, 1000 * baseSeconds / batches, baseSyncs / batches);
    // Both sides handle the same number of batches, so the ratio of total times is also the ratio
    // per batch.
    std::printf("  ratio per batch        : %.2f (target <= 1.5)\n", seconds / baseSeconds);
    std::printf("  resident before / after: %ld KiB / %ld KiB\n", startKiB, endKiB);
    std::printf("  peak above start       : %ld KiB (target: flat, under 16 MB)\n",
                highest.load() - startKiB);
    outboundroad::Unwire();
    std::filesystem::remove_all(dir);
    // Fails on an error or on rows left over. The printed targets do not affect the exit status.
    return err || left != 0 ? 1 : 0;
}
