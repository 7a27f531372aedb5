// The message exchange wakes a parked operation only for a change that may let it move on: writes
// queued behind the first one stay parked until they come first (or their link is cancelled).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait_for.h"
#include "vxi11/CVxi11MessageExchange.h"

namespace {

using Step = CVxi11MessageExchange::WriteStep;

struct ParkedWrite {
  std::atomic<int> result{-1};  // -1 still waiting, then 1 woken or 0 not
  std::thread thread;
  void Start(CVxi11MessageExchange& exchange, std::uint32_t lid) {
    std::uint32_t owner = 0;
    std::uint64_t seen = 0;
    ASSERT_EQ(exchange.NextWriteStep(lid, true, &owner, &seen), Step::kWait);
    thread = std::thread([this, &exchange, lid, seen] { result = exchange.Wait(seen, lid, 10000, nullptr) ? 1 : 0; });
  }
};

class ExchangeWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_.Enable();
    for (std::uint32_t lid : {1u, 2u, 3u}) exchange_.Open(lid, nullptr);
    exchange_.InputPosted();
    // Link 1 writes a query: the device works on it.
    std::uint32_t owner = 0;
    std::uint64_t seen = 0;
    ASSERT_EQ(exchange_.NextWriteStep(1, true, &owner, &seen), Step::kProceed);
    ASSERT_TRUE(exchange_.Claim(1, true, false));
    exchange_.MessageDelivered(1);
  }
  void TearDown() override { exchange_.Disable(); }

  CVxi11MessageExchange exchange_;
};

TEST_F(ExchangeWakeTest, AQueuedWriteStaysParkedUntilItComesFirst) {
  ParkedWrite second;
  ParkedWrite third;
  second.Start(exchange_, 2);
  third.Start(exchange_, 3);
  ASSERT_TRUE(torvex_test::WaitFor([&] { return exchange_.Parked() == 2; }));
  // Link 1's response is queued: the first queued write may set it aside; the one behind it may not.
  exchange_.ResponseQueued();
  ASSERT_TRUE(torvex_test::WaitFor([&] { return second.result.load() == 1; }));
  EXPECT_EQ(exchange_.Parked(), 1);
  EXPECT_EQ(third.result.load(), -1);
  // The first write leaves the queue (it gave up): the one behind it is first now.
  exchange_.EndOperation(2);
  ASSERT_TRUE(torvex_test::WaitFor([&] { return third.result.load() == 1; }));
  second.thread.join();
  third.thread.join();
}

TEST_F(ExchangeWakeTest, ACancelledQueuedWriteIsWokenAtOnce) {
  ParkedWrite second;
  ParkedWrite third;
  second.Start(exchange_, 2);
  exchange_.BeginOperation(3);
  third.Start(exchange_, 3);
  ASSERT_TRUE(torvex_test::WaitFor([&] { return exchange_.Parked() == 2; }));
  exchange_.Abort(3);  // device_abort on link 3's write
  ASSERT_TRUE(torvex_test::WaitFor([&] { return third.result.load() == 1; }));
  exchange_.Disable();  // ends every wait
  ASSERT_TRUE(torvex_test::WaitFor([&] { return second.result.load() != -1; }));
  second.thread.join();
  third.thread.join();
}

}  // namespace
