// Taking a std::mutex that is held only for a few register or bookkeeping steps at a time.
//
// A plain std::mutex parks the caller in the kernel at the first refusal, and waking a parked thread
// costs tens of microseconds on a host whose idle processors sleep; the holder is usually done within
// a microsecond. AdaptiveLock looks for the mutex for a short while (kAdaptiveSpins tries with a
// processor pause between them, a few microseconds) before it parks as std::mutex::lock does. The
// mutex stays a std::mutex, so std::condition_variable waits on it as before.
//
// Used by the platform layer's own objects and by the hardware models for their short sections.
#pragma once

#include <mutex>

namespace platform {

inline constexpr int kAdaptiveSpins = 200;

// One processor pause: lets a hyper-thread sibling run and eases the bus while looking.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

inline void AdaptiveLock(std::mutex& m) {
  for (int i = 0; i < kAdaptiveSpins; ++i) {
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

}  // namespace platform
