#pragma once
// Keeps SIGPIPE from ending the process while this thread writes into a pipe whose reader may be
// gone (a child's standard input, a named pipe): the signal is blocked for the guard's lifetime
// and one the write raised is taken back afterwards, so the write just fails with EPIPE. For
// base's own use; any thread.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace corvaneld::base {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace corvaneld::base
