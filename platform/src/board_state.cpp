/*
 * Keeps the board's run state and two optional callbacks in one process-wide record guarded by its
 * mutex. Each notifier copies its callback under the lock and calls it only after releasing it, so
 * a listener may call back into these functions without deadlocking. Announcing a listening
 * service passes its name, address and port to whichever listener is set at that moment, or to
 * nothing.
 */
#include "platform/board_state.h"

#include <mutex>

namespace platform::board {
namespace {

struct State {
  std::mutex lock;
  RunState state = RunState::kBooting;
  std::function<void(RunState)> listener;
  std::function<void(const std::string&, std::uint32_t, std::uint16_t)> listening;
};

State& TheState() {
  // Allocated once and never freed, so calls made during static destruction still find the record.
  static State* s = new State;
  return *s;
}

}  // namespace

void SetRunState(RunState state) {
  std::function<void(RunState)> listener;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    // Repeating the current state notifies nobody: setting kReady twice calls the listener once.
    if (s.state == state) return;
    s.state = state;
    // Copied so the listener at the next step runs outside the lock.
    listener = s.listener;
  }
  if (listener) listener(state);
}

RunState GetRunState() {
  State& s = TheState();
  std::lock_guard<std::mutex> g(s.lock);
  return s.state;
}

const char* RunStateName(RunState state) {
  switch (state) {
    case RunState::kBooting: return "booting";
    case RunState::kReady: return "ready";
    case RunState::kShuttingDown: return "shutting down";
  }
  // Reached for a value outside the three named states.
  return "unknown";
}

void SetRunStateListener(std::function<void(RunState)> listener) {
  State& s = TheState();
  std::lock_guard<std::mutex> g(s.lock);
  s.listener = std::move(listener);
}

void AnnounceListening(const std::string& service, std::uint32_t address, std::uint16_t port) {
  std::function<void(const std::string&, std::uint32_t, std::uint16_t)> listener;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.lock);
    listener = s.listening;
  }
  if (listener) listener(service, address, port);
}

void SetListeningListener(
    std::function<void(const std::string& service, std::uint32_t address, std::uint16_t port)> listener) {
  State& s = TheState();
  std::lock_guard<std::mutex> g(s.lock);
  s.listening = std::move(listener);
}

}  // namespace platform::board
