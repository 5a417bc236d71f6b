/*
 * Carries process signals from asynchronous handlers to ordinary code through a pipe that holds at
 * most one byte. Notify claims signal numbers in the global tables and installs onSignal; the
 * handler takes the owning queue's slot flag and writes the number as a byte, and TryReceive reads
 * it and frees the slot. Handler and queue meet only in the tables, the flag and the pipe, so the
 * order of updates matters.
 */
#include "internal/app/kestrune/signals.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "lib/pkg/text/text.h"

namespace kestrune::app {
namespace {

// What the signal handler needs, reachable from a handler only through
// globals: for each signal number, the write end of the pipe of the queue
// subscribed to it and that queue's one slot. Lock-free atomics, safe in a
// handler.
constexpr int kMaxSignal = 64;
std::atomic<int> g_write_fd[kMaxSignal + 1];
std::atomic<std::atomic<bool>*> g_slot_taken[kMaxSignal + 1];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<std::atomic<bool>*>::is_always_lock_free);

void onSignal(int number) {
  // A handler can interrupt code between a failed call and its look at errno, so the old value is
  // put back on return.
  const int saved_errno = errno;
  if (number > 0 && number <= kMaxSignal) {
    const int fd = g_write_fd[number].load();
    std::atomic<bool>* slot = g_slot_taken[number].load();
    // exchange tests and takes the slot in one step: the signal that finds false writes its byte,
    // and one that finds true is dropped.
    if (fd >= 0 && slot != nullptr && !slot->exchange(true)) {
      const auto byte = static_cast<unsigned char>(number);
      (void)!::write(fd, &byte, 1);
    }
  }
  errno = saved_errno;
}

}  // namespace

std::string Signal::String() const { return lib::text::SignalName(Number); }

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
  // The one slot is taken exactly when this queue already holds a signal.
  int queued = 0;
  ::ioctl(pipe_[0], FIONREAD, &queued);
  slot_taken_.store(queued > 0);
  const size_t before = subscribed_.size();
  for (const int number : signals) {
    // Only the signals added by this call are undone; earlier subscriptions of the queue stay.
    if (auto subscribed = subscribe(number); !subscribed) {
      unsubscribeFrom(before);
      return subscribed;
    }
  }
  return {};
}

errors::Status SignalQueue::subscribe(int number) {
  if (number <= 0 || number > kMaxSignal) {
    return std::unexpected(errors::Errorf("signal queue: no such signal {}", number));
  }
  std::atomic<bool>* owner = nullptr;
  if (!g_slot_taken[number].compare_exchange_strong(owner, &slot_taken_)) {
    if (owner == &slot_taken_) return {};  // already ours
    return std::unexpected(
        errors::Errorf("signal queue: another queue is subscribed to {}", Signal{number}.String()));
  }
  g_write_fd[number].store(pipe_[1]);
  // Recorded before sigaction, so that Notify's rollback also releases a number whose handler
  // could not be installed.
  subscribed_.push_back(number);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(number, &action, nullptr) != 0) {
    return std::unexpected(errors::Errorf("signal queue: subscribe to {}: {}",
                                          Signal{number}.String(), errors::ErrnoText(errno)));
  }
  return {};
}

void SignalQueue::Stop() { unsubscribeFrom(0); }

void SignalQueue::unsubscribeFrom(size_t first) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default effect returns before the entries are cleared, since until then a new signal still
  // reaches the handler that looks them up.
  for (size_t i = first; i < subscribed_.size(); ++i) {
    const int number = subscribed_[i];
    ::sigaction(number, &action, nullptr);
    g_write_fd[number].store(-1);
    g_slot_taken[number].store(nullptr);
  }
  subscribed_.resize(first);
}

std::optional<Signal> SignalQueue::TryReceive() {
  unsigned char byte = 0;
  if (::read(pipe_[0], &byte, 1) != 1) return std::nullopt;
  // The slot is freed only after the byte has left the pipe, so the pipe does not come to hold
  // two.
  slot_taken_.store(false);
  return Signal{byte};
}

}  // namespace kestrune::app
