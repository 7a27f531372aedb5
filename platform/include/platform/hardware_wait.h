// A wait for an event of the board's hardware: the interrupt line, the USB controller's service
// request, a host controller retrying a NAKed transaction. Within a transfer each of these follows
// the last within microseconds, handed on by threads of the board's one processor; between transfers
// they come rarely or never.
//
// One rule: a wait whose previous wait of the same HardwareWait ended within kHardwareLook of its start
// looks for its event first, for at most kHardwareLook, giving the processor to any other thread
// between looks; every other wait parks at once. On one processor a look runs only while no other
// thread of the board has work, so it never holds one up, and the event it sees costs no wake-up of a
// parked thread. An idle board, and a board between transfers, parks at once and spends nothing.
//
// Each HardwareWait belongs to the one thread that waits on it (the interrupt delivery thread, the USB
// service thread, one simulated host).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform {

inline constexpr std::chrono::microseconds kHardwareLook{200};

class HardwareWait {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits until `ready()` (a check that takes what it finds, without blocking) holds or `park()` (the
  // wait proper, which blocks) returns; at most until `until` for the look. Returns true when the look
  // saw the event, false when it parked.
  template <typename Ready, typename Park>
  bool Wait(Ready ready, Park park, Clock::time_point until = Clock::time_point::max()) {
    const Clock::time_point start = Clock::now();
    bool seen = false;
    if (recent_) {
      const Clock::time_point end = std::min(until, start + kHardwareLook);
      while (!(seen = ready()) && Clock::now() < end) std::this_thread::yield();
    }
    if (!seen) park();
    recent_ = Clock::now() - start < kHardwareLook;
    return seen;
  }

 private:
  bool recent_ = false;  // the last wait ended within kHardwareLook
};

}  // namespace platform
