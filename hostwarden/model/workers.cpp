#include "hostwarden/model/workers.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace hostwarden::model {

namespace {
Workers::Settings Checked(Workers::Settings s) {
    s.max = std::max<std::size_t>(s.max, 1);
    return s;
}
}  // namespace

Workers::Workers(Settings settings)
    : settings_(Checked(std::move(settings))), numbers_(settings_.max, false) {}

Workers::~Workers() { Stop(); }

bool Workers::Submit(Job job) {
    std::vector<std::unique_ptr<Loop>> ended;  // joined after the lock is let go
    std::unique_lock lock(m_);
    ended = TakeEnded();
    room_.wait(lock, [&] { return stopped_ || Room(); });
    if (stopped_) return false;
    Queue(std::move(job));
    return true;
}

bool Workers::TrySubmit(Job job) {
    std::vector<std::unique_ptr<Loop>> ended;
    std::lock_guard lock(m_);
    ended = TakeEnded();
    if (stopped_ || !Room()) return false;
    Queue(std::move(job));
    return true;
}

// A worker that waits, one that may still be started, or a place in the
// queue, for every job already queued and one more.
bool Workers::Room() const {
    return jobs_.size() < idle_ + (settings_.max - live_) + settings_.queue;
}

void Workers::Queue(Job job) {
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && live_ < settings_.max) StartWorker();
    work_.notify_one();
}

void Workers::StartWorker() {
    auto free = std::find(numbers_.begin(), numbers_.end(), false);
    if (free == numbers_.end()) return;  // cannot be: live_ < max
    Worker& w = workers_.emplace_back();
    w.number = static_cast<int>(free - numbers_.begin()) + 1;
    w.loop = std::make_unique<Loop>(settings_.name, [this, &w](Loop&) { Work(w); });
    *free = true;
    ++live_;
    ++idle_;  // it takes a job as soon as it runs
    try {
        w.loop->Start();
    } catch (const std::system_error&) {
        // No thread to be had now: the job waits for a worker that finishes,
        // or for the next Submit to try again.
        *free = false;
        --live_;
        --idle_;
        workers_.pop_back();
    }
}

std::vector<std::unique_ptr<Loop>> Workers::TakeEnded() {
    std::vector<std::unique_ptr<Loop>> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            ended.push_back(std::move(it->loop));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void Workers::Work(Worker& self) {
    const int number = self.number;
    if (settings_.onStart) settings_.onStart(number);
    std::unique_lock lock(m_);
    // Counts this worker out, m_ held: from here on `self` may be joined and
    // erased, so nothing touches it after.
    auto leave = [&](bool wasIdle) {
        if (wasIdle) --idle_;
        --live_;
        numbers_[static_cast<std::size_t>(number) - 1] = false;
        self.done = true;
        room_.notify_all();
    };
    for (;;) {
        const bool ready =
            work_.wait_for(lock, settings_.idle, [&] { return stopped_ || !jobs_.empty(); });
        if (stopped_ || !ready) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
        room_.notify_all();
        lock.unlock();
        try {
            job();
        } catch (...) {
            lock.lock();
            leave(false);
            lock.unlock();
            if (settings_.onEnd) settings_.onEnd(number);
            throw;
        }
        lock.lock();
        ++idle_;
        room_.notify_all();  // a Submit waiting for room finds this worker
    }
    leave(true);
    lock.unlock();
    if (settings_.onEnd) settings_.onEnd(number);
}

void Workers::Stop() {
    std::list<Worker> all;
    {
        std::lock_guard lock(m_);
        stopped_ = true;
        jobs_.clear();
        all.splice(all.end(), workers_);  // the elements stay where they are
        work_.notify_all();
        room_.notify_all();
    }
    for (auto& w : all) {
        if (w.loop) w.loop->Stop();
    }
}

std::size_t Workers::Live() const {
    std::lock_guard lock(m_);
    return live_;
}

}  // namespace hostwarden::model
