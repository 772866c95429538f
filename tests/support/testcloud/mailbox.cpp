/*
 * Plays the cloud's side of message delivery through handlers registered on a Cloud. Post stores a
 * message, heartbeat replies list it, GET returns its text, and a valid DELETE marks it
 * acknowledged, after which it is neither listed nor returned. Handlers and test calls share one
 * State under its mutex, while the request counts come from the Cloud.
 */
#include "tests/support/testcloud/mailbox.h"

#include <thread>

namespace testcloud {

struct Mailbox::State {
    struct Message {
        std::string text, name, type;
        bool acknowledged = false;
    };
    mutable std::mutex m;  // guards messages, order
    std::map<std::string, Message> messages;
    // Keeps the order of posting, which the map would lose: it sorts "m-10" before "m-2".
    std::vector<std::string> order;
};

namespace {

std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Whitespace is dropped before comparing, so { "statusCode": 7 } passes, but the whole body must
// match and an extra field fails.
bool IsAcknowledgement(std::string body) {
    std::string compact;
    for (char c : body) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
    }
    return compact == R"({"statusCode":7})";
}

}  // namespace

Mailbox::Mailbox(Cloud& cloud, std::string prefix)
    : cloud_(cloud), prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    // The handlers capture this pointer and not the Mailbox, so the state lives as long as they
    // do.
    auto state = state_;
    // The group captures the id: with prefix /agent/v1/ep-1, the path /agent/v1/ep-1/mailbox/m-1
    // gives "m-1" as match 1.
    const std::string messages = "re:" + prefix_ + "/mailbox/([^/]+)";
    cloud_.On("GET", messages).Handle([state](const Request& r) {
        std::lock_guard lock(state->m);
        auto it = state->messages.find(r.Matches.at(1));
        if (it == state->messages.end() || it->second.acknowledged) return Reply(404, "not found");
        return Reply(200, it->second.text).WithContentType("application/json");
    });
    cloud_.On("DELETE", messages).Handle([state](const Request& r) {
        if (!IsAcknowledgement(r.Body)) return Reply(400, "bad acknowledgement");
        std::lock_guard lock(state->m);
        auto it = state->messages.find(r.Matches.at(1));
        // An unknown or already acknowledged id still gets 200, so repeating a DELETE does no
        // harm.
        if (it != state->messages.end()) it->second.acknowledged = true;
        return Reply(200, "");
    });
}

void Mailbox::ServeHeartbeats() {
    auto state = state_;
    cloud_.On("POST", prefix_ + "/heartbeat").Handle([state](const Request&) {
        return Reply(200, NoticesOf(*state)).WithContentType("application/json");
    });
}

void Mailbox::Post(const std::string& id, const std::string& messageJSON, const std::string& name,
                   const std::string& type) {
    std::lock_guard lock(state_->m);
    // Posting an id again keeps its place in the order, replaces its text and clears the
    // acknowledgement, so it is announced once more.
    if (state_->messages.count(id) == 0) state_->order.push_back(id);
    state_->messages[id] = State::Message{messageJSON, name, type, false};
}

std::string Mailbox::Notice(const std::string& id, const std::string& name,
                            const std::string& type) {
    return R"({"messageID":")" + Escaped(id) + R"(","messageURL":")" + Escaped(MessagePath(id)) +
           R"(","name":")" + Escaped(name) + R"(","type":")" + Escaped(type) +
           R"(","timestampUTC":"2026-12-18T06:00:00Z","index":0})";
}

// Takes the lock itself, so a caller must not hold it: std::mutex is not recursive.
std::string Mailbox::NoticesOf(const State& state) {
    std::lock_guard lock(state.m);
    std::string out = "[";
    for (const auto& id : state.order) {
        const auto& msg = state.messages.at(id);
        if (msg.acknowledged) continue;
        // A length above 1 means a notice already follows the bracket; skipped messages therefore
        // leave no stray comma.
        if (out.size() > 1) out += ",";
        out += Notice(id, msg.name, msg.type);
    }
    return out + "]";
}

std::string Mailbox::NoticesBody() const { return NoticesOf(*state_); }

int Mailbox::Fetches(const std::string& id) const {
    return static_cast<int>(cloud_.Count("GET", FullPath(id)));
}

int Mailbox::Acknowledgements(const std::string& id) const {
    return static_cast<int>(cloud_.Count("DELETE", FullPath(id)));
}

bool Mailbox::Acknowledged(const std::string& id) const {
    std::lock_guard lock(state_->m);
    auto it = state_->messages.find(id);
    return it != state_->messages.end() && it->second.acknowledged;
}

bool Mailbox::WaitAcknowledged(const std::string& id, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The state is checked before the time, so a limit of zero still gets one check. The lock is
    // free during the sleep, which lets the DELETE handler in.
    while (!Acknowledged(id)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testcloud
