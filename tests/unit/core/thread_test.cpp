// CThread start handshake and life cycle; CRecursiveMutex nesting and owner rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/CRecursiveMutex.h"
#include "core/CThread.h"
#include "platform/kernel.h"
#include "support/wait_for.h"

namespace {

using namespace Torvex;
using torvex_test::WaitFor;

// True once `thread` (0: not known yet) is parked in a kernel wait.
bool Parked(cyg_handle_t thread) { return thread != 0 && platform::kernel::IsParked(thread); }

// Counts its runs in a counter that outlives it.
class ReturningThread : public CThread {
 public:
  explicit ReturningThread(std::atomic<int>* runs) : CThread(kTopologyMonitorThread), runs_(runs) {}

 protected:
  void ThreadMain() override { runs_->fetch_add(1); }

 private:
  std::atomic<int>* runs_;
};

// Waits on a semaphore that outlives it and marks when its body has returned (members of a derived
// class are gone before the base destructor joins the thread, so both live outside it).
class BlockingThread : public CThread {
 public:
  BlockingThread(cyg_sem_t* go, std::atomic<bool>* returned)
      : CThread(kKeepAliveThread), go_(go), returned_(returned) {}
  std::atomic<bool> entered{false};

 protected:
  void ThreadMain() override {
    // Read before the wait: the object is being destroyed while the body waits.
    cyg_sem_t* go = go_;
    std::atomic<bool>* returned = returned_;
    entered = true;
    cyg_semaphore_wait(go);
    *returned = true;
  }

 private:
  cyg_sem_t* go_;
  std::atomic<bool>* returned_;
};

TEST(CThreadTest, StartReturnsOnceTheThreadRunsAndAReturningBodyExits) {
  std::atomic<int> runs{0};
  ReturningThread t(&runs);
  EXPECT_TRUE(platform::kernel::IsSuspended(t.Handle())) << "created suspended";
  t.Start();
  EXPECT_TRUE(WaitFor([&] { return !cyg_thread_is_running(t.Handle()); }))
      << "the thread exits after ThreadMain returns";
  EXPECT_EQ(runs.load(), 1);
}

// A thread that is never started: its attributes are recorded, it waits suspended, and destroying the
// object discards it at once without running its body.
TEST(CThreadTest, ANeverStartedThreadRecordsItsAttributesAndIsDiscardedUnrun) {
  std::atomic<int> runs{0};
  {
    ReturningThread t(&runs);
    const auto info = platform::kernel::GetThreadInfo(t.Handle());
    EXPECT_STREQ(info.name, "Topology Monitor Thread");
    EXPECT_EQ(info.priority, 15);
    EXPECT_EQ(info.stack_size, 9920u);
    EXPECT_NE(info.stack_base, nullptr) << "a heap stack of the given size";
    EXPECT_TRUE(platform::kernel::IsSuspended(t.Handle()));
  }
  EXPECT_EQ(runs.load(), 0);
}

// Destroying a started thread whose body still runs parks the destroyer in the join; the delete
// returns only after the body has returned.
TEST(CThreadTest, DestroyWaitsParkedUntilARunningBodyReturns) {
  cyg_sem_t go;
  cyg_semaphore_init(&go, 0);
  std::atomic<bool> returned{false};
  auto* t = new BlockingThread(&go, &returned);
  t->Start();
  ASSERT_TRUE(WaitFor([&] { return t->entered.load(); })) << "the body runs";
  std::atomic<cyg_handle_t> destroyer_handle{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> returned_before_destroyed{false};
  std::thread destroyer([&] {
    destroyer_handle = cyg_thread_self();
    delete t;
    returned_before_destroyed = returned.load();
    destroyed = true;
  });
  const bool waits = WaitFor([&] { return destroyed.load() || Parked(destroyer_handle.load()); });
  EXPECT_TRUE(waits && !destroyed.load()) << "the delete waits, parked, while the body runs";
  cyg_semaphore_post(&go);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(returned_before_destroyed.load()) << "the delete returned before the body did";
  cyg_semaphore_destroy(&go);
}

TEST(CRecursiveMutexTest, NestingAndOwner) {
  CRecursiveMutex m;
  const cyg_handle_t self = cyg_thread_self();
  EXPECT_EQ(m.Owner(), 0u);
  ASSERT_TRUE(m.Lock());
  EXPECT_EQ(m.Count(), 1u);
  EXPECT_EQ(m.Owner(), self);
  ASSERT_TRUE(m.Lock());
  EXPECT_EQ(m.Count(), 2u);
  m.Unlock();
  EXPECT_EQ(m.Count(), 1u) << "Lock, Lock, Unlock leaves it held";
  EXPECT_EQ(m.Owner(), self);

  std::atomic<bool> other_got{false};
  std::atomic<cyg_handle_t> other{0};
  std::thread other_thread([&] {
    other = cyg_thread_self();
    ASSERT_TRUE(m.Lock());
    other_got = true;
    EXPECT_EQ(m.Count(), 1u);
    m.Unlock();
  });
  // Parked in its Lock, the other thread waits: it did not get the mutex.
  EXPECT_TRUE(WaitFor([&] { return other_got.load() || Parked(other.load()); }));
  EXPECT_FALSE(other_got.load()) << "a second thread blocks until the final Unlock";
  m.Unlock();
  other_thread.join();
  EXPECT_TRUE(other_got.load());
  EXPECT_EQ(m.Owner(), 0u);
  EXPECT_EQ(m.Count(), 0u);
}

TEST(CRecursiveMutexTest, UnlockByANonOwnerChangesNothing) {
  CRecursiveMutex m;
  // Free lock: an Unlock must not unlock a kernel mutex nobody holds.
  m.Unlock();
  EXPECT_EQ(m.Count(), 0u);
  ASSERT_TRUE(m.Lock());
  m.Unlock();
  EXPECT_EQ(m.Owner(), 0u);

  // Held by this thread: another thread's Unlock leaves it held.
  ASSERT_TRUE(m.Lock());
  std::thread intruder([&] { m.Unlock(); });
  intruder.join();
  EXPECT_EQ(m.Owner(), cyg_thread_self());
  EXPECT_EQ(m.Count(), 1u);
  std::atomic<bool> got{false};
  std::atomic<cyg_handle_t> other{0};
  std::thread other_thread([&] {
    other = cyg_thread_self();
    m.Lock();
    got = true;
    m.Unlock();
  });
  EXPECT_TRUE(WaitFor([&] { return got.load() || Parked(other.load()); }));
  EXPECT_FALSE(got.load()) << "still excluded after the intruder's Unlock";
  m.Unlock();
  other_thread.join();
  EXPECT_TRUE(got.load());
}

TEST(CRecursiveMutexTest, BrokenWaitRecordsNoOwnership) {
  CRecursiveMutex m;
  ASSERT_TRUE(m.Lock());
  std::atomic<cyg_handle_t> waiter{0};
  std::atomic<int> result{-1};
  std::thread t([&] {
    waiter = cyg_thread_self();
    result = m.Lock() ? 1 : 0;
  });
  while (waiter.load() == 0) std::this_thread::yield();
  // Release until the wait is really broken (the release may come before it blocks: it then breaks
  // the next wait, which is the same one).
  cyg_thread_release(waiter.load());
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(m.Owner(), cyg_thread_self()) << "ownership unchanged";
  EXPECT_EQ(m.Count(), 1u);
  m.Unlock();
  EXPECT_EQ(m.Owner(), 0u);
}

// Bounded stress for the thread sanitizer: nested locking from several threads guarding a counter.
TEST(CRecursiveMutexTest, StressNestedLocking) {
  CRecursiveMutex m;
  long counter = 0;
  constexpr int kThreads = 6, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        CRecursiveLockGuard outer(m);
        CRecursiveLockGuard inner(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(m.Count(), 0u);
}

}  // namespace
