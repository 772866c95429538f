// A pool of workers started on demand, for work that comes now and then and
// sometimes in bursts: no thread waits while there is nothing to do, and a
// burst runs on up to `max` threads at once.
//
//   model::Workers senders({"ScheduleSendMessage", 5, 0, Scaled(60s)});
//   senders.Submit([reply] { Send(reply); });   // an idle worker, a new one, or a wait
//   ...
//   senders.Stop();                               // running jobs finish; workers joined
//
// Submitting. A job goes to a worker that waits for one; when none waits and
// fewer than `max` live, a new worker (a model::Loop named `name`) is started
// for it. Otherwise it waits in the queue, which holds up to `queue` jobs;
// when that is full too, Submit waits for room. Jobs start in the order
// submitted.
//
// Ending. A worker that waited `idle` for a job ends (its thread goes). A job
// that throws ends its worker the way a loop's body ends by a crash (the
// loop's crash handler sees it); the pool goes on and starts a new worker
// when one is needed. `Stop` refuses new jobs (a waiting Submit returns false
// too), drops the queued ones, lets the running ones finish and joins every
// worker; it is idempotent and the destructor calls it. Not from a job.
//
// Threads: Submit, Live and Stop may be called from any thread. `onStart` and
// `onEnd` run on the worker's own thread, as it starts and as it ends (also
// after a crash), with the worker's number: the lowest of 1..max that no
// live worker has.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostwarden/model/loop.h"

namespace hostwarden::model {

class Workers {
  public:
    using Job = std::function<void()>;

    struct Settings {
        std::string name;                         // every worker's loop (thread) name
        std::size_t max = 1;                      // most workers at once (at least 1)
        std::size_t queue = 0;                    // jobs that may wait for a worker
        std::chrono::milliseconds idle{60'000};   // a worker without a job this long ends
        std::function<void(int number)> onStart;  // optional
        std::function<void(int number)> onEnd;    // optional
    };

    explicit Workers(Settings settings);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Hands the job on (see above), waiting for room when the workers are
    // all busy and the queue is full. False once the pool is stopped (the
    // job does not run).
    bool Submit(Job job);
    // Submit without the wait: false (the job does not run) when the pool
    // is stopped or has no room now.
    bool TrySubmit(Job job);
    // Refuses new jobs, drops queued ones, waits for running ones and joins
    // every worker.
    void Stop();
    // Workers alive now (busy or waiting for a job).
    std::size_t Live() const;

  private:
    struct Worker {
        std::unique_ptr<Loop> loop;
        int number = 0;
        bool done = false;  // its body is leaving: join it, never hand it a job
    };
    void Work(Worker& self);
    // Room for one more job; m_ held.
    bool Room() const;
    // Queues the job and starts a worker for it when none waits; m_ held.
    void Queue(Job job);
    // Starts one more worker; m_ held.
    void StartWorker();
    // Takes out the workers that have ended, to be joined without m_.
    std::vector<std::unique_ptr<Loop>> TakeEnded();

    const Settings settings_;

    mutable std::mutex m_;          // guards the fields below
    std::condition_variable work_;  // a job was queued, or the pool stops
    std::condition_variable room_;  // a job was taken, or the pool stops
    std::deque<Job> jobs_;
    std::list<Worker> workers_;  // list: a worker keeps its place while others come and go
    std::vector<bool> numbers_;  // numbers in use, index number - 1
    std::size_t live_ = 0;       // workers not leaving
    std::size_t idle_ = 0;       // of those, waiting for a job (or just started)
    bool stopped_ = false;
};

}  // namespace hostwarden::model
