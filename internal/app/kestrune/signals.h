// A queue of process signals with room for one, fed by signal handlers.
#pragma once

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/errors/errors.h"

namespace kestrune::app {

// A process signal, named by lib::text::SignalName ("interrupt" for SIGINT,
// "terminated" for SIGTERM).
struct Signal {
  int Number = 0;
  std::string String() const;
};

// Signals subscribed with Notify land here; a signal that finds the queue
// full is dropped. Handlers only write to a pipe, so delivery is
// async-signal-safe. A signal may be subscribed by at most one queue at a
// time; several queues may hold different signals.
class SignalQueue {
 public:
  // An empty queue, subscribed to nothing. Ends the process if the system
  // cannot give it a pipe.
  SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;
  // Cancels the subscription.
  ~SignalQueue();

  // Delivers `signals` to this queue from now on instead of their default
  // effect. Fails, subscribing none of them, when another queue is
  // subscribed to one of them or the system refuses.
  errors::Status Notify(std::initializer_list<int> signals);

  // Cancels the subscription: the signals regain their default effect.
  // Signals already queued stay queued. Safe to call more than once.
  void Stop();

  // A descriptor that is readable while a signal is queued.
  int fd() const { return pipe_[0]; }

  // Takes the queued signal, if any, without waiting.
  std::optional<Signal> TryReceive();

 private:
  // Delivers `number` to this queue; fails when another queue holds it or
  // the system refuses.
  errors::Status subscribe(int number);
  // Gives the signals subscribed_[first...] back their default effect.
  void unsubscribeFrom(size_t first);

  int pipe_[2] = {-1, -1};
  std::atomic<bool> slot_taken_{false};
  std::vector<int> subscribed_;
};

}  // namespace kestrune::app
