// A small typed channel between tasks.
//
//   Channel<int> unbuffered(0);   // rendezvous: Send waits until a receiver takes the value
//   Channel<int> queue(100);      // bounded: Send waits while 100 values wait
//   queue.TrySend(7);             // offer: never waits; false when it cannot be taken now
//   auto v = queue.Receive();     // waits; nullopt once closed and drained
//
// Values are received in the order they were sent. After Close, Send and
// TrySend refuse, values already buffered can still be received, and a sender
// still waiting on a rendezvous gets false (its value is withdrawn).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace hostwarden::model {

template <class T>
class Channel {
  public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::size_t Capacity() const { return capacity_; }

    // Values waiting to be received (for a rendezvous: senders waiting).
    std::size_t Len() const {
        std::lock_guard<std::mutex> lock(m_);
        return items_.size();
    }

    // Sends, waiting for room (buffered) or for a receiver to take the value
    // (rendezvous). False when the channel is closed.
    bool Send(T value) {
        std::unique_lock<std::mutex> lock(m_);
        if (capacity_ == 0) {
            if (closed_) return false;
            const std::uint64_t ticket = ++sent_;
            items_.push_back(std::move(value));
            receivable_.notify_one();
            sendable_.wait(lock, [&] { return taken_ >= ticket || closed_; });
            return taken_ >= ticket;
        }
        sendable_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        receivable_.notify_one();
        return true;
    }

    // Offers the value without waiting: buffered, it is queued when there is
    // room; rendezvous, it is handed over only when a receiver is waiting for
    // it. False (value dropped) otherwise, and when closed.
    bool TrySend(T value) {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return false;
        if (capacity_ == 0) {
            if (waitingReceivers_ <= items_.size()) return false;
            ++sent_;
        } else if (items_.size() >= capacity_) {
            return false;
        }
        items_.push_back(std::move(value));
        receivable_.notify_one();
        return true;
    }

    // Waits for a value; nullopt once the channel is closed and empty.
    std::optional<T> Receive() {
        std::unique_lock<std::mutex> lock(m_);
        ++waitingReceivers_;
        receivable_.wait(lock, [&] { return !items_.empty() || closed_; });
        --waitingReceivers_;
        return TakeLocked();
    }

    // Waits at most `timeout` for a value.
    std::optional<T> ReceiveFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_);
        ++waitingReceivers_;
        receivable_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
        --waitingReceivers_;
        return TakeLocked();
    }

    // A waiting value, without waiting.
    std::optional<T> TryReceive() {
        std::lock_guard<std::mutex> lock(m_);
        return TakeLocked();
    }

    void Close() {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return;
        closed_ = true;
        if (capacity_ == 0) items_.clear();  // withdrawn: their senders get false
        receivable_.notify_all();
        sendable_.notify_all();
    }

    bool Closed() const {
        std::lock_guard<std::mutex> lock(m_);
        return closed_;
    }

  private:
    std::optional<T> TakeLocked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        ++taken_;
        sendable_.notify_all();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable receivable_;
    std::condition_variable sendable_;
    std::deque<T> items_;
    std::size_t waitingReceivers_ = 0;
    std::uint64_t sent_ = 0;   // rendezvous tickets handed out
    std::uint64_t taken_ = 0;  // values received
    bool closed_ = false;
};

}  // namespace hostwarden::model
