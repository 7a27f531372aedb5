// The rules that keep looks out of the way when processors are shared (see platform/brief_wait.h).
#include "platform/brief_wait.h"

namespace platform::brief_wait {
namespace {

// Until when looks are off because a look found its processor taken (clock ticks since its epoch).
std::atomic<Clock::rep> g_shared_until{0};

// When the calling thread's current run of waits served by looks began (none: the epoch).
thread_local Clock::time_point t_run_start{};

}  // namespace

bool ProcessorsShared(Clock::time_point now) {
  return now.time_since_epoch().count() < g_shared_until.load(std::memory_order_relaxed);
}

bool MayLook(Clock::time_point now) {
  if (ProcessorsShared(now)) return false;
  if (t_run_start != Clock::time_point{} && now - t_run_start >= kLongestLookingRun) {
    t_run_start = Clock::time_point{};  // this wait parks: the run ends
    return false;
  }
  return true;
}

void LookEnded(Clock::time_point now, bool found) {
  if (!found) {
    t_run_start = Clock::time_point{};
  } else if (t_run_start == Clock::time_point{}) {
    t_run_start = now;
  }
}

void ProcessorShared(Clock::time_point now) {
  const auto until = std::chrono::time_point_cast<Clock::duration>(now + kSharedProcessorPause);
  g_shared_until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace platform::brief_wait
