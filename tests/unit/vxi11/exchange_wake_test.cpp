// How the message exchange lets writes of several links move on: the two writes at the head of the
// line are woken by the changes that may concern them, the ones further back stay parked until they
// come that far (or their link is cancelled); a change made inside a link operation wakes a parked
// wait only when that operation leaves; and the next write sets the owner's response aside once the
// device takes input again (or once it has waited long enough for that, or at once for a device seen
// to take input only after its response has gone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/brief_wait.h"
#include "support/wait_for.h"
#include "vxi11/CVxi11MessageExchange.h"

namespace {

using Step = CVxi11MessageExchange::WriteStep;
using Clock = std::chrono::steady_clock;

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
    for (std::uint32_t lid : {1u, 2u, 3u, 4u}) exchange_.Open(lid, nullptr);
    exchange_.InputPosted();
    // Link 1 writes a query: the device works on it.
    ASSERT_EQ(StepOf(1), Step::kProceed);
    ASSERT_TRUE(exchange_.Claim(1, true, false));
    exchange_.MessageDelivered(1);
  }
  void TearDown() override { exchange_.Disable(); }

  Step StepOf(std::uint32_t lid) {
    std::uint32_t owner = 0;
    std::uint64_t seen = 0;
    return exchange_.NextWriteStep(lid, true, &owner, &seen);
  }
  // Links 2, 3 and 4 write in this order while link 1's message is with the device; all have parked.
  // The second write is woken early only while the process's waits may look: a look of theirs on a
  // busy machine may have stopped looks for a while, and nothing in the process looks any more now.
  void QueueThreeWrites() {
    for (int i = 0; i < 3; ++i) writes_[i].Start(exchange_, 2u + static_cast<std::uint32_t>(i));
    ASSERT_TRUE(torvex_test::WaitFor([&] { return exchange_.Parked() == 3; }));
    ASSERT_TRUE(torvex_test::WaitFor([] { return !platform::brief_wait::ProcessorsShared(Clock::now()); }));
  }
  void JoinWrites() {
    exchange_.Disable();  // ends the waits still running
    for (ParkedWrite& write : writes_) {
      if (write.thread.joinable()) write.thread.join();
    }
  }

  CVxi11MessageExchange exchange_;
  ParkedWrite writes_[3];
};

TEST_F(ExchangeWakeTest, AQueuedWriteStaysParkedUntilItComesSecond) {
  QueueThreeWrites();
  // Link 1's response is queued: the first two writes hear of it; the third may not move anyway.
  exchange_.ResponseQueued();
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[0].result.load() == 1 && writes_[1].result.load() == 1; }));
  EXPECT_EQ(exchange_.Parked(), 1);
  EXPECT_EQ(writes_[2].result.load(), -1);
  // The first write leaves the line (it gave up): the last one is second now.
  exchange_.EndOperation(2);
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[2].result.load() == 1; }));
  JoinWrites();
}

TEST_F(ExchangeWakeTest, WithTheProcessorsSharedOnlyTheFirstQueuedWriteIsWoken) {
  QueueThreeWrites();
  platform::brief_wait::ProcessorShared(Clock::now());  // as a look that found its processor taken
  exchange_.ResponseQueued();
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[0].result.load() == 1; }));
  EXPECT_TRUE(torvex_test::WaitFor([&] { return exchange_.Parked() == 2; }));
  EXPECT_EQ(writes_[1].result.load(), -1);
  // The first write leaves the line: the second is first now and moves on.
  exchange_.EndOperation(2);
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[1].result.load() == 1; }));
  JoinWrites();
}

TEST_F(ExchangeWakeTest, ACancelledQueuedWriteIsWokenAtOnce) {
  exchange_.BeginOperation(4);
  QueueThreeWrites();
  exchange_.Abort(4);  // device_abort on link 4's write, the last in line
  EXPECT_TRUE(torvex_test::WaitFor([&] { return writes_[2].result.load() == 1; }));
  JoinWrites();
}

bool AllWoken(const ParkedWrite (&writes)[3]) {
  for (const ParkedWrite& write : writes) {
    if (write.result.load() != 1) return false;
  }
  return true;
}

TEST_F(ExchangeWakeTest, AChangeInsideALinkOperationWakesParkedWaitsWhenTheOperationLeaves) {
  QueueThreeWrites();
  // This thread runs a link operation that takes link 2 out of the line: link 3 is first now and
  // link 4 second, and link 2's own wait hears of it too.
  exchange_.EnterLinkOperation();
  exchange_.EndOperation(2);
  EXPECT_EQ(exchange_.OwedWakeUps(), 3);
  for (const ParkedWrite& write : writes_) EXPECT_EQ(write.result.load(), -1);
  exchange_.LeaveLinkOperation();
  EXPECT_EQ(exchange_.OwedWakeUps(), 0);
  EXPECT_TRUE(torvex_test::WaitFor([&] { return AllWoken(writes_); }));
  JoinWrites();
}

TEST_F(ExchangeWakeTest, AWaitOfTheOperationItselfWakesWhatItOwesFirst) {
  QueueThreeWrites();
  exchange_.EnterLinkOperation();
  exchange_.EndOperation(2);
  EXPECT_EQ(exchange_.OwedWakeUps(), 3);
  // The operation waits for something of its own (briefly): what it owes goes out before.
  std::uint64_t seen = 0;
  std::uint32_t owner = 0;
  exchange_.NextWriteStep(1, true, &owner, &seen);
  exchange_.Wait(seen, 1, 1, nullptr);
  EXPECT_EQ(exchange_.OwedWakeUps(), 0);
  EXPECT_TRUE(torvex_test::WaitFor([&] { return AllWoken(writes_); }));
  exchange_.LeaveLinkOperation();
  JoinWrites();
}

// The next write's steps once link 1's response is queued: it waits for the device to take input,
// then sets the response aside and may claim the exchange in the same turn; the write behind it waits.
TEST_F(ExchangeWakeTest, TheFirstWriteSetsTheResponseAsideOnceTheDeviceTakesInput) {
  EXPECT_EQ(StepOf(2), Step::kWait);  // nothing queued yet
  EXPECT_EQ(StepOf(3), Step::kWait);
  exchange_.ResponseQueued();
  EXPECT_EQ(StepOf(2), Step::kWaitForInput);
  EXPECT_EQ(StepOf(3), Step::kWait);
  exchange_.InputPosted();
  std::uint32_t owner = 0;
  std::uint64_t seen = 0;
  ASSERT_EQ(exchange_.NextWriteStep(2, true, &owner, &seen), Step::kSetAside);
  EXPECT_EQ(owner, 1u);
  EXPECT_EQ(StepOf(3), Step::kWait);  // one set-aside at a time
  std::vector<std::uint8_t> bytes = {'A', '\n'};
  exchange_.FinishSetAside(1, &bytes, true);
  EXPECT_TRUE(exchange_.HasMailbox(1));
  EXPECT_FALSE(exchange_.Claim(3, true, false));  // not first in line
  EXPECT_TRUE(exchange_.Claim(2, true, false));
  EXPECT_EQ(exchange_.Owner(), 2u);
}

// A device that takes input only after its response has gone out (as an application may) still has
// the response set aside: the write waits no longer than its patience for the input, and not at all
// for the device's next responses, until the device takes input with a response queued again.
TEST_F(ExchangeWakeTest, AResponseIsSetAsideWhenTheDeviceKeepsItsInputTooLong) {
  exchange_.ResponseQueued();
  ASSERT_EQ(StepOf(2), Step::kWaitForInput);
  Step step = Step::kWaitForInput;
  ASSERT_TRUE(torvex_test::WaitFor([&] { return (step = StepOf(2)) != Step::kWaitForInput; }));
  EXPECT_EQ(step, Step::kSetAside);
  std::vector<std::uint8_t> bytes = {'A', '\n'};
  exchange_.FinishSetAside(1, &bytes, true);
  EXPECT_FALSE(exchange_.Claim(2, true, false));  // the device takes no input yet
  EXPECT_EQ(StepOf(2), Step::kWait);
  exchange_.InputPosted();
  EXPECT_EQ(StepOf(2), Step::kProceed);
  ASSERT_TRUE(exchange_.Claim(2, true, false));
  exchange_.MessageDelivered(2);

  // Link 2's query is answered; link 3's write sets the response aside without waiting.
  exchange_.ResponseQueued();
  std::uint32_t owner = 0;
  std::uint64_t seen = 0;
  ASSERT_EQ(exchange_.NextWriteStep(3, true, &owner, &seen), Step::kSetAside);
  EXPECT_EQ(owner, 2u);
  exchange_.FinishSetAside(2, &bytes, true);
  exchange_.InputPosted();
  ASSERT_TRUE(exchange_.Claim(3, true, false));
  exchange_.MessageDelivered(3);

  // This time the device takes input with link 3's response still queued: it is waited for again.
  exchange_.ResponseQueued();
  exchange_.InputPosted();
  ASSERT_EQ(exchange_.NextWriteStep(4, true, &owner, &seen), Step::kSetAside);
  exchange_.FinishSetAside(3, &bytes, true);
  ASSERT_TRUE(exchange_.Claim(4, true, false));
  exchange_.MessageDelivered(4);
  exchange_.ResponseQueued();
  EXPECT_EQ(StepOf(1), Step::kWaitForInput);
}

// A device that took input only once its owner had read the response is not waited for at its next
// responses (the write sets them aside at once), except at every kVxi11InputRetryEvery-th, which tries
// again whether it was only a race with the owner's read.
TEST_F(ExchangeWakeTest, ADeviceThatWaitedForItsOwnersReadIsTriedAgainNowAndThen) {
  exchange_.ResponseQueued();
  ASSERT_EQ(StepOf(2), Step::kWaitForInput);
  std::uint64_t seen = 0;
  ASSERT_EQ(exchange_.NextReadStep(1, false, &seen), CVxi11MessageExchange::ReadStep::kDevice);
  exchange_.ResponseTaken(1);
  exchange_.InputPosted();
  ASSERT_EQ(StepOf(2), Step::kProceed);
  ASSERT_TRUE(exchange_.Claim(2, true, false));
  exchange_.MessageDelivered(2);

  std::uint32_t owner = 2;
  std::uint32_t writer = 3;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t response = 1; response <= kVxi11InputRetryEvery; ++response) {
    SCOPED_TRACE(response);
    exchange_.ResponseQueued();
    std::uint32_t set_aside_for = 0;
    const Step step = exchange_.NextWriteStep(writer, true, &set_aside_for, &seen);
    if (response < kVxi11InputRetryEvery) {
      ASSERT_EQ(step, Step::kSetAside);
    } else {
      ASSERT_EQ(step, Step::kWaitForInput);
      break;
    }
    EXPECT_EQ(set_aside_for, owner);
    bytes = {'A', '\n'};
    exchange_.FinishSetAside(owner, &bytes, true);
    exchange_.InputPosted();
    ASSERT_TRUE(exchange_.Claim(writer, true, false));
    exchange_.MessageDelivered(writer);
    std::swap(owner, writer);
  }
}

}  // namespace
