// Waiting briefly before parking.
//
// Waking a parked thread costs tens of microseconds on a host whose idle processors sleep, while the
// event a thread waits for often follows within microseconds (a mutex held for a few steps, the next
// packet of a transfer, the reply another thread is about to post, a client's next call). So threads
// look for their event first:
// - AdaptiveLock takes a std::mutex with a short run of tries (kAdaptiveTries, a processor pause
//   between them: a few microseconds) before it parks as std::mutex::lock does. The mutex stays a
//   std::mutex, so std::condition_variable waits on it as before.
// - LookBriefly watches a condition for a bounded time, giving the processor away between looks, and
//   tells whether it came; the caller then parks as usual when it did not.
// - BriefCondition is a std::condition_variable (predicate waits only) whose waiter first looks for a
//   notification with the mutex given up, then parks as before.
//
// Looking pays only while processors are idle. When the processors are shared (other programs keep
// them busy, or more threads look than there are processors), a look would hold up the thread that
// has the work, and a parked thread is woken soon anyway. Two rules keep looks out of the way:
// - a look that finds its processor taken for kSharedProcessorGap or longer (its yield let another
//   program run that long) stops every look of the process for kSharedProcessorPause;
// - a thread whose waits have been served by looks for kLongestLookingRun without parking parks at
//   its next wait, so that threads queued behind it on its processor get their turn.
//
// Used by the platform layer, the hardware models and the firmware's hand-offs between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

// How long a hand-off between threads looks for its event before it parks.
inline constexpr std::chrono::microseconds kBriefLook{100};

inline constexpr int kAdaptiveTries = 200;
inline constexpr std::chrono::microseconds kSharedProcessorGap{1000};
inline constexpr std::chrono::milliseconds kSharedProcessorPause{1000};
inline constexpr std::chrono::microseconds kLongestLookingRun{3000};

// One processor pause: lets a hyper-thread sibling run and eases the bus while looking.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

inline void AdaptiveLock(std::mutex& m) {
  for (int i = 0; i < kAdaptiveTries; ++i) {
    if (m.try_lock()) return;
    CpuRelax();
  }
  m.lock();
}

// std::lock_guard with AdaptiveLock.
class AdaptiveGuard {
 public:
  explicit AdaptiveGuard(std::mutex& m) : m_(m) { AdaptiveLock(m_); }
  ~AdaptiveGuard() { m_.unlock(); }
  AdaptiveGuard(const AdaptiveGuard&) = delete;
  AdaptiveGuard& operator=(const AdaptiveGuard&) = delete;

 private:
  std::mutex& m_;
};

// A std::unique_lock that owns `m`, taken with AdaptiveLock (for condition variable waits).
inline std::unique_lock<std::mutex> AdaptiveUniqueLock(std::mutex& m) {
  AdaptiveLock(m);
  return std::unique_lock<std::mutex>(m, std::adopt_lock);
}

// Takes the mutex of `lock` (which does not own it now) again with AdaptiveLock.
inline void AdaptiveRelock(std::unique_lock<std::mutex>& lock) {
  std::mutex* m = lock.release();
  AdaptiveLock(*m);
  lock = std::unique_lock<std::mutex>(*m, std::adopt_lock);
}

namespace brief_wait {
using Clock = std::chrono::steady_clock;
// Whether the calling thread may look now (see the two rules above).
bool MayLook(Clock::time_point now);
// Whether looks are stopped at `now` because a look found its processor taken.
bool ProcessorsShared(Clock::time_point now);
// A look ended; `found` when its event came while it looked.
void LookEnded(Clock::time_point now, bool found);
// A look found its processor taken by others: looks stop for kSharedProcessorPause.
void ProcessorShared(Clock::time_point now);
}  // namespace brief_wait

// Looks for `ready()` for at most `span`, yielding between looks; true as soon as it holds.
template <typename Ready>
bool LookBriefly(Ready ready, std::chrono::microseconds span) {
  using brief_wait::Clock;
  if (ready()) return true;
  Clock::time_point last = Clock::now();
  const Clock::time_point until = last + span;
  if (last >= until || !brief_wait::MayLook(last)) return false;
  for (;;) {
    std::this_thread::yield();
    if (ready()) {
      brief_wait::LookEnded(last, true);
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now - last >= kSharedProcessorGap) brief_wait::ProcessorShared(now);
    if (now - last >= kSharedProcessorGap || now >= until) {
      brief_wait::LookEnded(now, false);
      return false;
    }
    last = now;
  }
}

// With `lock` held and `ready()` false: gives the mutex up and watches `notifications` (a count that
// every notification raises) until `until`, yielding between looks; each notification is checked under
// the mutex. Returns with `lock` held: true when `ready()` holds, false at `until`, when no
// notification came, or when `stop()` holds after one.
template <typename Ready, typename Stop>
bool LookForNotification(std::unique_lock<std::mutex>& lock, const std::atomic<std::uint64_t>& notifications,
                         std::chrono::steady_clock::time_point until, Ready ready, Stop stop) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t seen = notifications.load(std::memory_order_acquire);
  for (;;) {
    lock.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    const bool notified = LookBriefly([&] { return notifications.load(std::memory_order_acquire) != seen; }, left);
    AdaptiveRelock(lock);
    if (ready()) return true;
    if (!notified || stop() || Clock::now() >= until) return false;
    seen = notifications.load(std::memory_order_acquire);
  }
}

// A condition variable whose waiters look for a notification for `look` before they park. Waits take
// a predicate and a lock of the mutex that guards what it reads, as std::condition_variable's do.
class BriefCondition {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BriefCondition(std::chrono::microseconds look = kBriefLook) : look_(look) {}
  BriefCondition(const BriefCondition&) = delete;
  BriefCondition& operator=(const BriefCondition&) = delete;

  void notify_one() {
    generation_.fetch_add(1, std::memory_order_release);
    cv_.notify_one();
  }
  void notify_all() {
    generation_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }

  template <typename Predicate>
  void wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
    if (ready() || Look(lock, ready, Clock::time_point::max())) return;
    cv_.wait(lock, ready);
  }
  template <typename Duration, typename Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) {
    if (ready() || Look(lock, ready, deadline)) return true;
    return cv_.wait_until(lock, deadline, ready);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::unique_lock<std::mutex>& lock, const std::chrono::duration<Rep, Period>& span, Predicate ready) {
    return wait_until(lock, Clock::now() + span, ready);
  }

 private:
  // With `lock` held and `ready()` false: looks for notifications until the look's end (or the
  // deadline). Returns with `lock` held, true when `ready()` holds.
  template <typename Duration, typename Predicate>
  bool Look(std::unique_lock<std::mutex>& lock, Predicate& ready,
            const std::chrono::time_point<Clock, Duration>& deadline) {
    Clock::time_point until = Clock::now() + look_;
    if (deadline < until) until = std::chrono::time_point_cast<Clock::duration>(deadline);
    return LookForNotification(lock, generation_, until, ready, [] { return false; });
  }

  std::chrono::microseconds look_;
  std::atomic<std::uint64_t> generation_{0};
  std::condition_variable cv_;
};

}  // namespace platform
