// Waiting briefly before parking: the adaptive lock keeps mutual exclusion, a look sees an event that
// comes while it looks and gives up without one, a brief condition wakes its waiter whether the
// notification comes while it looks or after it parked, and the two rules that keep looks out of the
// way when processors are shared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/brief_wait.h"
#include "support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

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

TEST(LookBriefly, SeesAnEventThatComesWhileItLooks) {
  std::atomic<bool> posted{false};
  std::atomic<bool> looking{false};
  std::thread poster([&] {
    while (!looking.load()) std::this_thread::yield();
    posted.store(true);
  });
  // A long span: the poster comes well within it.
  const bool seen = platform::LookBriefly(
      [&] {
        looking.store(true);
        return posted.load();
      },
      microseconds(2000000));
  poster.join();
  // Only a look that found its processor taken by other work gives up early.
  EXPECT_TRUE(seen || platform::brief_wait::ProcessorsShared(Clock::now()));
}

TEST(LookBriefly, GivesUpWithoutTheEvent) {
  EXPECT_FALSE(platform::LookBriefly([] { return false; }, microseconds(300)));
  // A span of zero only checks once.
  EXPECT_TRUE(platform::LookBriefly([] { return true; }, microseconds(0)));
  EXPECT_FALSE(platform::LookBriefly([] { return false; }, microseconds(0)));
}

TEST(LookBriefly, LooksStopWhileTheProcessorsAreFoundShared) {
  platform::brief_wait::ProcessorShared(Clock::now());
  // A look checks its event once and gives up, however long it may look.
  int checks = 0;
  EXPECT_FALSE(platform::LookBriefly(
      [&] {
        ++checks;
        return false;
      },
      microseconds(2000000)));
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(platform::brief_wait::MayLook(Clock::now()));
  EXPECT_TRUE(platform::brief_wait::MayLook(Clock::now() + platform::kSharedProcessorPause));
}

TEST(LookBriefly, AThreadServedByLooksTooLongParksOnce) {
  // Times well ahead, past any pause a busy machine may cause meanwhile.
  const auto start = Clock::now() + std::chrono::seconds(30);
  platform::brief_wait::LookEnded(start, true);  // a run of waits served by looks begins
  EXPECT_TRUE(platform::brief_wait::MayLook(start + microseconds(10)));
  // Past the longest run: this wait parks, and the run starts afresh.
  EXPECT_FALSE(platform::brief_wait::MayLook(start + platform::kLongestLookingRun));
  EXPECT_TRUE(platform::brief_wait::MayLook(start + platform::kLongestLookingRun));
  // A look that ends without its event (the thread parks) ends the run too.
  platform::brief_wait::LookEnded(start, true);
  platform::brief_wait::LookEnded(start + microseconds(10), false);
  EXPECT_TRUE(platform::brief_wait::MayLook(start + platform::kLongestLookingRun * 2));
}

// A waiter that a notification reaches while it looks, and one that has parked by then. The waiter's
// predicate counts its checks: a waiter that looks is in its look after the first; one without a look
// has parked after the third (the wait's own, the look's, the parking wait's), since it gives the
// mutex up only inside the condition variable's wait.
TEST(BriefCondition, WakesItsWaiterWhetherLookingOrParked) {
  struct Case {
    const char* name;
    microseconds look;
    int checks_before_notifying;
  };
  for (const Case& c : {Case{"looking", microseconds(10000000), 1}, Case{"parked", microseconds(0), 3}}) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    platform::BriefCondition changed(c.look);
    bool ready = false;
    int checks = 0;  // guarded by m
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      auto g = platform::AdaptiveUniqueLock(m);
      changed.wait(g, [&] {
        ++checks;
        return ready;
      });
      done.store(true);
    });
    EXPECT_TRUE(torvex_test::WaitFor([&] {
      platform::AdaptiveGuard g(m);
      return checks >= c.checks_before_notifying;
    }));
    {
      platform::AdaptiveGuard g(m);
      ready = true;
    }
    changed.notify_all();
    EXPECT_TRUE(torvex_test::WaitFor([&] { return done.load(); }));
    waiter.join();
  }
}

TEST(BriefCondition, TimedWaitEndsAtItsDeadlineAndSeesAnEarlierChange) {
  std::mutex m;
  platform::BriefCondition changed(microseconds(1000));
  bool ready = false;
  {
    auto g = platform::AdaptiveUniqueLock(m);
    const auto start = Clock::now();
    EXPECT_FALSE(changed.wait_for(g, milliseconds(30), [&] { return ready; }));
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    EXPECT_TRUE(g.owns_lock());
  }
  std::thread setter([&] {
    platform::AdaptiveGuard g(m);
    ready = true;
    changed.notify_one();
  });
  {
    auto g = platform::AdaptiveUniqueLock(m);
    EXPECT_TRUE(changed.wait_for(g, milliseconds(10000), [&] { return ready; }));
    EXPECT_TRUE(g.owns_lock());
  }
  setter.join();
}

}  // namespace
