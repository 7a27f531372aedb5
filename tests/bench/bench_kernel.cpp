// Kernel hand-off and lock costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/CRecursiveMutex.h"
#include "platform/kernel.h"

namespace {

// One round trip: post to a waiting thread, which posts back (two post-to-wake hand-offs).
void BM_SemaphorePingPong(benchmark::State& state) {
  cyg_sem_t ping, pong;
  cyg_semaphore_init(&ping, 0);
  cyg_semaphore_init(&pong, 0);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      cyg_semaphore_wait(&ping);
      if (stop.load()) return;
      cyg_semaphore_post(&pong);
    }
  });
  for (auto _ : state) {
    cyg_semaphore_post(&ping);
    cyg_semaphore_wait(&pong);
  }
  stop = true;
  cyg_semaphore_post(&ping);
  partner.join();
  state.SetLabel("time per round trip = 2 hand-offs");
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();

// A microsecond delay as the drivers use it: how long it really lasts (never less than asked).
void BM_MicrosecondDelay(benchmark::State& state) {
  const auto us = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) platform::kernel::DelayMicroseconds(us);
  state.counters["asked_us"] = us;
}
BENCHMARK(BM_MicrosecondDelay)->Arg(1)->Arg(50)->Arg(200)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RecursiveMutexUncontended(benchmark::State& state) {
  Torvex::CRecursiveMutex m;
  for (auto _ : state) {
    m.Lock();
    m.Unlock();
  }
}
BENCHMARK(BM_RecursiveMutexUncontended);

void BM_RecursiveMutexNested(benchmark::State& state) {
  Torvex::CRecursiveMutex m;
  m.Lock();
  for (auto _ : state) {
    m.Lock();
    m.Unlock();
  }
  m.Unlock();
}
BENCHMARK(BM_RecursiveMutexNested);

void BM_KernelMutexUncontended(benchmark::State& state) {
  cyg_mutex_t m;
  cyg_mutex_init(&m);
  for (auto _ : state) {
    cyg_mutex_lock(&m);
    cyg_mutex_unlock(&m);
  }
}
BENCHMARK(BM_KernelMutexUncontended);

}  // namespace
