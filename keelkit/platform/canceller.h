// A stop request for work that waits on descriptors (the process runner): a
// flag raised once from any thread and seen by poll on Fd().
//
// Raising it never blocks and cannot be undone; every later wait on the same
// Canceller ends at once. Cancel, Cancelled and Fd may be called from any
// thread. When the pipe cannot be made (descriptors exhausted), Fd() is -1 and
// the flag can never be raised.
#pragma once

namespace keelkit::platform {

class Canceller {
  public:
    Canceller();
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    void Cancel();
    bool Cancelled() const;
    // Readable once cancelled; never read from it.
    int Fd() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
};

}  // namespace keelkit::platform
