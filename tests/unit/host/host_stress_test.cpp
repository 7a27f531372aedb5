// Two clients sending messages while device clears come from the controllers, bounded in rounds: the
// parser, the clients and the engine must stay consistent (every reply that arrives is a whole reply
// and the asking client's own, every client answers afterwards, nothing hangs). Run under the tsan preset as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_fixture.h"

namespace torvex_test {
namespace {

class HostStressTest : public HostTest {};

// Each client sets its own event status enable value in every round (its own registers) and asks for it
// back: a reply that went to the other client, or one left over from an earlier round, shows as a
// wrong number.
TEST_F(HostStressTest, TwoClientsWithDeviceClearsStayConsistent) {
  constexpr int kRounds = 60;
  std::atomic<bool> failed{false};

  // `base` + round is the client's value of the round: A's values and B's never meet.
  auto drive = [&](HostClient& client, int base) {
    for (int round = 0; round < kRounds && !failed; ++round) {
      const std::string value = std::to_string(base + round);
      if (round % 4 == 3) {
        // A clear while a message is queued, running or done. The message asks for no reply: one
        // that ran after the clear would leave a reply that the next read would take.
        client.Write("*ESE " + value + ";:*WAI");
        client.Transport().HostDeviceClear();
        if (!WaitFor([&] { return client.Transport().WaitIdle(100); })) {
          ADD_FAILURE() << "transport not idle after a clear in round " << round;
          failed = true;
        }
        continue;
      }
      client.Write("*ESE " + value + ";*ESE?;:CONF:MEAS:LEV?");
      // The whole message is with the device before the controller reads (else the read would be
      // one of an unterminated query).
      if (!client.Transport().WaitWritten()) {
        ADD_FAILURE() << "message not taken in round " << round;
        failed = true;
        break;
      }
      const std::string text = client.Read();
      // Each reply is this client's of this round, and whole: the value, then the level and its unit.
      if (text.rfind(value + ";", 0) != 0 || text.size() <= value.size() + 1 || text.back() != '\n') {
        ADD_FAILURE() << "round " << round << " of the client with values from " << base << ": reply '" << text << "'";
        failed = true;
      }
    }
  };

  std::thread first([&] { drive(A(), 0); });
  std::thread second([&] { drive(B(), 100); });
  first.join();
  second.join();
  EXPECT_FALSE(failed.load());

  // Both clients answer afterwards, each with its own value.
  for (auto [client, value] : {std::pair{&A(), "7"}, std::pair{&B(), "201"}}) {
    client->Transport().HostDeviceClear();
    EXPECT_TRUE(client->Transport().WaitIdle());
    EXPECT_TRUE(WaitFor([&] { return Parser().Idle(); }));
    EXPECT_TRUE(client->Send(std::string("*ESE ") + value));
    client->Errors();
  }
  EXPECT_EQ(A().Query("*ESE?"), "7\n");
  EXPECT_EQ(B().Query("*ESE?"), "201\n");
}

TEST_F(HostStressTest, ClientsComeAndGoWhileOthersSendMessages) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread sender([&] {
    while (!stop) {
      if (B().Query("FORM?") == "ASCii\n") ++answered;
      else break;
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto client = std::make_unique<HostClient>(&Parser());
    ASSERT_TRUE(client->Ready());
    client->Write("*WAI;:FORM?");
    if (round % 2 == 0) client->Read();
    client.reset();
  }
  stop = true;
  sender.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(B().Query("FORM?"), "ASCii\n");
  B().Errors();
}

}  // namespace
}  // namespace torvex_test
