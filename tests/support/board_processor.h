// The benchmarks run the firmware's side the way the board program does: every thread of it on one
// processor, without preemption at a wake-up (platform::kernel::RunOnOneProcessor). The thread that
// starts the firmware's side enters the board's processor first (the threads it starts inherit it);
// a thread that plays a client on another machine leaves it again. Beside the figures, the processor
// time the firmware's side spent: the process's time less the clients' own.
#pragma once

#include <sched.h>
#include <time.h>

#include <thread>

#include "platform/kernel.h"

namespace torvex_test {

// Processor time (user and system) of the whole process and of the calling thread, in seconds.
inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
inline double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
inline double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// The calling thread, the process's other threads and every thread started from now on run on the
// processor the caller runs on (false when the host refused).
inline bool EnterBoardProcessor() { return platform::kernel::RunOnOneProcessor() >= 0; }

// The calling thread (a client) runs wherever the host puts it again, under the usual policy.
inline void LeaveBoardProcessor() {
  cpu_set_t all;
  CPU_ZERO(&all);
  const unsigned processors = std::thread::hardware_concurrency();
  for (unsigned i = 0; i < (processors == 0 ? 1 : processors) && i < CPU_SETSIZE; ++i) CPU_SET(i, &all);
  sched_setaffinity(0, sizeof all, &all);
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
}

}  // namespace torvex_test
