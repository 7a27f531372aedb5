// Kernel calls: thread start, timed waits, semaphores, event flags, the kernel lock, release.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "support/wait_for.h"

namespace {

// Tests of the kernel API driven from ordinary std::threads: thread start, suspension and release,
// semaphore, flag and condition waits against absolute tick deadlines, the scheduler lock, mutexes
// and the placement of threads on a processor. Many checks first poll with WaitFor or spin on
// yield, giving a thread the chance to misbehave before asserting it did not. The comma expression
// calls SetTickMicroseconds(1000) while this file's statics are initialized, so it runs before any
// test here and every tick count below uses 1000-microsecond ticks. Only
// ATickChangeContinuesTheCountAtTheNewLength changes the length, and it sets it back.
const bool kFastTick = (platform::kernel::SetTickMicroseconds(1000), true);

using Clock = std::chrono::steady_clock;

using torvex_test::WaitFor;

// A kernel thread and its storage held in one object. Create passes this object's address as the
// entry data, so the fixture must outlive the thread. Every thread it creates has priority 7 and
// starts suspended.
struct ThreadFixture {
  cyg_handle_t handle = 0;
  cyg_thread thread;
  std::atomic<int> runs{0};
  cyg_sem_t* sem = nullptr;

  // Counts each run of the thread. It then blocks on sem only when a test has set one, so a run
  // otherwise ends at once.
  static void Entry(cyg_addrword_t data) {
    auto* self = reinterpret_cast<ThreadFixture*>(data);
    self->runs.fetch_add(1);
    if (self->sem != nullptr) cyg_semaphore_wait(self->sem);
  }
  void Create(const char* name = "test thread", cyg_ucount32 stack = 4096) {
    cyg_thread_create(7, &Entry, reinterpret_cast<cyg_addrword_t>(this), name, nullptr, stack, &handle, &thread);
  }
};

TEST(KernelThread, CreatedSuspendedRunsOnlyAfterResume) {
  ThreadFixture t;
  t.Create("suspended");
  // The thread must not run by itself: give it every chance to.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  // Zero runs after a thousand yields shows that creation alone does not start the thread.
  EXPECT_EQ(t.runs.load(), 0);
  EXPECT_FALSE(cyg_thread_is_running(t.handle));
  cyg_thread_resume(t.handle);
  EXPECT_TRUE(WaitFor([&] { return t.runs.load() == 1; }));
  // Deleting a thread that has finished its entry returns true. The count stays at 1, so deletion
  // does not run the entry again.
  EXPECT_TRUE(cyg_thread_delete(t.handle));
  EXPECT_EQ(t.runs.load(), 1);
}

// A thread deleted while still in its created, suspended state is removed without ever entering
// Entry.
TEST(KernelThread, DeleteOfNeverStartedThreadDoesNotRunIt) {
  ThreadFixture t;
  t.Create();
  EXPECT_TRUE(cyg_thread_delete(t.handle));
  EXPECT_EQ(t.runs.load(), 0);
}

TEST(KernelThread, RecordsNamePriorityAndStack) {
  ThreadFixture t;
  t.Create("recorded", 9920);
  // The recorded values come from Create's arguments: the name, the fixed priority 7 and the
  // 9920-byte stack.
  const auto info = platform::kernel::GetThreadInfo(t.handle);
  EXPECT_STREQ(info.name, "recorded");
  EXPECT_EQ(info.priority, 7);
  EXPECT_EQ(info.stack_size, 9920u);
  cyg_thread_set_priority(t.handle, 3);
  EXPECT_EQ(cyg_thread_get_priority(t.handle), 3);
  cyg_thread_delete(t.handle);
}

// A release breaks a blocked wait (without taking a count), a post ends it taking one, whether it
// comes before the waiter has parked or after.
TEST(KernelThread, ReleaseBreaksABlockedWaitAndAPostEndsIt) {
  // Four runs: post or release, each sent either as soon as the waiter has its handle or after it
  // is known to be parked.
  for (const bool release : {false, true}) {
    for (const bool parked : {false, true}) {
      SCOPED_TRACE(std::string(release ? "release" : "post") + (parked ? " to a parked waiter" : " at once"));
      cyg_sem_t sem;
      cyg_semaphore_init(&sem, 0);
      std::atomic<cyg_handle_t> waiter{0};
      std::atomic<int> result{-1};
      std::thread th([&] {
        // The handle is published before the wait. The main thread needs it to release the waiter,
        // and 0 means the handle is not set yet.
        waiter = cyg_thread_self();
        result = cyg_semaphore_wait(&sem) ? 1 : 0;
      });
      ASSERT_TRUE(WaitFor([&] { return waiter.load() != 0; }));
      if (parked) {
        // Without this, the wake-up might reach a waiter still on its way into the wait rather
        // than one already blocked.
        EXPECT_TRUE(WaitFor([&] { return platform::kernel::IsParked(waiter.load()); }));
      }
      if (release) {
        cyg_thread_release(waiter.load());
      } else {
        cyg_semaphore_post(&sem);
      }
      th.join();
      // A release makes the wait return false and a post makes it return true. The count ends at 0
      // in both cases: the post's count is taken by the wait, and a release never adds one.
      EXPECT_EQ(result.load(), release ? 0 : 1);
      cyg_count32 count = -1;
      cyg_semaphore_peek(&sem, &count);
      EXPECT_EQ(count, 0);
      cyg_semaphore_destroy(&sem);
    }
  }
}

TEST(KernelThread, SuspendSelfUntilResumed) {
  std::atomic<cyg_handle_t> h{0};
  std::atomic<bool> after{false};
  std::thread th([&] {
    h = cyg_thread_self();
    cyg_thread_suspend(h.load());
    after = true;
  });
  ASSERT_TRUE(WaitFor([&] { return h.load() != 0; }));
  // The yields give the suspended thread time to run on by mistake.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(after.load());
  cyg_thread_resume(h.load());
  th.join();
  EXPECT_TRUE(after.load());
}

// A release does not end a suspension (the count would stay raised); it breaks the next wait.
TEST(KernelThread, ReleaseOfASuspendedThreadWaitsForItsResume) {
  std::atomic<cyg_handle_t> h{0};
  std::atomic<bool> after{false};
  std::atomic<int> next_wait{-1};
  cyg_sem_t sem;
  cyg_semaphore_init(&sem, 0);
  std::thread th([&] {
    h = cyg_thread_self();
    cyg_thread_suspend(h.load());
    after = true;
    next_wait = cyg_semaphore_wait(&sem) ? 1 : 0;
  });
  ASSERT_TRUE(WaitFor([&] { return h.load() != 0; }));
  // The release comes while the thread is suspended, or about to suspend itself. It must neither
  // resume the thread nor be dropped.
  cyg_thread_release(h.load());
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  EXPECT_FALSE(after.load()) << "a release ended the suspension";
  cyg_thread_resume(h.load());
  ASSERT_TRUE(WaitFor([&] { return after.load(); }));
  // Two seconds are allowed here, because a lost release leaves the thread blocked on an empty
  // semaphore.
  ASSERT_TRUE(WaitFor([&] { return next_wait.load() != -1; }, std::chrono::seconds(2)));
  EXPECT_EQ(next_wait.load(), 0) << "the release was lost";
  // If the release was lost, a post unblocks the thread so that join does not hang.
  if (next_wait.load() == -1) cyg_semaphore_post(&sem);
  th.join();
}

// Timed waits: a table of absolute deadlines relative to now, with the expected outcome.
struct TimedCase {
  const char* name;
  long offset_ticks;  // deadline = now + offset (0 and negative: only a try)
  int initial_count;
  bool expect_taken;
};

std::ostream& operator<<(std::ostream& os, const TimedCase& c) { return os << c.name; }

class SemaphoreTimedWait : public ::testing::TestWithParam<TimedCase> {};

TEST_P(SemaphoreTimedWait, EndsAtItsAbsoluteTick) {
  const TimedCase c = GetParam();
  cyg_sem_t sem;
  cyg_semaphore_init(&sem, c.initial_count);
  const cyg_tick_count_t now = cyg_current_time();
  // A negative offset larger than now would wrap the unsigned tick to a far future deadline.
  // Instead it is clamped to 0, a tick already past. For example, with now = 3 and offset -5, the
  // deadline is 0 rather than the largest tick minus 1.
  const cyg_tick_count_t deadline =
      c.offset_ticks < 0 && now < static_cast<cyg_tick_count_t>(-c.offset_ticks) ? 0 : now + c.offset_ticks;
  const auto start = Clock::now();
  const bool taken = cyg_semaphore_timed_wait(&sem, deadline);
  const cyg_tick_count_t after = cyg_current_time();
  EXPECT_EQ(taken, c.expect_taken);
  // Only a wait that timed out on a deadline ahead must have let the clock reach it. A taken count
  // may end the wait at any time.
  if (!taken && c.offset_ticks > 0) {
    EXPECT_GE(after, deadline) << "returned before its deadline";
  }
  // The 500 ms bound is far beyond any try, but much shorter than a wait that had wrongly blocked.
  if (c.offset_ticks <= 0) {
    // Only a try: it must not have waited a full tick.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  }
}

// The name lambda turns each case's name into the test name shown in reports.
INSTANTIATE_TEST_SUITE_P(Cases, SemaphoreTimedWait,
                         ::testing::Values(TimedCase{"past_deadline_is_try_empty", -5, 0, false},
                                           TimedCase{"past_deadline_is_try_available", -5, 1, true},
                                           TimedCase{"now_is_try_empty", 0, 0, false},
                                           TimedCase{"now_is_try_available", 0, 2, true},
                                           TimedCase{"one_tick", 1, 0, false}, TimedCase{"several_ticks", 20, 0, false},
                                           TimedCase{"available_before_deadline", 20, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelTime, MillisecondsToTicksIsAtLeastOne) {
  struct {
    std::uint32_t ms;
    cyg_tick_count_t ticks;
  } table[] = {{0, 1}, {1, 1}, {9, 1}, {10, 1}, {19, 1}, {20, 2}, {500, 50}, {10000, 1000}};
  // The expected values divide the milliseconds by 10 and round down, with a floor of one tick.
  // For example, 19 ms gives 1, 20 gives 2 and 0 still gives 1.
  for (const auto& row : table) EXPECT_EQ(platform::kernel::MillisecondsToTicks(row.ms), row.ticks) << row.ms;
}

// A microsecond delay never ends early, whether it is all busy wait or starts with a sleep.
TEST(KernelTime, MicrosecondDelayIsNeverShorterThanAsked) {
  // The values lie below, at and above kSpinDelayMicroseconds, so delays on both sides of that
  // constant are measured.
  for (const std::uint32_t us : {1u, 50u, platform::kernel::kSpinDelayMicroseconds, 1500u}) {
    const auto start = std::chrono::steady_clock::now();
    platform::kernel::DelayMicroseconds(us);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(us)) << us << " us";
  }
}

TEST(KernelTime, DelayLastsAtLeastItsTicks) {
  const cyg_tick_count_t before = cyg_current_time();
  cyg_thread_delay(5);
  // At least five ticks must pass, never fewer.
  EXPECT_GE(cyg_current_time(), before + 5);
}

// A new tick length while the clock runs: the count goes on from where it was (never back, no
// jump), and a wait taken after the change counts ticks of the new length.
TEST(KernelTime, ATickChangeContinuesTheCountAtTheNewLength) {
  // The current length is saved so that later tests get their short ticks back.
  const std::uint32_t fast = platform::kernel::TickMicroseconds();
  cyg_thread_delay(20);  // a count well past 0, so that a restart of the count would show
  const cyg_tick_count_t before = cyg_current_time();
  // With 10-second ticks the count should stand still for the rest of this test's slow part.
  platform::kernel::SetTickMicroseconds(10000000);  // 10 s ticks: the count stands still from here
  const cyg_tick_count_t during = cyg_current_time();
  EXPECT_GE(during, before);
  // The allowance of 1000 ticks permits a little drift, but catches a count rescaled to the new
  // length.
  EXPECT_LE(during, before + 1000) << "the count jumped ahead";
  cyg_sem_t sem;
  cyg_semaphore_init(&sem, 0);
  // A deadline equal to the current tick is not ahead, so on an empty semaphore the wait fails at
  // once instead of waiting ten seconds.
  EXPECT_FALSE(cyg_semaphore_timed_wait(&sem, during));  // a deadline not ahead only tries
  platform::kernel::SetTickMicroseconds(fast);
  const cyg_tick_count_t after = cyg_current_time();
  EXPECT_GE(after, during);
  const cyg_tick_count_t deadline = after + 3;
  // Three ticks at the restored length: the deadline must have been reached by the time the wait
  // fails.
  EXPECT_FALSE(cyg_semaphore_timed_wait(&sem, deadline));
  EXPECT_GE(cyg_current_time(), deadline);
  cyg_semaphore_destroy(&sem);
}
TEST(KernelSemaphore, TimedWaitIsWokenByPost) {
  cyg_sem_t sem;
  cyg_semaphore_init(&sem, 0);
  std::thread poster([&] { cyg_semaphore_post(&sem); });
  // The deadline is 100000 ticks ahead (100 s at 1000-microsecond ticks), so only the poster's
  // post can end the wait in time.
  EXPECT_TRUE(cyg_semaphore_timed_wait(&sem, cyg_current_time() + 100000));
  poster.join();
}

// Takers alternate blocking waits with short timed waits. Posts and takes are equal in number, so
// the semaphore must end at exactly 0 and a trywait must fail.
TEST(KernelSemaphore, CountsStayExactUnderContention) {
  cyg_sem_t sem;
  cyg_semaphore_init(&sem, 0);
  constexpr int kPosters = 4, kTakers = 4, kEach = 2000;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTakers; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        if (k % 2 == 0) {
          ASSERT_TRUE(cyg_semaphore_wait(&sem));
        } else {
          // Each timed wait looks only two ticks ahead and is retried until it takes a count. This
          // exercises timeouts that race with posts.
          while (!cyg_semaphore_timed_wait(&sem, cyg_current_time() + 2)) {
          }
        }
        taken.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kPosters; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) cyg_semaphore_post(&sem);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kTakers * kEach);
  cyg_count32 left = -1;
  cyg_semaphore_peek(&sem, &left);
  EXPECT_EQ(left, 0);
  EXPECT_FALSE(cyg_semaphore_trywait(&sem));
}

// Event flags: each row sets bits, waits with a pattern and mode, and checks result and what stays.
struct FlagCase {
  const char* name;
  cyg_flag_value_t set;
  cyg_flag_value_t pattern;
  cyg_flag_mode_t mode;
  cyg_flag_value_t expect_result;  // 0 = not satisfied
  cyg_flag_value_t expect_after;
};

std::ostream& operator<<(std::ostream& os, const FlagCase& c) { return os << c.name; }

class EventFlags : public ::testing::TestWithParam<FlagCase> {};

// The result is the flag value before any clearing, or 0 when the pattern is not satisfied. With
// CLR, the whole pattern is cleared: for 0x5 and pattern 0x3 this leaves 0x4, although bit 0x2 was
// never set. An empty pattern is never satisfied.
TEST_P(EventFlags, PollFollowsModeAndClear) {
  const FlagCase c = GetParam();
  cyg_flag_t flag;
  cyg_flag_init(&flag);
  cyg_flag_setbits(&flag, c.set);
  EXPECT_EQ(cyg_flag_poll(&flag, c.pattern, c.mode), c.expect_result);
  EXPECT_EQ(cyg_flag_peek(&flag), c.expect_after);
  // A timed wait whose deadline has passed gives the same answer as a poll.
  cyg_flag_t again;
  cyg_flag_init(&again);
  cyg_flag_setbits(&again, c.set);
  // A deadline of tick 0 is always past, so this timed wait acts as a poll.
  EXPECT_EQ(cyg_flag_timed_wait(&again, c.pattern, c.mode, 0), c.expect_result);
  EXPECT_EQ(cyg_flag_peek(&again), c.expect_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventFlags,
                         ::testing::Values(FlagCase{"and_all_present", 0x7, 0x3, CYG_FLAG_WAITMODE_AND, 0x7, 0x7},
                                           FlagCase{"and_one_missing", 0x5, 0x3, CYG_FLAG_WAITMODE_AND, 0, 0x5},
                                           FlagCase{"or_one_present", 0x4, 0x6, CYG_FLAG_WAITMODE_OR, 0x4, 0x4},
                                           FlagCase{"or_none_present", 0x8, 0x6, CYG_FLAG_WAITMODE_OR, 0, 0x8},
                                           FlagCase{"and_clear", 0x7, 0x3,
                                                    CYG_FLAG_WAITMODE_AND | CYG_FLAG_WAITMODE_CLR, 0x7, 0x4},
                                           FlagCase{"or_clear_clears_whole_pattern", 0x5, 0x3,
                                                    CYG_FLAG_WAITMODE_OR | CYG_FLAG_WAITMODE_CLR, 0x5, 0x4},
                                           FlagCase{"empty_pattern_never", 0xF, 0x0, CYG_FLAG_WAITMODE_OR, 0, 0xF}),
                         [](const auto& info) { return std::string(info.param.name); });

// The AND wait needs both 0x1 and 0x2. The first setbits provides only 0x1, so the waiter must
// stay blocked.
TEST(KernelFlags, WaitIsWokenWhenTheLastBitArrives) {
  cyg_flag_t flag;
  cyg_flag_init(&flag);
  std::atomic<cyg_flag_value_t> result{0};
  std::thread waiter([&] { result = cyg_flag_wait(&flag, 0x3, CYG_FLAG_WAITMODE_AND | CYG_FLAG_WAITMODE_CLR); });
  cyg_flag_setbits(&flag, 0x1);
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(result.load(), 0u);
  // Adding 0x6 makes the value 0x7 and satisfies the wait. It returns the full 0x7, and the clear
  // of pattern 0x3 leaves 0x4.
  cyg_flag_setbits(&flag, 0x6);
  waiter.join();
  EXPECT_EQ(result.load(), 0x7u);
  EXPECT_EQ(cyg_flag_peek(&flag), 0x4u);
  // maskbits keeps only the bits in its mask, so a mask of 0 clears them all.
  cyg_flag_maskbits(&flag, 0x0);
  EXPECT_EQ(cyg_flag_peek(&flag), 0u);
}

TEST(KernelFlags, TimedWaitTimesOutWithZero) {
  cyg_flag_t flag;
  cyg_flag_init(&flag);
  const cyg_tick_count_t deadline = cyg_current_time() + 3;
  EXPECT_EQ(cyg_flag_timed_wait(&flag, 0x1, CYG_FLAG_WAITMODE_OR, deadline), 0u);
  EXPECT_GE(cyg_current_time(), deadline);
}

// Disabling interrupts nests on the same lock count, so the count reads 2. The other thread stays
// out while the count is 2, and also at 1 after interrupts are enabled. It gets in only when the
// count reaches 0.
TEST(KernelLock, NestsAndExcludesOtherThreads) {
  cyg_scheduler_lock();
  cyg_interrupt_disable();
  EXPECT_EQ(cyg_scheduler_read_lock(), 2u);
  std::atomic<bool> got{false};
  std::thread other([&] {
    cyg_scheduler_lock();
    got = true;
    cyg_scheduler_unlock();
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  cyg_interrupt_enable();
  EXPECT_FALSE(got.load());
  cyg_scheduler_unlock();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(cyg_scheduler_read_lock(), 0u);
}

// The lock is held twice before blocking. The poster can take it only if the blocking wait gives
// both levels up, and the count must read 2 again once the wait returns.
TEST(KernelLock, BlockingWaitGivesTheLockUpAndTakesItBack) {
  cyg_sem_t sem;
  cyg_semaphore_init(&sem, 0);
  cyg_scheduler_lock();
  cyg_scheduler_lock();
  std::thread poster([&] {
    cyg_scheduler_lock();  // possible only while the waiter is blocked
    cyg_semaphore_post(&sem);
    cyg_scheduler_unlock();
  });
  EXPECT_TRUE(cyg_semaphore_wait(&sem));
  EXPECT_EQ(cyg_scheduler_read_lock(), 2u);
  cyg_scheduler_unlock();
  cyg_scheduler_unlock();
  poster.join();
}

TEST(KernelMutex, ExcludesAndHandsOver) {
  cyg_mutex_t m;
  cyg_mutex_init(&m);
  ASSERT_TRUE(cyg_mutex_lock(&m));
  std::atomic<bool> entered{false};
  std::atomic<int> tried{-1};
  std::thread other([&] {
    // If the trylock had wrongly succeeded, the mutex is unlocked at once, so the following lock
    // cannot deadlock the test.
    tried = cyg_mutex_trylock(&m) ? 1 : 0;
    if (tried == 1) cyg_mutex_unlock(&m);
    ASSERT_TRUE(cyg_mutex_lock(&m));
    entered = true;
    cyg_mutex_unlock(&m);
  });
  ASSERT_TRUE(WaitFor([&] { return tried.load() != -1; }));
  EXPECT_EQ(tried.load(), 0) << "trylock of a held mutex must fail";
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(entered.load());
  cyg_mutex_unlock(&m);
  other.join();
  EXPECT_TRUE(entered.load());
  cyg_mutex_destroy(&m);
}

// Three waiters are started. One signal must wake exactly one of them, and the broadcast must wake
// the other two.
TEST(KernelCond, SignalWakesOneBroadcastWakesAll) {
  cyg_mutex_t m;
  cyg_cond_t c;
  cyg_mutex_init(&m);
  cyg_cond_init(&c, &m);
  int ready = 0;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      cyg_mutex_lock(&m);
      ++ready;
      EXPECT_TRUE(cyg_cond_wait(&c));
      woken.fetch_add(1);
      cyg_mutex_unlock(&m);
    });
  }
  ASSERT_TRUE(WaitFor([&] {
    cyg_mutex_lock(&m);
    // Each waiter gives the mutex up only inside its wait, so holding it with ready == 3 means all
    // three are waiting.
    const bool all = ready == 3;
    cyg_mutex_unlock(&m);
    return all;
  }));
  cyg_cond_signal(&c);
  ASSERT_TRUE(WaitFor([&] { return woken.load() == 1; }));
  // The yields give a wrongly woken second waiter time to show in the count.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 1);
  cyg_cond_broadcast(&c);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(KernelCond, TimedWaitTimesOutHoldingTheMutex) {
  cyg_mutex_t m;
  cyg_cond_t c;
  cyg_mutex_init(&m);
  cyg_cond_init(&c, &m);
  cyg_mutex_lock(&m);
  // The wait times out after two ticks. It must return with the mutex held again, so a trylock
  // from this same thread fails.
  EXPECT_FALSE(cyg_cond_timed_wait(&c, cyg_current_time() + 2));
  EXPECT_FALSE(cyg_mutex_trylock(&m));  // still held by us
  cyg_mutex_unlock(&m);
}

// Absolute deadlines far ahead (up to the largest tick, the usual way to say "no time-out") must
// wait, not wrap into the past and fail at once.
const cyg_tick_count_t kFarDeadlines[] = {~cyg_tick_count_t{0}, ~cyg_tick_count_t{0} - 1, cyg_tick_count_t{1} << 63,
                                          cyg_tick_count_t{1} << 50, cyg_tick_count_t{1} << 44};

// Each far deadline must leave the condition wait blocked until it is signalled, so the result
// must be true.
TEST(KernelTime, TimedCondWaitToAFarTickWaitsForItsSignal) {
  for (const cyg_tick_count_t abstime : kFarDeadlines) {
    cyg_mutex_t m;
    cyg_cond_t c;
    cyg_mutex_init(&m);
    cyg_cond_init(&c, &m);
    std::atomic<int> result{-1};
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
      cyg_mutex_lock(&m);
      locked = true;
      result = cyg_cond_timed_wait(&c, abstime) ? 1 : 0;
      cyg_mutex_unlock(&m);
    });
    ASSERT_TRUE(WaitFor([&] { return locked.load(); }));
    // The trylock succeeds only once the waiter has given the mutex up inside its wait. While the
    // main thread holds the mutex the waiter cannot return, so here a result of -1 means the main
    // thread holds the mutex.
    ASSERT_TRUE(WaitFor([&] { return cyg_mutex_trylock(&m) || result.load() != -1; }));
    // Holding the mutex here means the waiter gave it up inside its wait (or already returned).
    cyg_cond_signal(&c);
    // The mutex is given back so that the signalled waiter can retake it and return.
    if (result.load() == -1) cyg_mutex_unlock(&m);
    waiter.join();
    EXPECT_EQ(result.load(), 1) << "abstime " << abstime;
  }
}

// With no time-out in reach, the semaphore and flag waits must still be running after the yields.
// Each then ends with success once its event comes.
TEST(KernelTime, TimedWaitsToAFarTickEndOnlyByTheirEvent) {
  for (const cyg_tick_count_t abstime : kFarDeadlines) {
    cyg_sem_t sem;
    cyg_semaphore_init(&sem, 0);
    cyg_flag_t flag;
    cyg_flag_init(&flag);
    std::atomic<int> sem_result{-1};
    std::atomic<long> flag_result{-1};
    std::thread sem_waiter([&] { sem_result = cyg_semaphore_timed_wait(&sem, abstime) ? 1 : 0; });
    std::thread flag_waiter(
        [&] { flag_result = static_cast<long>(cyg_flag_timed_wait(&flag, 0x3, CYG_FLAG_WAITMODE_AND, abstime)); });
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    EXPECT_EQ(sem_result.load(), -1) << "semaphore wait ended before its post, abstime " << abstime;
    EXPECT_EQ(flag_result.load(), -1) << "flag wait ended before its bits, abstime " << abstime;
    cyg_semaphore_post(&sem);
    cyg_flag_setbits(&flag, 0x3);
    sem_waiter.join();
    flag_waiter.join();
    EXPECT_EQ(sem_result.load(), 1);
    EXPECT_EQ(flag_result.load(), 0x3);
  }
}

// Adding the largest tick count to the current tick must not wrap around into the past. Only the
// release ends the delay.
TEST(KernelTime, DelayOfTheLargestTickCountEndsOnlyByRelease) {
  std::atomic<cyg_handle_t> handle{0};
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    handle = cyg_thread_self();
    cyg_thread_delay(~cyg_tick_count_t{0});
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return handle.load() != 0; }));
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  EXPECT_FALSE(done.load()) << "the delay wrapped around and ended at once";
  cyg_thread_release(handle.load());
  sleeper.join();
  EXPECT_TRUE(done.load());
}

// Bounded stress of every primitive together; meant for the thread sanitizer.
TEST(KernelStress, MixedPrimitivesEndCleanly) {
  cyg_mutex_t m;
  cyg_mutex_init(&m);
  cyg_sem_t sem;
  cyg_semaphore_init(&sem, 0);
  cyg_flag_t flag;
  cyg_flag_init(&flag);
  long counter = 0;
  constexpr int kThreads = 6, kRounds = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread uses its own flag bit, 1 << t with t from 0 to 5. Its post is matched by its
    // wait and its poll clears its own bit, so the shared objects end each round with no net
    // change from it. The counter is changed only under the mutex.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        cyg_mutex_lock(&m);
        ++counter;
        cyg_mutex_unlock(&m);
        cyg_semaphore_post(&sem);
        cyg_semaphore_wait(&sem);
        cyg_flag_setbits(&flag, 1u << t);
        cyg_flag_poll(&flag, 1u << t, CYG_FLAG_WAITMODE_OR | CYG_FLAG_WAITMODE_CLR);
        // The scheduler lock is taken on one round in 64, rounds 0, 64, 128 and so on.
        if (r % 64 == 0) {
          cyg_scheduler_lock();
          cyg_scheduler_unlock();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// The board's one processor: a thread that existed before the call and one started after it run on
// the caller's processor, under the policy without wake-up preemption.
TEST(KernelProcessor, EveryThreadOfTheProcessRunsOnTheCallersProcessor) {
  // Records a thread's allowed processor set and its scheduling policy, both read from the kernel
  // by thread id.
  struct Placement {
    cpu_set_t allowed{};
    int policy = -1;
  };
  const auto placement_of = [](pid_t tid) {
    Placement p;
    CPU_ZERO(&p.allowed);
    sched_getaffinity(tid, sizeof p.allowed, &p.allowed);
    p.policy = sched_getscheduler(tid);
    return p;
  };
  std::atomic<pid_t> earlier_tid{0};
  std::atomic<bool> go{false};
  // This thread exists before RunOnOneProcessor is called, and it sleeps until go is set. Its
  // placement shows whether the call also moves threads already running.
  std::thread earlier([&] {
    earlier_tid = gettid();
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitFor([&] { return earlier_tid.load() != 0; }));

  // The returned value is the processor chosen. A negative value means the call failed, and the
  // test stops.
  const int processor = platform::kernel::RunOnOneProcessor();
  ASSERT_GE(processor, 0);
  Placement later;
  // A thread started and joined after the call. It records its own placement as it starts.
  std::thread([&] { later = placement_of(gettid()); }).join();
  for (const auto& [name, p] : {std::pair<const char*, Placement>{"the caller", placement_of(gettid())},
                                {"a thread started before", placement_of(earlier_tid.load())},
                                {"a thread started after", later}}) {
    SCOPED_TRACE(name);
    // Each thread must be allowed exactly one processor, the one returned, and must run under
    // SCHED_BATCH.
    EXPECT_EQ(CPU_COUNT(&p.allowed), 1);
    EXPECT_TRUE(CPU_ISSET(processor, &p.allowed));
    EXPECT_EQ(p.policy, SCHED_BATCH);
  }
  // Ends the sleeping loop so that the earlier thread can be joined.
  go = true;
  earlier.join();
}

}  // namespace
