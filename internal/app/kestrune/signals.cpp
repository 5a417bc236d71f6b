#include "internal/app/kestrune/signals.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrune::app {
namespace {

// What the signal handler needs, reachable from a handler only through
// globals: the write end of the subscribed queue's pipe and whether its one
// slot is taken. Both are lock-free atomics, safe in a handler.
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_slot_taken{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void onSignal(int number) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0 && !g_slot_taken.exchange(true)) {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

std::string Signal::String() const {
  std::string name = ::strsignal(Number);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

SignalQueue::SignalQueue() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("signal queue: pipe2");
    std::exit(1);
  }
}

SignalQueue::~SignalQueue() {
  Stop();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

errors::Status SignalQueue::Notify(std::initializer_list<int> signals) {
  int expected = -1;
  if (g_write_fd.compare_exchange_strong(expected, pipe_[1])) {
    // The one slot is taken exactly when this queue already holds a signal.
    int queued = 0;
    ::ioctl(pipe_[0], FIONREAD, &queued);
    g_slot_taken.store(queued > 0);
  } else if (expected != pipe_[1]) {
    return std::unexpected(errors::Error("signal queue: another queue is subscribed"));
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : signals) {
    if (::sigaction(number, &action, nullptr) != 0) {
      const int errnum = errno;
      Stop();
      return std::unexpected(errors::Errorf("signal queue: subscribe to {}: {}",
                                            Signal{number}.String(), errors::ErrnoText(errnum)));
    }
    subscribed_.push_back(number);
  }
  return {};
}

void SignalQueue::Stop() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int number : subscribed_) ::sigaction(number, &action, nullptr);
  subscribed_.clear();
  int mine = pipe_[1];
  g_write_fd.compare_exchange_strong(mine, -1);
}

std::optional<Signal> SignalQueue::TryReceive() {
  unsigned char byte = 0;
  if (::read(pipe_[0], &byte, 1) != 1) return std::nullopt;
  g_slot_taken.store(false);
  return Signal{byte};
}

}  // namespace kestrune::app
