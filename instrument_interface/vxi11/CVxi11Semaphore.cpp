/*
 * A counting semaphore on a mutex and a condition variable: Init sets the count and its ceiling,
 * Post adds one and wakes one waiter, and Wait takes one within a time-out in ms. When Wait is
 * given a CVxi11WaitCancel, it waits in slices and asks the cancel between them. Its status tells
 * success, time-out or abort apart.
 */
#include "vxi11/CVxi11Semaphore.h"

#include <chrono>

#include "engine/EngineContract.h"
#include "vxi11/Vxi11Status.h"

// Clamps both values. A maximum below 1 becomes 1, and the count is held within 0..maximum, so
// Init(5, 3) starts at 3 and Init(-2, 3) starts at 0.
void CVxi11Semaphore::Init(std::int32_t initial_count, std::int32_t maximum) {
  std::lock_guard<std::mutex> hold(mutex_);
  maximum_ = maximum < 1 ? 1 : maximum;
  count_ = initial_count < 0 ? 0 : (initial_count > maximum_ ? maximum_ : initial_count);
}

bool CVxi11Semaphore::Wait(std::uint32_t timeout_ms, std::uint32_t* status, CVxi11WaitCancel* cancel) {
  std::unique_lock<std::mutex> hold(mutex_);
  const auto posted = [&] { return count_ > 0; };
  bool taken = false;
  bool cancelled = false;
  if (cancel == nullptr) {
    if (timeout_ms == kVxi11WaitForever) {
      posted_.wait(hold, posted);
      taken = true;
    } else {
      taken = posted_.wait_for(hold, std::chrono::milliseconds(timeout_ms), posted);
    }
  } else {
    // In slices: between two, the operation may have been cancelled (its client went, an abort).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto slice = std::chrono::milliseconds(kVxi11WaitSliceMs);
      if (timeout_ms != kVxi11WaitForever) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          taken = posted();
          break;
        }
        // A remainder shorter than a slice is truncated to whole ms and then given 1 ms more, so
        // the wait is never 0. For example, 2.4 ms left waits 3 ms.
        if (left < slice)
          slice = std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
      }
      if (posted_.wait_for(hold, slice, posted)) {
        taken = true;
        break;
      }
      // Cancelled is asked without this semaphore's mutex held, so a Post can get in meanwhile.
      hold.unlock();
      cancelled = cancel->Cancelled();
      hold.lock();
      if (cancelled) {
        taken = posted();  // a post that came meanwhile still counts
        break;
      }
    }
  }
  // Only a taken post lowers the count.
  if (taken) --count_;
  if (status != nullptr) {
    *status = taken ? kStatusSuccess : (cancelled ? kVxi11StatusAborted : kVxi11StatusTimedOut);
  }
  return taken;
}

void CVxi11Semaphore::Post() {
  std::lock_guard<std::mutex> hold(mutex_);
  // A post with the count already at maximum is passed to EngineContractViolation before the
  // increment.
  if (count_ >= maximum_) EngineContractViolation("CVxi11Semaphore::Post", "a post past the maximum count");
  ++count_;
  posted_.notify_one();
}
