// How the message exchange lets writes of several links move on: the write at the head of the line
// is woken by the changes that may concern it, the ones behind it wait unwoken until they come first
// (or their link is cancelled); and the first write takes the owner's response aside as soon as it is
// queued, then claims the exchange once the device takes input again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait_for.h"
#include "vxi11/CVxi11MessageExchange.h"

namespace {

using Step = CVxi11MessageExchange::WriteStep;

struct QueuedWrite {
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
    for (std::uint32_t lid : {1u, 2u, 3u, 4u}) exchange_.Open(lid, nullptr);
    exchange_.InputPosted();
    // Link 1 writes a query: the device works on it.
    ASSERT_EQ(StepOf(1), Step::kProceed);
    ASSERT_TRUE(exchange_.Claim(1, true, false));
    exchange_.MessageDelivered(1);
  }
  void TearDown() override { JoinWrites(); }

  Step StepOf(std::uint32_t lid) {
    std::uint32_t owner = 0;
    std::uint64_t seen = 0;
    return exchange_.NextWriteStep(lid, true, &owner, &seen);
  }
  // Links 2, 3 and 4 write in this order while link 1's message is with the device; all wait.
  void QueueThreeWrites() {
    for (int i = 0; i < 3; ++i) writes_[i].Start(exchange_, 2u + static_cast<std::uint32_t>(i));
    ASSERT_TRUE(torvex_test::WaitFor([&] { return exchange_.Waiting() == 3; }));
  }
  void JoinWrites() {
    exchange_.Disable();  // ends the waits still running
    for (QueuedWrite& write : writes_) {
      if (write.thread.joinable()) write.thread.join();
    }
  }

  CVxi11MessageExchange exchange_;
  QueuedWrite writes_[3];
};

TEST_F(ExchangeWakeTest, OnlyTheFirstQueuedWriteIsWokenUntilTheNextComesFirst) {
  QueueThreeWrites();
  // Link 1's response is queued: the first write hears of it; the others could not move anyway.
  exchange_.ResponseQueued();
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[0].result.load() == 1; }));
  EXPECT_EQ(exchange_.Waiting(), 2);
  EXPECT_EQ(exchange_.Woken(), 0);
  EXPECT_EQ(writes_[1].result.load(), -1);
  EXPECT_EQ(writes_[2].result.load(), -1);
  // The first write leaves the line (it gave up): the second is first now, the third still waits.
  exchange_.EndOperation(2);
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[1].result.load() == 1; }));
  EXPECT_EQ(exchange_.Waiting(), 1);
  EXPECT_EQ(writes_[2].result.load(), -1);
}

TEST_F(ExchangeWakeTest, ACancelledQueuedWriteIsWokenAtOnce) {
  exchange_.BeginOperation(4);
  QueueThreeWrites();
  exchange_.Abort(4);  // device_abort on link 4's write, the last in line
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[2].result.load() == 1; }));
  EXPECT_EQ(writes_[1].result.load(), -1);  // the first in line hears of every change; the second not
}

// The next write's steps once link 1's response is queued, whether the device takes input before its
// response is gone or only after: the write sets the response aside at once and claims the exchange
// once the device takes input; the write behind it waits.
TEST_F(ExchangeWakeTest, TheFirstWriteSetsTheResponseAsideAndClaimsOnceTheDeviceTakesInput) {
  for (const bool input_before_set_aside : {true, false}) {
    SCOPED_TRACE(input_before_set_aside ? "input taken with the response queued" : "input taken after");
    exchange_.Enable();
    exchange_.InputPosted();
    ASSERT_EQ(StepOf(1), Step::kProceed);
    ASSERT_TRUE(exchange_.Claim(1, true, false));
    exchange_.MessageDelivered(1);
    EXPECT_EQ(StepOf(2), Step::kWait);  // nothing queued yet
    EXPECT_EQ(StepOf(3), Step::kWait);
    exchange_.ResponseQueued();
    if (input_before_set_aside) exchange_.InputPosted();
    std::uint32_t owner = 0;
    std::uint64_t seen = 0;
    ASSERT_EQ(exchange_.NextWriteStep(2, true, &owner, &seen), Step::kSetAside);
    EXPECT_EQ(owner, 1u);
    EXPECT_EQ(StepOf(3), Step::kWait);  // one set-aside at a time, by the first in line
    std::vector<std::uint8_t> bytes = {'A', '\n'};
    exchange_.FinishSetAside(1, &bytes, true);
    EXPECT_TRUE(exchange_.HasMailbox(1));
    EXPECT_FALSE(exchange_.Claim(3, true, false));  // not first in line
    if (!input_before_set_aside) {
      EXPECT_FALSE(exchange_.Claim(2, true, false));  // the device takes no input yet
      EXPECT_EQ(StepOf(2), Step::kWait);
      exchange_.InputPosted();
    }
    EXPECT_EQ(StepOf(2), Step::kProceed);
    EXPECT_TRUE(exchange_.Claim(2, true, false));
    EXPECT_EQ(exchange_.Owner(), 2u);
    exchange_.EndOperation(3);  // link 3 gives up its place in line
    exchange_.Disable();
  }
}

}  // namespace
