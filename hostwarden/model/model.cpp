/*
 * Defines the agent's shared state and the small operations on it: removal texts, table schemas,
 * HTTP status sets, transaction ids, process-wide values and channels. The schemas are built on
 * first use, while the other objects exist for the whole process. The health channel is the
 * exception among the channels: it is absent until `MakeHealthChannel` publishes it, and
 * `OfferHealth` drops records until then.
 */
#include "hostwarden/model/model.h"

#include "keelkit/uuid/uuid.h"

namespace hostwarden::model {

const std::map<RemoveAgentSource, std::string> RemoveAgentSourceMap{
    {RemoveAgentSourceMailbox, "Mailbox"},
    {RemoveAgentSourceInstaller, "Installer"},
    {RemoveAgentSourceInstallerReadConfigFailed, "Installer: readConfigFailed"},
    {RemoveAgentSourceInstallerBlankEndpointID, "Installer: blankEndpointID"},
    {RemoveAgentSourceRegistrationFailure, "Registration Failure"},
    {RemoveAgentSourceHeartbeatResponse, "HeartbeatResponse"},
};

// Uses find because a const map has no inserting lookup; a number cast to the enum without an
// entry, such as 6, gives "".
std::string RemoveAgentSourceText(RemoveAgentSource source) {
    auto it = RemoveAgentSourceMap.find(source);
    return it == RemoveAgentSourceMap.end() ? std::string() : it->second;
}

// The static is initialised once, even when several threads make the first call together; later
// calls return the same table.
const keelkit::sqlite::Table<AgentMessage>& AgentMessage::Schema() {
    namespace sq = keelkit::sqlite;
    // Never destroyed: a task still running while the process exits may
    // still read its table.
    static const auto& table = *new sq::Table<AgentMessage>(
        sq::Table<AgentMessage>("AgentMessage")
            .Column("ID", &AgentMessage::ID, sq::Options().PrimaryKey().AutoIncrement())
            .Column("Data", &AgentMessage::Data)
            .Column("Path", &AgentMessage::Path)
            .Column("CreatedOn", &AgentMessage::CreatedOn)
            .Column("Priority", &AgentMessage::Priority)
            .Column("UnixNanoTimeHash", &AgentMessage::UnixNanoTimeHash));
    return table;
}

const keelkit::sqlite::Table<MailboxMessage>& MailboxMessage::Schema() {
    namespace sq = keelkit::sqlite;
    // Never destroyed: a task still running while the process exits may
    // still read its table.
    static const auto& table = *new sq::Table<MailboxMessage>(
        sq::Table<MailboxMessage>("MailboxMessage")
            .Column("MessageID", &MailboxMessage::MessageID, sq::Options().PrimaryKey())
            .Column("URL", &MailboxMessage::URL)
            .Column("TimeStampUTC", &MailboxMessage::TimeStampUTC)
            .Column("IsProcessed", &MailboxMessage::IsProcessed)
            .Column("Status", &MailboxMessage::Status));
    return table;
}

const StatusSet SuccessStatuses{200, 201, 202, 203, 204, 205, 206, 207, 208, 226};
const StatusSet ServerErrors{500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
const StatusSet ClientErrors{400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413,
                             414, 415, 416, 417, 418, 422, 423, 424, 426, 428, 429, 431, 451};
// The sets overlap: 502 and 504 are server errors too, and 410 and 412 below are also client
// errors. The treatment of a reply therefore depends on which set the caller asks.
const StatusSet OfflineStatuses{502, 504};
const StatusSet HeartbeatSuccessStatuses{200, 410, 412};

// Done comes here with -1. The count is held at zero, so a surplus Done is lost rather than kept
// as a debt: at 0 it gives -1, which is reset to 0, and a later Add(1) still counts 1. Call Add
// before the work starts.
void WaitGroup::Add(int n) {
    std::lock_guard<std::mutex> lock(m_);
    count_ += n;
    if (count_ <= 0) {
        count_ = 0;
        zero_.notify_all();
    }
}

// The condition is tested before sleeping, so a count that is already zero returns at once, and a
// wake-up without cause goes back to waiting.
void WaitGroup::Wait() {
    std::unique_lock<std::mutex> lock(m_);
    zero_.wait(lock, [&] { return count_ == 0; });
}

keelkit::Result<std::string> NewRandomTransactionID() {
    auto id = keelkit::uuid::NewRandomUUID();
    if (id.err) return {std::string(), id.err};
    return {id.value.String(), nullptr};
}

// A `std::function` has no lock of its own, so replace it only while no other thread can be
// calling it.
std::function<keelkit::Result<std::string>()> NewTransactionID = NewRandomTransactionID;

SharedValue<std::string> MainTransactionID{"MAIN"};
SharedValue<std::string> LegacyRegID{"NotExist"};
SharedValue<std::string> ProductType{"Velmora"};
SharedValue<std::string> ProductVersion;
SharedValue<std::string> HostwardenVersion;
SharedValue<std::shared_ptr<keelkit::cryptomgr::CryptoMgr>> AgentCryptoMgr;
SharedValue<AgentKeys> AgentKey;
std::atomic<bool> IsLRPRunning{false};
WaitGroup AgentServiceWaitGroup;

Channel<CleanerSettings> ClearOffline{1};
Channel<RefreshKeys> UpdateKeysAndReregister{100};
SharedValue<std::shared_ptr<Channel<HealthRecord>>> HealthChannel;

// An older channel is replaced but not closed here; whoever still holds its pointer goes on using
// that one.
std::shared_ptr<Channel<HealthRecord>> MakeHealthChannel() {
    auto ch = std::make_shared<Channel<HealthRecord>>(kHealthChannelCapacity);
    HealthChannel.Set(ch);
    return ch;
}

// The copied pointer keeps the channel alive during the offer, even if `MakeHealthChannel`
// replaces it meanwhile.
bool OfferHealth(const HealthRecord& record) {
    auto ch = HealthChannel.Get();
    return ch && ch->TrySend(record);
}

}  // namespace hostwarden::model
