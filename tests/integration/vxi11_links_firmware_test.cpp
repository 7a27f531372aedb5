// The whole firmware over VXI-11 with clients that misbehave: one aborts its own reads, reads while a
// command is still being processed, leaves a read waiting and goes away, writes queries and never reads
// them, aborts and clears at random, holds the device lock, leaves a message without END and goes
// quiet, or holds a place in the connection table without ever calling. Beside each, a well-behaved
// client keeps asking *IDN? with its own time-out: every one of its queries is answered, while the
// other client misbehaves and after it has gone, and no client ever receives another client's answer.
// Each test prints what the well-behaved client saw (queries, failures, slowest answer) or what it
// measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_process.h"
#include "support/free_port.h"
#include "support/vxi11_client.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::FirmwareProcess;
using torvex_test::Vxi11Client;
using torvex_test::WaitFor;
using vxi11_test::RawClient;

// A measurement and the completion query behind it: its answer is told apart from any other link's
// answer and from a part of one, also when the measurement finds nothing in time on a loaded machine
// (no value, and the error in the device's queue).
constexpr char kMeasure[] = "MEAS? 1.5,3,(@1);*OPC?\n";
constexpr char kMeasured[] = "1.500 T;1\n";
constexpr char kMeasuredNothing[] = ";1\n";

bool IsMeasurement(const std::string& data) { return data == kMeasured || data == kMeasuredNothing; }

// MAV: the status byte's bit for a response waiting to be read.
constexpr std::uint32_t kMessageAvailable = 0x10;

// The connections the firmware serves at once, and how long it keeps one without a link that sends no
// call (or stops in the middle of one).
constexpr int kPlaces = 32;
constexpr long kIdleMs = 5000;

long MillisecondsSince(std::chrono::steady_clock::time_point begin) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
}

// Watches connections the firmware is expected to close (it never answers them) until it has closed
// every one or `deadline_ms` (since `begin`) has come; a deadline already past looks once. For each
// connection i still marked open ((*closed_ms)[i] < 0) that is found closed, (*closed_ms)[i] gets the
// time since `begin` at which it was found so.
void NoteCloses(const std::vector<RawClient*>& clients, std::chrono::steady_clock::time_point begin, long deadline_ms,
                std::vector<long>* closed_ms) {
  for (;;) {
    std::vector<pollfd> watch;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if ((*closed_ms)[i] >= 0) continue;
      watch.push_back({clients[i]->fd(), POLLIN | POLLRDHUP, 0});
      which.push_back(i);
    }
    if (watch.empty()) return;
    const long left_ms = std::max(0L, deadline_ms - MillisecondsSince(begin));
    if (poll(watch.data(), watch.size(), static_cast<int>(left_ms)) < 0 && errno != EINTR) return;
    const long now_ms = MillisecondsSince(begin);
    for (std::size_t k = 0; k < watch.size(); ++k) {
      if (watch[k].revents == 0) continue;
      std::uint8_t byte = 0;
      const ssize_t n = recv(watch[k].fd, &byte, 1, MSG_DONTWAIT);
      // An orderly close or a reset; a byte the firmware sent (none is owed) is read and ignored.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        (*closed_ms)[which[k]] = now_ms;
      }
    }
    if (left_ms == 0) return;
  }
}

// Asks *IDN? on its own link, in its own thread, until stopped: counts what it saw.
class WellBehavedClient {
 public:
  WellBehavedClient(std::uint16_t core_port, std::string identity, std::uint32_t io_timeout)
      : identity_(std::move(identity)), io_timeout_(io_timeout) {
    connected_ = client_.Connect(core_port) && client_.CreateLink().Ok();
    if (connected_) thread_ = std::thread([this] { Run(); });
  }
  ~WellBehavedClient() { Stop(); }

  bool Connected() const { return connected_; }
  // Waits until at least `more` further queries were answered (or failed).
  bool WaitForQueries(int more, std::chrono::milliseconds limit = 60s) {
    const int target = queries_.load() + more;
    return WaitFor([&] { return queries_.load() >= target; }, limit);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Queries() const { return queries_.load(); }
  int Failures() const { return failures_.load(); }
  long SlowestMs() const { return slowest_ms_.load(); }
  std::string FirstFailure() {
    std::lock_guard<std::mutex> hold(mutex_);
    return first_failure_;
  }
  std::string Summary() const {
    return std::to_string(queries_.load()) + " queries, " + std::to_string(failures_.load()) + " failed, slowest " +
           std::to_string(slowest_ms_.load()) + " ms";
  }

 private:
  void Run() {
    while (!stop_.load()) {
      const Vxi11Client::Reply reply = client_.Query("*IDN?\n", io_timeout_);
      if (!reply.Ok() || reply.data != identity_) {
        ++failures_;
        std::lock_guard<std::mutex> hold(mutex_);
        if (first_failure_.empty()) {
          first_failure_ = "error " + std::to_string(reply.error) + " after " + std::to_string(reply.took.count()) +
                           " ms, data '" + reply.data + "'";
        }
      }
      slowest_ms_ = std::max<long>(slowest_ms_.load(), static_cast<long>(reply.took.count()));
      ++queries_;
    }
  }

  Vxi11Client client_;
  std::string identity_;
  std::uint32_t io_timeout_;
  bool connected_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<int> failures_{0};
  std::atomic<long> slowest_ms_{0};
  std::mutex mutex_;
  std::string first_failure_;
};

class Vxi11LinksFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(fw_.Root());
    std::ofstream(fw_.Root() / "board.conf", std::ios::trunc) << "flash-blocks 64\nplug 1 probe\n";
    portmapper_ = torvex_test::FreeLoopbackPort();
    ASSERT_NE(portmapper_, 0);
    fw_.Start({"--portmapper-port", std::to_string(portmapper_), "--nbns-ports", "0,0"});
    ASSERT_TRUE(fw_.WaitForOutput("board: ready")) << fw_.Output();
    ASSERT_EQ(fw_.Board("field 1.5"), "ok");
    ASSERT_TRUE(WaitFor([&] { return (core_port_ = torvex_test::Vxi11CorePort(portmapper_)) != 0; }, 30s))
        << fw_.Output();
    // The portmapper may name the core channel before the device is there: create_link answers
    // "invalid address" (21) until the firmware has enabled inst0.
    std::unique_ptr<Vxi11Client> client;
    ASSERT_TRUE(WaitFor([&] { return (client = Connect()) != nullptr; }, 30s)) << fw_.Output();
    const Vxi11Client::Reply reply = client->Query("*IDN?\n");
    ASSERT_TRUE(reply.Ok()) << reply.error;
    identity_ = reply.data;
    ASSERT_NE(identity_.find(','), std::string::npos) << identity_;
  }
  void TearDown() override {
    fw_.Signal(SIGTERM);
    EXPECT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
  }

  // A new connection with one link to inst0, or null.
  std::unique_ptr<Vxi11Client> Connect(bool lock_device = false) {
    auto client = std::make_unique<Vxi11Client>();
    if (!client->Connect(core_port_) || !client->CreateLink(lock_device).Ok()) return nullptr;
    return client;
  }
  std::unique_ptr<WellBehavedClient> StartWellBehaved(std::uint32_t io_timeout = 5000) {
    auto client = std::make_unique<WellBehavedClient>(core_port_, identity_, io_timeout);
    EXPECT_TRUE(client->Connected());
    return client;
  }
  static void Report(const char* what, WellBehavedClient& client) {
    std::printf("well-behaved client, %s: %s\n", what, client.Summary().c_str());
  }

  FirmwareProcess fw_;
  std::uint16_t portmapper_ = 0;
  std::uint16_t core_port_ = 0;
  std::string identity_;
};

// A query written while another link's measurement runs waits for it (its response is set aside for
// its link) and gets its own answer; the measuring link reads its own result afterwards.
TEST_F(Vxi11LinksFirmware, AQueryDuringAnotherLinksMeasurementGetsItsOwnAnswer) {
  auto measuring = Connect();
  auto asking = Connect();
  ASSERT_TRUE(measuring && asking);
  for (std::uint32_t io_timeout : {60u, 60u, 100u, 100u, 200u, 400u}) {
    ASSERT_TRUE(measuring->Write(kMeasure).Ok());
    const Vxi11Client::Reply answer = asking->Query("*IDN?\n", io_timeout);
    // In time, or a time-out of its own when the measurement took longer: never the other's result.
    EXPECT_TRUE(answer.Ok() ? answer.data == identity_ : answer.error == torvex_test::kVxi11ErrorIoTimeout)
        << answer.error << " '" << answer.data << "'";
    const Vxi11Client::Reply measured = measuring->Read(10000);
    EXPECT_TRUE(measured.Ok()) << measured.error;
    EXPECT_TRUE(IsMeasurement(measured.data)) << measured.data;
  }
}

// One client measures, two ask *IDN?, one aborts its own reads of measurements 50 ms after asking:
// every reply of every link is its own.
TEST_F(Vxi11LinksFirmware, AnAbortedReadNeverHandsItsResponseToAnotherLink) {
  constexpr int kAbortRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> crossed{0};
  std::mutex mutex;
  std::vector<std::string> wrong;
  auto note = [&](const std::string& who, const Vxi11Client::Reply& reply) {
    ++crossed;
    std::lock_guard<std::mutex> hold(mutex);
    wrong.push_back(who + ": error " + std::to_string(reply.error) + " '" + reply.data + "'");
  };
  auto measurer = std::thread([&] {
    auto client = Connect();
    while (client && !stop.load()) {
      const Vxi11Client::Reply reply = client->Query(kMeasure, 10000);
      if (!reply.Ok() || !IsMeasurement(reply.data)) note("measurer", reply);
    }
  });
  std::vector<std::thread> askers;
  for (int k = 0; k < 2; ++k) {
    askers.emplace_back([&] {
      auto client = Connect();
      while (client && !stop.load()) {
        const Vxi11Client::Reply reply = client->Query("*IDN?\n", 10000);
        if (!reply.Ok() || reply.data != identity_) note("asker", reply);
      }
    });
  }
  auto aborting = Connect();
  ASSERT_TRUE(aborting && aborting->ConnectAbort());
  int aborted = 0;
  for (int round = 0; round < kAbortRounds; ++round) {
    ASSERT_TRUE(aborting->Write(kMeasure, 10000).Ok());
    ASSERT_TRUE(aborting->SendRead(10000));
    // The client's own pace: it gives up on its read 50 ms after asking (no condition to wait for).
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(aborting->Abort().Ok());
    const Vxi11Client::Reply reply = aborting->ReceiveRead(30s);
    ASSERT_TRUE(reply.answered);
    if (reply.error == torvex_test::kVxi11ErrorAbort) {
      ++aborted;
    } else if (reply.error != 0 || !IsMeasurement(reply.data)) {
      note("aborting", reply);
    }
    // Its next query is answered with its own answer, whatever was left of the aborted one.
    const Vxi11Client::Reply next = aborting->Query("*IDN?\n", 10000);
    if (!next.Ok() || next.data != identity_) note("aborting, next query", next);
  }
  stop = true;
  measurer.join();
  for (std::thread& t : askers) t.join();
  std::printf("%d of %d reads aborted\n", aborted, kAbortRounds);
  EXPECT_EQ(crossed.load(), 0);
  for (const std::string& w : wrong) ADD_FAILURE() << w;
}

// A read that comes while a command without reply is still being processed times out (nothing is
// owed to it), and the device takes the next message; the other client is not held up meanwhile.
TEST_F(Vxi11LinksFirmware, AReadWhileACommandIsProcessedTimesOutAndTheNextQueryIsAnswered) {
  auto well = StartWellBehaved();
  auto careless = Connect();
  ASSERT_TRUE(careless);
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(careless->Write("*CLS\n").Ok());
    const Vxi11Client::Reply early = careless->Read(50);
    EXPECT_EQ(early.error, torvex_test::kVxi11ErrorIoTimeout);
    const Vxi11Client::Reply next = careless->Query("*IDN?\n", 3000);
    EXPECT_TRUE(next.Ok()) << "round " << round << ": error " << next.error;
    EXPECT_EQ(next.data, identity_);
  }
  Report("while the other client read too early", *well);
  careless.reset();
  ASSERT_TRUE(well->WaitForQueries(5));
  well->Stop();
  Report("in all", *well);
  EXPECT_EQ(well->Failures(), 0) << well->FirstFailure();
}

// A device trigger in the middle of a client's message: the message goes on after it and is answered,
// and the device stays awake for every client.
TEST_F(Vxi11LinksFirmware, ATriggerInTheMiddleOfAMessageLeavesTheDeviceAwake) {
  auto well = StartWellBehaved(3000);
  auto careless = Connect();
  ASSERT_TRUE(careless);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(careless->Write("*ID", 3000, 0).Ok());
    EXPECT_TRUE(careless->Trigger(3000).Ok());
    ASSERT_TRUE(careless->Write("N?\n", 3000).Ok());
    const Vxi11Client::Reply answer = careless->Read(3000);
    EXPECT_TRUE(answer.Ok()) << "round " << round << ": error " << answer.error;
    EXPECT_EQ(answer.data, identity_);
  }
  careless.reset();
  ASSERT_TRUE(well->WaitForQueries(5));
  well->Stop();
  Report("in all", *well);
  EXPECT_EQ(well->Failures(), 0) << well->FirstFailure();
}

// A read left waiting without limit by a client that then goes away (closes its connection, or aborts
// the read) holds nothing: the other client's queries are answered while it waits and after, and a
// device lock of the client that went is released.
TEST_F(Vxi11LinksFirmware, AReadLeftWaitingByAClientThatGoesAwayHoldsNothing) {
  enum class Leaves { kClosesTheConnection, kAbortsTheRead, kClosesHoldingTheLock };
  for (Leaves how : {Leaves::kClosesTheConnection, Leaves::kAbortsTheRead, Leaves::kClosesHoldingTheLock}) {
    SCOPED_TRACE(static_cast<int>(how));
    const bool locks = how == Leaves::kClosesHoldingTheLock;
    auto leaving = Connect();
    ASSERT_TRUE(leaving);
    if (locks) {
      ASSERT_TRUE(leaving->Lock().Ok());
    }
    ASSERT_TRUE(leaving->ConnectAbort());
    ASSERT_TRUE(leaving->SendRead(torvex_test::kVxi11NoTimeout));
    auto other = Connect();
    ASSERT_TRUE(other);
    for (int k = 0; k < 3; ++k) {
      const Vxi11Client::Reply reply = other->Query("*IDN?\n", 1000);
      if (locks) {
        EXPECT_EQ(reply.error, torvex_test::kVxi11ErrorLocked);
      } else {
        EXPECT_TRUE(reply.Ok()) << reply.error;
        EXPECT_EQ(reply.data, identity_);
      }
    }
    if (how == Leaves::kAbortsTheRead) {
      EXPECT_TRUE(leaving->Abort().Ok());
      const Vxi11Client::Reply ended = leaving->ReceiveRead(5s);
      EXPECT_TRUE(ended.answered);
      EXPECT_EQ(ended.error, torvex_test::kVxi11ErrorAbort);
      const Vxi11Client::Reply again = leaving->Query("*IDN?\n", 3000);
      EXPECT_TRUE(again.Ok()) << again.error;
    } else {
      leaving->Close();
    }
    // After it went: its lock is free (within the lock wait), and queries and a device clear of the other
    // links work within their time.
    const Vxi11Client::Reply lock = other->Lock(torvex_test::kVxi11FlagWaitLock, 2000);
    EXPECT_TRUE(lock.Ok()) << lock.error;
    EXPECT_TRUE(other->Unlock().Ok());
    auto well = StartWellBehaved(2000);
    ASSERT_TRUE(well->WaitForQueries(5));
    const Vxi11Client::Reply clear = other->Clear(2000);
    EXPECT_TRUE(clear.Ok()) << clear.error;
    ASSERT_TRUE(well->WaitForQueries(5));
    well->Stop();
    Report("after the client went", *well);
    EXPECT_EQ(well->Failures(), 0) << well->FirstFailure();
  }
}

// Links that write a query and never read (eight connections of ten links each): each response is kept
// for its own link (every late read gets its own answer), and the other client's queries are not held
// up by them.
TEST_F(Vxi11LinksFirmware, ResponsesOfLinksThatDoNotReadAreKeptForThem) {
  constexpr int kConnections = 8;
  constexpr int kLinksEach = 10;
  std::vector<std::unique_ptr<Vxi11Client>> silent;
  std::vector<std::uint32_t> lids;
  auto well = StartWellBehaved(2000);
  for (int c = 0; c < kConnections; ++c) {
    silent.push_back(Connect());
    ASSERT_TRUE(silent.back());
    for (int l = 0; l < kLinksEach; ++l) {
      if (l > 0) {
        ASSERT_TRUE(silent.back()->CreateLink().Ok());
      }
      lids.push_back(silent.back()->Lid());
      const int k = static_cast<int>(lids.size());
      const Vxi11Client::Reply written = silent.back()->Write("*ESE " + std::to_string(k) + ";*ESE?\n", 5000);
      ASSERT_TRUE(written.Ok()) << k << ": " << written.error;
    }
  }
  ASSERT_TRUE(well->WaitForQueries(3));
  Report("beside links that do not read", *well);
  for (int k = 1; k <= static_cast<int>(lids.size()); ++k) {
    Vxi11Client& client = *silent[static_cast<std::size_t>((k - 1) / kLinksEach)];
    client.UseLid(lids[static_cast<std::size_t>(k - 1)]);
    const Vxi11Client::Reply late = client.Read(2000);
    EXPECT_TRUE(late.Ok()) << k << ": error " << late.error;
    EXPECT_EQ(late.data, std::to_string(k) + "\n") << k;
    EXPECT_EQ(late.value & torvex_test::kVxi11ReasonEnd, torvex_test::kVxi11ReasonEnd) << k;
  }
  // Nothing more is owed to them: a read is a time-out, not an empty success.
  const Vxi11Client::Reply nothing = silent.front()->Read(100);
  EXPECT_EQ(nothing.error, torvex_test::kVxi11ErrorIoTimeout);
  well->Stop();
  Report("in all", *well);
  EXPECT_EQ(well->Failures(), 0) << well->FirstFailure();
}

// Eight clients query at once, each on its own connection, each message answering with the client's
// own number: every client gets every answer of its own, whole, and none of another's; the device's
// error queue stays empty (no query was interrupted).
TEST_F(Vxi11LinksFirmware, EightClientsQueryingAtOnceEachGetTheirOwnAnswers) {
  constexpr int kClients = 8;
  constexpr int kQueriesEach = 300;
  std::vector<std::unique_ptr<Vxi11Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()) << c;
  }
  std::atomic<int> wrong{0};
  std::mutex mutex;
  std::string first_wrong;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      const std::string own = std::to_string(c + 1) + "\n";
      for (int q = 0; q < kQueriesEach; ++q) {
        const Vxi11Client::Reply reply =
            clients[static_cast<std::size_t>(c)]->Query("*ESE " + std::to_string(c + 1) + ";*ESE?\n", 5000);
        if (reply.Ok() && reply.data == own &&
            (reply.value & torvex_test::kVxi11ReasonEnd) == torvex_test::kVxi11ReasonEnd) {
          continue;
        }
        if (wrong++ == 0) {
          std::lock_guard<std::mutex> hold(mutex);
          first_wrong = "client " + std::to_string(c + 1) + ", query " + std::to_string(q) + ": error " +
                        std::to_string(reply.error) + ", data '" + reply.data + "'";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  const Vxi11Client::Reply errors = clients.front()->Query("SYST:ERR?\n");
  ASSERT_TRUE(errors.Ok()) << errors.error;
  EXPECT_EQ(errors.data.rfind("0,", 0), 0u) << errors.data;
}

// Four clients abort their own reads and eight clear the device at random: a well-behaved client's
// queries are answered within their time-out all along.
TEST_F(Vxi11LinksFirmware, AbortAndClearStormsDelayAWellBehavedClientOnlyBriefly) {
  auto well = StartWellBehaved(3000);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> storm;
  for (int k = 0; k < 4; ++k) {
    storm.emplace_back([&, k] {
      auto client = Connect();
      if (!client || !client->ConnectAbort()) {
        ++unexpected;
        return;
      }
      std::mt19937 random(static_cast<unsigned>(k));
      while (!stop.load()) {
        if (!client->Write(k % 2 == 0 ? kMeasure : "*IDN?\n", 3000).answered || !client->SendRead(3000)) {
          ++unexpected;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));  // the client's own pace
        if (!client->Abort().answered || !client->ReceiveRead(30s).answered) {
          ++unexpected;
          return;
        }
      }
    });
  }
  for (int k = 0; k < 8; ++k) {
    storm.emplace_back([&, k] {
      auto client = Connect();
      std::mt19937 random(static_cast<unsigned>(100 + k));
      while (client && !stop.load()) {
        if (random() % 2 == 0) client->Write("*IDN?\n", 3000);
        if (!client->Clear(3000).answered) {
          ++unexpected;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));  // the client's own pace
      }
    });
  }
  // The storm lasts while the well-behaved client asks 30 times.
  EXPECT_TRUE(well->WaitForQueries(30, 120s));
  Report("during the storm", *well);
  stop = true;
  for (std::thread& t : storm) t.join();
  ASSERT_TRUE(well->WaitForQueries(5));
  well->Stop();
  Report("in all", *well);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(well->Queries(), 10);
  EXPECT_EQ(well->Failures(), 0) << well->FirstFailure();
}

// Every refusal caused by another link's lock answers "device locked by another link" (11), with or
// without waitlock; a real I/O time-out stays 15.
TEST_F(Vxi11LinksFirmware, RefusalsBecauseOfAnotherLinksLockAnswerDeviceLocked) {
  auto holder = Connect();
  ASSERT_TRUE(holder && holder->Lock().Ok());
  auto other = Connect();
  ASSERT_TRUE(other);
  using Call = Vxi11Client::Reply (*)(Vxi11Client&);
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"device_lock", [](Vxi11Client& c) { return c.Lock(); }},
      {"device_lock with waitlock", [](Vxi11Client& c) { return c.Lock(torvex_test::kVxi11FlagWaitLock, 100); }},
      {"device_write", [](Vxi11Client& c) { return c.Write("*IDN?\n", 1000); }},
      {"device_write with waitlock",
       [](Vxi11Client& c) { return c.Write("*IDN?\n", 1000, torvex_test::kVxi11FlagEnd | 1, 100); }},
      {"device_read", [](Vxi11Client& c) { return c.Read(1000); }},
      {"device_readstb", [](Vxi11Client& c) { return c.ReadStb(1000); }},
      {"device_clear", [](Vxi11Client& c) { return c.Clear(1000); }},
  };
  for (const Case& c : cases) {
    const Vxi11Client::Reply reply = c.call(*other);
    EXPECT_TRUE(reply.answered) << c.name;
    EXPECT_EQ(reply.error, torvex_test::kVxi11ErrorLocked) << c.name;
  }
  Vxi11Client locking;
  ASSERT_TRUE(locking.Connect(core_port_));
  const Vxi11Client::Reply created = locking.CreateLink(true, 100);
  EXPECT_EQ(created.error, torvex_test::kVxi11ErrorLocked);
  EXPECT_EQ(created.value, 0u);

  ASSERT_TRUE(holder->Unlock().Ok());
  const Vxi11Client::Reply answered = other->Query("*IDN?\n", 2000);
  EXPECT_TRUE(answered.Ok()) << answered.error;
  // Nothing to read: a time-out of its own.
  EXPECT_EQ(other->Read(100).error, torvex_test::kVxi11ErrorIoTimeout);
}

// Every place is taken, by a slow client that holds a link and by connections that never send a call
// or stop in the middle of their first (sessions a program leaked before it made a link, a client that
// hung): a new client takes the place of one of them at once, makes its link and is answered. Each of the
// other connections without a link is closed once it has been quiet for the idle time, wherever it
// stopped: not before, and well within twice that. The slow client keeps its link.
TEST_F(Vxi11LinksFirmware, ConnectionsThatNeverCallDoNotShutOutANewClient) {
  auto slow = Connect();
  ASSERT_TRUE(slow);
  // What each connection sends before it goes quiet: nothing, one byte of a record mark, or a
  // create_link record up to the middle of its arguments.
  vxi11_test::CallSpec spec;
  spec.proc = torvex_test::kVxi11CreateLink;
  vxi11_test::Bytes record;
  vxi11_test::Put(&record, 0x80000000u | 60u);
  const vxi11_test::Bytes call = vxi11_test::Call(spec, vxi11_test::ArgWords({1, 0, 0}));
  record.insert(record.end(), call.begin(), call.end());
  struct Start {
    const char* sent;
    vxi11_test::Bytes bytes;
  };
  const Start starts[] = {{"nothing", {}}, {"one byte of a record mark", {0x80}}, {"half a create_link", record}};
  struct Stalled {
    std::unique_ptr<RawClient> client;
    const char* sent;
    long opened_ms;  // since `begin`, taken before the connection was made: it is quiet from no sooner
  };
  const auto begin = std::chrono::steady_clock::now();
  std::vector<Stalled> stalled;
  for (int i = 1; i < kPlaces; ++i) {
    const Start& start = starts[i % std::size(starts)];
    stalled.push_back({std::make_unique<RawClient>(), start.sent, MillisecondsSince(begin)});
    ASSERT_TRUE(stalled.back().client->Connect(core_port_)) << i;
    if (!start.bytes.empty()) {
      ASSERT_TRUE(stalled.back().client->SendRaw(start.bytes)) << i;
    }
  }
  const long fresh_ms = MillisecondsSince(begin);
  Vxi11Client fresh;
  ASSERT_TRUE(fresh.Connect(core_port_));
  const Vxi11Client::Reply link = fresh.CreateLink();
  ASSERT_TRUE(link.Ok()) << "answered " << link.answered << ", error " << link.error;
  const Vxi11Client::Reply answer = fresh.Query("*IDN?\n");
  EXPECT_TRUE(answer.Ok()) << answer.error;
  EXPECT_EQ(answer.data, identity_);
  std::printf("[ figures  ] with all %d places taken, a new client linked and answered in %ld ms\n", kPlaces,
              MillisecondsSince(begin) - fresh_ms);

  std::vector<RawClient*> clients;
  for (const Stalled& s : stalled) clients.push_back(s.client.get());
  std::vector<long> closed_ms(stalled.size(), -1);
  // The table was full: the new client's place was made by closing one of them.
  NoteCloses(clients, begin, 0, &closed_ms);
  EXPECT_GE(std::count_if(closed_ms.begin(), closed_ms.end(), [](long ms) { return ms >= 0; }), 1);
  // Every other one is closed by the idle time: no sooner than that after it was opened, and within
  // twice that.
  NoteCloses(clients, begin, stalled.back().opened_ms + 2 * kIdleMs, &closed_ms);
  int sooner = 0;
  long soonest_ms = -1;
  long latest_ms = -1;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const long quiet_ms = closed_ms[i] - stalled[i].opened_ms;
    if (closed_ms[i] < 0) {
      ADD_FAILURE() << "the connection that sent " << stalled[i].sent << " is still open "
                    << MillisecondsSince(begin) - stalled[i].opened_ms << " ms after it was opened";
    } else if (quiet_ms < kIdleMs) {
      ++sooner;
    } else {
      EXPECT_LE(quiet_ms, 2 * kIdleMs) << "the connection that sent " << stalled[i].sent;
      soonest_ms = soonest_ms < 0 ? quiet_ms : std::min(soonest_ms, quiet_ms);
      latest_ms = std::max(latest_ms, quiet_ms);
    }
  }
  // Only the one whose place the new client took went sooner.
  EXPECT_LE(sooner, 1);
  std::printf(
      "[ figures  ] %d connection(s) closed before the idle time; the others %ld to %ld ms after they "
      "were opened (idle time %ld ms)\n",
      sooner, soonest_ms, latest_ms, kIdleMs);
  const Vxi11Client::Reply later = slow->Query("*IDN?\n");
  EXPECT_TRUE(later.Ok()) << later.error;
  EXPECT_EQ(later.data, identity_);
}

// Link A writes "*ID" without END. While A goes on with its message within its hold (the I/O time-out
// of its write), the message stays A's, also while A's next call is still arriving; once A has been
// quiet for its hold, B's and C's queries (which wait meanwhile) go on, A's message is discarded, A's
// next write or read fails with error 17 and A's later "N?" is a message of its own, never the end of
// "*ID". B and C are answered no sooner than A's hold after A's write, and, when A goes on, only after
// A went on.
TEST_F(Vxi11LinksFirmware, AMessageWithoutEndHoldsTheDeviceOnlyWhileItsLinkGoesOnWithIt) {
  enum class Then { kWritesAgain, kReads, kGoesOnInTime, kGoesOnSlowly };
  struct Case {
    const char* name;
    Then then;
    std::uint32_t io_timeout;  // of A's calls: the hold of its message
  };
  const Case cases[] = {
      {"A writes again after its hold", Then::kWritesAgain, 500},
      {"A reads after its hold", Then::kReads, 500},
      {"A goes on with its message within its hold", Then::kGoesOnInTime, 3000},
      {"A's next part arrives more slowly than its hold", Then::kGoesOnSlowly, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Connect();
    auto b = Connect();
    auto other = Connect();
    ASSERT_TRUE(a && b && other);
    // Counted from before A's write: its hold starts when the write ends, which is no sooner.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->Write("*ID", c.io_timeout, 0).Ok());
    std::atomic<long> b_answered_ms{-1};
    std::atomic<long> other_answered_ms{-1};
    Vxi11Client::Reply b_answer;
    Vxi11Client::Reply other_answer;
    std::thread b_thread([&] {
      b_answer = b->Query("*IDN?\n", 10000);
      b_answered_ms = MillisecondsSince(begin);
    });
    std::thread other_thread([&] {
      other_answer = other->Query("*ESE 5;*ESE?\n", 10000);
      other_answered_ms = MillisecondsSince(begin);
    });
    long went_on_ms = -1;
    if (c.then == Then::kGoesOnInTime) {
      // Well inside the hold: the others still wait when A goes on.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.io_timeout / 3));
      went_on_ms = MillisecondsSince(begin);
      EXPECT_TRUE(a->Write("N?\n", c.io_timeout).Ok());
    }
    if (c.then == Then::kGoesOnSlowly) {
      // The record's first bytes within the hold, its last ones half a hold after the hold ran out.
      const std::chrono::milliseconds pause(c.io_timeout * 3 / 2);
      went_on_ms = MillisecondsSince(begin) + static_cast<long>(pause.count());
      const Vxi11Client::Reply written = a->SlowWrite("N?\n", c.io_timeout, 8, pause);
      EXPECT_TRUE(written.Ok()) << written.error;
    }
    if (went_on_ms >= 0) {
      const Vxi11Client::Reply own = a->Read(c.io_timeout);
      EXPECT_TRUE(own.Ok()) << own.error;
      EXPECT_EQ(own.data, identity_);
    }
    b_thread.join();
    other_thread.join();
    EXPECT_TRUE(b_answer.Ok()) << b_answer.error;
    EXPECT_EQ(b_answer.data, identity_);
    EXPECT_TRUE(other_answer.Ok()) << other_answer.error;
    EXPECT_EQ(other_answer.data, "5\n");
    const long first_answer_ms = std::min(b_answered_ms.load(), other_answered_ms.load());
    std::printf("[ figures  ] %s: the other links were answered %ld ms after A's part without END\n", c.name,
                first_answer_ms);
    if (went_on_ms < 0) {
      EXPECT_GE(first_answer_ms, static_cast<long>(c.io_timeout));
    } else {
      EXPECT_GE(first_answer_ms, went_on_ms);
    }
    if (c.then == Then::kWritesAgain) {
      const Vxi11Client::Reply refused = a->Write("N?\n", 1000);
      EXPECT_TRUE(refused.answered);
      EXPECT_EQ(refused.error, torvex_test::kVxi11ErrorIo);
      EXPECT_EQ(refused.value, 0u);
    }
    if (c.then == Then::kReads) {
      const Vxi11Client::Reply refused = a->Read(1000);
      EXPECT_TRUE(refused.answered);
      EXPECT_EQ(refused.error, torvex_test::kVxi11ErrorIo);
    }
    if (went_on_ms < 0) {
      // Nothing is owed to A for "N?": no reply, let alone the identity.
      EXPECT_TRUE(a->Write("N?\n", 1000).Ok());
      const Vxi11Client::Reply nothing = a->Read(300);
      EXPECT_EQ(nothing.error, torvex_test::kVxi11ErrorIoTimeout) << "'" << nothing.data << "'";
    }
    const Vxi11Client::Reply again = a->Query("*IDN?\n");
    EXPECT_TRUE(again.Ok()) << again.error;
    EXPECT_EQ(again.data, identity_);
  }
}

// A link whose next call stops midway (a client that hung while sending it) goes on for the longest
// hold from the call's first bytes and no longer: then its unfinished message is dropped and another
// link is answered.
TEST_F(Vxi11LinksFirmware, ACallThatStopsMidwayHoldsAnUnfinishedMessageForALimitedTime) {
  constexpr long kLongestHoldMs = 5000;
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write("*ID", 500, 0).Ok());
  vxi11_test::CallSpec spec;
  spec.proc = torvex_test::kVxi11DeviceWrite;
  vxi11_test::Bytes record;
  vxi11_test::Put(&record, 0x80000000u | 100u);
  const vxi11_test::Bytes call = vxi11_test::Call(spec, vxi11_test::ArgWords({a->Lid(), 500, 0, 8}));
  record.insert(record.end(), call.begin(), call.begin() + 8);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->Core().SendRaw(record));
  const Vxi11Client::Reply answer = b->Query("*IDN?\n", 20000);
  const long answered_ms = MillisecondsSince(begin);
  EXPECT_TRUE(answer.Ok()) << answer.error;
  EXPECT_EQ(answer.data, identity_);
  std::printf("[ figures  ] another link was answered %ld ms after the first bytes of the call that stopped\n",
              answered_ms);
  EXPECT_GE(answered_ms, kLongestHoldMs);
}

// The device drops the unfinished message of a link that went quiet (or went away) so that other links
// can go on; that drops the message and nothing else. The USB client's measurement results, error
// queue and status stay as they were, and so does the reply another VXI-11 link has not read yet, or
// has read only the start of: it still comes back whole, to its END.
TEST_F(Vxi11LinksFirmware, DroppingAQuietLinksMessageKeepsWhatOtherClientsHave) {
  enum class Then { kGoesQuiet, kGoesAway };
  struct Case {
    const char* name;
    Then then;
    std::size_t units;         // of A's message so far: "*ESE 1;" each, more than a receive buffer from 600
    std::uint32_t c_has_read;  // bytes of its reply C read before A's message came
  };
  const Case cases[] = {
      {"A goes quiet, C has read nothing", Then::kGoesQuiet, 1, 0},
      {"A goes away, C has read the start of its reply", Then::kGoesAway, 1, 100},
      {"A goes quiet after more than the device's receive buffer, C has read the start", Then::kGoesQuiet, 1000, 100},
      {"A goes away after more than the device's receive buffer, C has read nothing", Then::kGoesAway, 1000, 0},
  };
  const auto usb = [&](const std::string& text) { return fw_.Board("usb '" + text + "'"); };
  // C's query sets its event enable and reads it back, again and again with changing values: a reply
  // of several device_reads whose every part is told apart.
  constexpr int kRounds = 2000;
  std::string c_query;
  std::string c_reply;
  for (int k = 0; k < kRounds; ++k) {
    const std::string value = std::to_string(k % 256);
    c_query += (k == 0 ? "" : ";") + std::string("*ESE ") + value + ";*ESE?";
    c_reply += (k == 0 ? "" : ";") + value;
  }
  c_query += "\n";
  c_reply += "\n";
  ASSERT_EQ(usb("ROUT:CLOS (@1)"), "ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(usb("MEAS? 1.5,3,(@1)"), "1.500 T");
    ASSERT_EQ(usb("FETC?"), "1.500000 T");
    ASSERT_EQ(usb("*ESE 4"), "ok");

    // C's reply waits, unread or read in part, while A's message holds the device.
    auto a = Connect();
    auto b = Connect();
    auto c_link = Connect();
    ASSERT_TRUE(a && b && c_link);
    ASSERT_TRUE(c_link->WriteMessage(c_query).Ok());
    // Queued (MAV in the status byte) before A writes: A's short I/O time is not spent waiting for the
    // device to work through C's long message.
    ASSERT_TRUE(WaitFor([&] { return (c_link->ReadStb().value & kMessageAvailable) != 0; }, 30s));
    std::string c_answer;
    if (c.c_has_read > 0) {
      const Vxi11Client::Reply start = c_link->Read(5000, c.c_has_read);
      ASSERT_TRUE(start.Ok()) << start.error;
      ASSERT_EQ(start.data.size(), c.c_has_read);
      EXPECT_EQ(start.value & torvex_test::kVxi11ReasonEnd, 0u);
      c_answer = start.data;
    }
    std::string partial;
    for (std::size_t i = 0; i < c.units; ++i) partial += "*ESE 1;";
    partial += "*IDN";
    for (std::size_t at = 0; at < partial.size(); at += 1000)
      ASSERT_TRUE(a->Write(partial.substr(at, 1000), 100, 0).Ok());
    if (c.then == Then::kGoesAway) a->Close();
    const Vxi11Client::Reply b_answer = b->Query("*OPC?\n", 10000);
    EXPECT_TRUE(b_answer.Ok()) << b_answer.error;
    EXPECT_EQ(b_answer.data, "1\n");
    const Vxi11Client::Reply c_rest = c_link->ReadMessage();
    EXPECT_TRUE(c_rest.Ok()) << c_rest.error;
    EXPECT_EQ(c_rest.value & torvex_test::kVxi11ReasonEnd, torvex_test::kVxi11ReasonEnd);
    c_answer += c_rest.data;
    EXPECT_EQ(c_answer.size(), c_reply.size());
    EXPECT_TRUE(c_answer == c_reply) << "C's reply differs from byte " << [&] {
      return std::mismatch(c_answer.begin(), c_answer.end(), c_reply.begin(), c_reply.end()).first - c_answer.begin();
    }();

    EXPECT_EQ(usb("FETC?"), "1.500000 T");
    EXPECT_EQ(usb("*ESE?"), "4");
    EXPECT_EQ(usb("SYST:ERR?"), "0,\"No error\"");
    const Vxi11Client::Reply errors = b->Query("SYST:ERR?\n");
    EXPECT_EQ(errors.data, "0,\"No error\"\n");
  }
}

// The firmware's end of a core-channel connection probes its peer with TCP keep-alive soon after it
// goes quiet, so that a client that vanished without closing (its host gone) is found out and its
// links and lock released: the socket's keep-alive timer is running, due within a minute.
TEST_F(Vxi11LinksFirmware, CoreChannelConnectionsProbeForAVanishedClient) {
  auto client = Connect();
  ASSERT_TRUE(client);
  // The established sockets whose local port is the core channel's: the firmware's ends.
  std::ifstream table("/proc/" + std::to_string(fw_.Pid()) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  int found = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (state != "01" || std::stoul(local.substr(9), nullptr, 16) != core_port_) continue;
    ++found;
    // "tr:when": timer 2 is the keep-alive timer; when is in hundredths of a second.
    const unsigned long kind = std::stoul(timer.substr(0, 2), nullptr, 16);
    const unsigned long due = std::stoul(timer.substr(3), nullptr, 16);
    EXPECT_EQ(kind, 2u) << line;
    EXPECT_LE(due, 6000u) << line;
    std::printf("[ figures  ] keep-alive probe of a core-channel connection due in %.1f s\n", due / 100.0);
  }
  EXPECT_GE(found, 1);
}

}  // namespace
