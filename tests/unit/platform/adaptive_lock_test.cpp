// The adaptive lock: mutual exclusion among threads that contend for it, and condition variable
// waits on a mutex taken with it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/adaptive_lock.h"

namespace {

TEST(AdaptiveLock, ContendingThreadsNeverOverlap) {
  std::mutex m;
  long counter = 0;  // not atomic: only the lock keeps the increments whole
  int inside = 0;
  bool overlapped = false;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        platform::AdaptiveGuard g(m);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(AdaptiveLock, ConditionWaitOnAMutexTakenWithIt) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  constexpr int kTurns = 2000;
  // Two threads hand a turn back and forth: each waits for its parity and passes the turn on.
  auto player = [&](int parity) {
    for (;;) {
      auto g = platform::AdaptiveUniqueLock(m);
      cv.wait(g, [&] { return turn >= kTurns || turn % 2 == parity; });
      if (turn >= kTurns) return;
      ++turn;
      cv.notify_all();
    }
  };
  std::thread even(player, 0);
  std::thread odd(player, 1);
  even.join();
  odd.join();
  EXPECT_EQ(turn, kTurns);
}

}  // namespace
