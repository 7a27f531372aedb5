// The whole firmware while a client waits for a measurement that takes its time: a 1,000 s average
// (`PULS:MODE MAN;:PULS:PER 10;:AVER1:COUN 100;:AVER1 ON`, 100 s at the tests' tick) or a bus trigger
// that nobody sends. The wait holds the one parser, so every other client waits behind it; what ends
// it must reach it: a device clear from any VXI-11 link or over USB ends the wait at once (the
// measurement goes on), a shut-down reaches its power action with the settings saved as they were at
// the request, and INIT:CONT ON during the run goes on with the run instead of reporting a conflict.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

// One measurement averages 100 pulses 10 s apart: 1,000 s of board time.
constexpr char kLongAverage[] = "PULS:MODE MAN;:PULS:PER 10;:AVER1:COUN 100;:AVER1 ON\n";
// A run that waits for a bus trigger nobody sends, in continuous initiation.
constexpr char kBusTriggerRun[] = "ROUT:CLOS (@1);:TRIG:SOUR BUS;:INIT:CONT ON\n";

long MillisecondsSince(std::chrono::steady_clock::time_point begin) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
}

class MeasurementWaitFirmware : public ::testing::Test {
 protected:
  void SetUp() override { StartFirmware(); }
  void TearDown() override {
    if (fw_ != nullptr && fw_->Running()) {
      fw_->Signal(SIGTERM);
      EXPECT_EQ(fw_->WaitForExit(), 0) << fw_->Output();
    }
  }

  // Starts the firmware on the test's board root (kept between starts), field 1.5 T, and waits until
  // VXI-11 answers.
  void StartFirmware(unsigned tick_us = torvex_test::kDefaultTickUs) {
    if (root_.empty()) {
      auto first = std::make_unique<FirmwareProcess>();
      root_ = first->Root();
      owner_ = std::move(first);  // removes the root at the end of the test
    }
    fw_ = std::make_unique<FirmwareProcess>(root_);
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "board.conf", std::ios::trunc) << "flash-blocks 64\nfield 1.5\nplug 1 probe\n";
    portmapper_ = torvex_test::FreeLoopbackPort();
    ASSERT_NE(portmapper_, 0);
    fw_->Start({"--portmapper-port", std::to_string(portmapper_), "--nbns-ports", "0,0"}, tick_us);
    ASSERT_TRUE(fw_->WaitForOutput("board: ready")) << fw_->Output();
    ASSERT_TRUE(WaitFor([&] { return (core_ = torvex_test::Vxi11CorePort(portmapper_)) != 0; }, 30s)) << fw_->Output();
    std::unique_ptr<Vxi11Client> probe;
    ASSERT_TRUE(WaitFor([&] { return (probe = Connect()) != nullptr; }, 30s)) << fw_->Output();
    const Vxi11Client::Reply reply = probe->Query("*IDN?\n");
    ASSERT_TRUE(reply.Ok()) << reply.error;
    identity_ = reply.data;
  }

  // A new connection with one link to inst0, or null.
  std::unique_ptr<Vxi11Client> Connect() {
    auto client = std::make_unique<Vxi11Client>();
    if (!client->Connect(core_) || !client->CreateLink().Ok()) return nullptr;
    return client;
  }

  std::string Usb(const std::string& text) { return fw_->Board("usb '" + text + "'"); }
  std::string Tmc(const std::string& operation) { return fw_->Board("usbtmc " + operation); }

  // Waits until the parser has dispatched `pattern` once more than it had at `before`.
  bool Dispatched(const std::string& pattern, int before) {
    return fw_->WaitForCount("CTorvexHostParser::_DispatchCommand: " + pattern, before + 1);
  }
  int DispatchCount(const std::string& pattern) {
    return fw_->CountOutput("CTorvexHostParser::_DispatchCommand: " + pattern);
  }

  std::filesystem::path root_;
  std::unique_ptr<FirmwareProcess> owner_;
  std::unique_ptr<FirmwareProcess> fw_;
  std::uint16_t portmapper_ = 0;
  std::uint16_t core_ = 0;
  std::string identity_;
};

constexpr char kReadPattern[] = "READ[:SCALar][:FLUX]?";
constexpr char kFetchPattern[] = "FETCh[:SCALar][:FLUX]?";

// How the waiting query was asked, and how it waits.
struct Waiting {
  const char* name;
  const char* setup;    // written before the query (VXI-11 link A, or USB)
  const char* query;    // the query that waits
  const char* pattern;  // its dispatch in the log
};

const Waiting kLongRead{"READ? of a 1,000 s average", kLongAverage, "READ?\n", kReadPattern};
const Waiting kBusFetch{"FETC? of a run waiting for a bus trigger", kBusTriggerRun, "FETC?\n", kFetchPattern};

// A device clear from another link, from a link made afterwards, and over USB ends link A's wait for a
// measurement result at once, whether or not A is reading: the clear answers 0, the clearing client's
// next query is answered, A's read (if it was reading) ends without a result, A's next query is
// answered, and the measurement goes on (a new INIT is still refused; a bus trigger still completes it).
TEST_F(MeasurementWaitFirmware, ADeviceClearFromAnyLinkEndsAnotherLinksWaitForAMeasurement) {
  enum class Clearer { kOwnLink, kOtherLink, kNewLink, kUsb };
  struct Case {
    const char* name;
    Waiting waiting;
    Clearer clearer;
    bool reading;
  };
  const Case cases[] = {
      {"another link, A reading", kLongRead, Clearer::kOtherLink, true},
      {"another link, A not reading", kLongRead, Clearer::kOtherLink, false},
      {"a new link, A reading", kBusFetch, Clearer::kNewLink, true},
      {"a new link, A not reading", kBusFetch, Clearer::kNewLink, false},
      {"USB, A reading", kLongRead, Clearer::kUsb, true},
      {"another link, A reading a bus-triggered run", kBusFetch, Clearer::kOtherLink, true},
      // As the query starts, before its wait has begun (READ? first stops what runs and starts the
      // measurement): the wait still ends when it begins.
      {"A's own link", kLongRead, Clearer::kOwnLink, false},
      {"USB, A not reading", kLongRead, Clearer::kUsb, false},
  };
  auto other = Connect();
  ASSERT_TRUE(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.waiting.name);
    auto a = Connect();
    ASSERT_TRUE(a && a->Write(c.waiting.setup).Ok());
    const int dispatched = DispatchCount(c.waiting.pattern);
    ASSERT_TRUE(a->Write(c.waiting.query).Ok());
    if (c.reading) {
      ASSERT_TRUE(a->SendRead(600000));
    }
    ASSERT_TRUE(Dispatched(c.waiting.pattern, dispatched)) << fw_->Output();

    const auto begin = std::chrono::steady_clock::now();
    std::unique_ptr<Vxi11Client> fresh;
    Vxi11Client* clearing = other.get();
    if (c.clearer == Clearer::kUsb) {
      EXPECT_EQ(Tmc("clear"), "ok");
    } else {
      if (c.clearer == Clearer::kNewLink) {
        fresh = Connect();
        ASSERT_TRUE(fresh);
        clearing = fresh.get();
      } else if (c.clearer == Clearer::kOwnLink) {
        clearing = a.get();
      }
      const Vxi11Client::Reply cleared = clearing->Clear(5000);
      EXPECT_TRUE(cleared.Ok()) << "device_clear: error " << cleared.error << " after " << cleared.took.count()
                                << " ms";
    }
    std::printf("%s, %s: the clear took %ld ms\n", c.name, c.waiting.name, MillisecondsSince(begin));

    // No measurement result. USB's clear clears the USB client only: A's query ends with an empty
    // reply. A VXI-11 clear clears A's message too: another link's clear makes A's read of it (waiting,
    // or its next) fail at once; after A's own clear nothing is owed to A, as always.
    const Vxi11Client::Reply read =
        c.reading ? a->ReceiveRead(10s) : a->Read(c.clearer == Clearer::kOwnLink ? 200 : 60000);
    ASSERT_TRUE(read.answered);
    if (c.clearer == Clearer::kUsb) {
      EXPECT_TRUE(read.Ok()) << read.error;
      EXPECT_EQ(read.data, "\n");
    } else {
      EXPECT_EQ(read.error,
                c.clearer == Clearer::kOwnLink ? torvex_test::kVxi11ErrorIoTimeout : torvex_test::kVxi11ErrorIo);
      EXPECT_EQ(read.data, "");
      EXPECT_LT(read.took.count(), 10000) << "a read of a cleared query waited out its time";
    }
    if (c.clearer == Clearer::kUsb) {
      EXPECT_EQ(Usb("*IDN?") + "\n", identity_);
    } else {
      const Vxi11Client::Reply next = clearing->Query("*IDN?\n", 5000);
      EXPECT_TRUE(next.Ok() && next.data == identity_) << next.error << " '" << next.data << "'";
    }
    const Vxi11Client::Reply own = a->Query("*IDN?\n", 5000);
    EXPECT_TRUE(own.Ok() && own.data == identity_) << own.error << " '" << own.data << "'";

    // The measurement goes on: a new run is refused, and a bus trigger completes the one that waits.
    const Vxi11Client::Reply refused = a->Query("*CLS;:INIT;:SYST:ERR?\n", 5000);
    EXPECT_TRUE(refused.Ok() && refused.data.rfind("-221,", 0) == 0) << refused.error << " '" << refused.data << "'";
    if (std::string(c.waiting.query) == kBusFetch.query) {
      const Vxi11Client::Reply triggered = a->Query("*TRG;:FETC?\n", 20000);
      EXPECT_TRUE(triggered.Ok() && triggered.data.find(" T") != std::string::npos)
          << triggered.error << " '" << triggered.data << "'";
    }
    ASSERT_TRUE(a->Query("INIT:CONT OFF;:ABOR;:TRIG:SOUR IMM;:AVER1 OFF;:PULS:MODE AUTO;*CLS;*OPC?\n").Ok());
  }
}

// A USB client's query waits for a measurement, and link A's *IDN? waits behind it in the parser: a
// device clear of link B goes through A's query (which waits for the measurement too), ends the USB
// client's wait, and every client goes on.
TEST_F(MeasurementWaitFirmware, AVxi11DeviceClearEndsTheWaitOfAUsbClientsQueryAndOfTheLinksBehindIt) {
  ASSERT_EQ(Usb(kLongAverage), "ok");
  const int dispatched = DispatchCount(kReadPattern);
  ASSERT_EQ(Tmc("write 'READ?'"), "ok");
  ASSERT_TRUE(Dispatched(kReadPattern, dispatched)) << fw_->Output();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write("*IDN?\n").Ok());
  ASSERT_TRUE(a->SendRead(600000));
  const Vxi11Client::Reply cleared = b->Clear(5000);
  EXPECT_TRUE(cleared.Ok()) << cleared.error << " after " << cleared.took.count() << " ms";
  // A's query was cleared away unanswered; the USB client's ended without a result.
  const Vxi11Client::Reply read = a->ReceiveRead(10s);
  EXPECT_TRUE(read.answered && read.error == torvex_test::kVxi11ErrorIo) << read.error << " '" << read.data << "'";
  EXPECT_EQ(Tmc("read"), "chunks=1 eom=1 term=0 data=\\x0A");
  for (Vxi11Client* link : {a.get(), b.get()}) {
    const Vxi11Client::Reply next = link->Query("*IDN?\n", 5000);
    EXPECT_TRUE(next.Ok() && next.data == identity_) << next.error << " '" << next.data << "'";
  }
  EXPECT_EQ(Usb("*IDN?") + "\n", identity_);
  ASSERT_TRUE(b->Query("ABOR;:AVER1 OFF;:PULS:MODE AUTO;*OPC?\n").Ok());
}

// A reply the parser is producing for link A (a DSP exchange that takes its time, no measurement) is
// not cleared away by link B's clear: B's clear waits for it, and A reads its own answer.
TEST_F(MeasurementWaitFirmware, AReplyTheParserIsProducingIsNotClearedAwayByAnotherLink) {
  TearDown();
  // At the board's own tick, the trigger output's late reply keeps the parser busy 400 ms.
  StartFirmware(10000);
  ASSERT_EQ(fw_->Board("dsp delay 0xC0 400"), "ok");
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  const int before = fw_->CountOutput("CTorvexHostAcquisition::TriggerOut()");
  ASSERT_TRUE(a->Write("OUTP:IMM;*OPC?\n").Ok());
  ASSERT_TRUE(fw_->WaitForCount("CTorvexHostAcquisition::TriggerOut()", before + 1)) << fw_->Output();
  const Vxi11Client::Reply cleared = b->Clear(5000);
  EXPECT_TRUE(cleared.Ok()) << cleared.error;
  const Vxi11Client::Reply answer = a->Read(5000);
  EXPECT_TRUE(answer.Ok()) << answer.error;
  EXPECT_EQ(answer.data, "1\n");
  ASSERT_EQ(fw_->Board("dsp clear"), "ok");
}

// A shut-down request reaches its power action however long a client's query would wait: the settings
// are saved as they were at the request, the waiting client's connection goes, and the firmware ends.
TEST_F(MeasurementWaitFirmware, AShutDownReachesItsPowerActionWhateverAClientWaitsFor) {
  enum class Asker { kVxi11Reading, kVxi11NotReading, kUsb };
  struct Case {
    const char* name;
    Waiting waiting;
    Asker asker;
    const char* request;                                        // board command, or "SIGTERM"
    bool settingsKept;                                          // false: a long push discards them
    std::vector<std::pair<std::string, std::string>> restored;  // query, answer after the next start
  };
  const Waiting longArray{"READ:ARR? 1000 of 1,000 s averages", kLongAverage, "READ:ARR? 1000,1.5,3,(@1)\n",
                          "READ:ARRay[:FLUX]?"};
  const Waiting busWithCompletion{"FETC?;*WAI;*OPC? of a bus-triggered run", kBusTriggerRun, "FETC?;*WAI;*OPC?\n",
                                  kFetchPattern};
  const std::vector<Case> cases = {
      {"SIGTERM, link reading",
       kLongRead,
       Asker::kVxi11Reading,
       "SIGTERM",
       true,
       {{"PULS:PER?", "10 S"}, {"AVER1:COUN?", "100"}, {"TRIG:SOUR?", "IMMediate"}}},
      {"short push, link not reading",
       kBusFetch,
       Asker::kVxi11NotReading,
       "button short",
       true,
       {{"TRIG:SOUR?", "BUS"}, {"INIT:CONT?", "1"}}},
      {"short push, link reading",
       busWithCompletion,
       Asker::kVxi11Reading,
       "button short",
       true,
       {{"TRIG:SOUR?", "BUS"}, {"INIT:CONT?", "1"}}},
      {"SIGTERM, USB", longArray, Asker::kUsb, "SIGTERM", true, {{"PULS:PER?", "10 S"}, {"AVER1:STAT?", "1"}}},
      {"long push, link reading",
       kLongRead,
       Asker::kVxi11Reading,
       "button long",
       false,
       {{"PULS:PER?", "0.1 S"}, {"AVER1:STAT?", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.waiting.name);
    if (!fw_->Running()) StartFirmware();
    const int dispatched = DispatchCount(c.waiting.pattern);
    std::unique_ptr<Vxi11Client> a;
    if (c.asker == Asker::kUsb) {
      ASSERT_EQ(Usb(c.waiting.setup), "ok");
      ASSERT_EQ(Tmc(std::string("write '") + c.waiting.query + "'"), "ok");
    } else {
      a = Connect();
      ASSERT_TRUE(a && a->Write(c.waiting.setup).Ok());
      ASSERT_TRUE(a->Write(c.waiting.query).Ok());
      if (c.asker == Asker::kVxi11Reading) {
        ASSERT_TRUE(a->SendRead(600000));
      }
    }
    ASSERT_TRUE(Dispatched(c.waiting.pattern, dispatched)) << fw_->Output();

    const auto begin = std::chrono::steady_clock::now();
    if (std::string(c.request) == "SIGTERM") {
      fw_->Signal(SIGTERM);
    } else {
      EXPECT_EQ(fw_->Board(c.request), "ok");
    }
    // Without the mend the firmware stopped at "Stopping TCP/IP SCPI module." until the measurement
    // ended (100 s at this tick, or never for a bus trigger).
    ASSERT_EQ(fw_->WaitForExit(30s), 0) << fw_->Output();
    std::printf("%s, %s: the firmware ended %ld ms after the request\n", c.name, c.waiting.name,
                MillisecondsSince(begin));
    EXPECT_NE(fw_->Output().find("Switching Power Off..."), std::string::npos) << fw_->Output();
    if (c.asker == Asker::kVxi11Reading) {
      // The connection went with the firmware: no result came.
      const Vxi11Client::Reply read = a->ReceiveRead(5s);
      EXPECT_TRUE(!read.answered || read.error != 0) << "'" << read.data << "'";
    }
    EXPECT_EQ(std::filesystem::exists(root_ / "yaffs/settings/LastPowerOff.xml"), c.settingsKept);

    StartFirmware();
    auto check = Connect();
    ASSERT_TRUE(check);
    for (const auto& [query, answer] : c.restored) {
      const Vxi11Client::Reply reply = check->Query(query + "\n");
      EXPECT_TRUE(reply.Ok()) << query << ": " << reply.error;
      EXPECT_EQ(reply.data, answer + "\n") << query;
    }
    ASSERT_TRUE(check->Query("INIT:CONT OFF;:ABOR;:TRIG:SOUR IMM;:AVER1 OFF;:PULS:MODE AUTO;*OPC?\n").Ok());
  }
}

// INIT:CONT OFF then ON within one run of a continuous measurement: the run goes on into continuous
// initiation (no error, INIT:CONT? 1, results keep coming), while INIT during the run keeps its -221.
TEST_F(MeasurementWaitFirmware, InitContinuousOnDuringItsOwnRunGoesOnWithoutAConflict) {
  auto a = Connect();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Write("PULS:MODE MAN;:PULS:PER 10;:ROUT:CLOS (@1);:INIT:CONT ON\n").Ok());
  auto stamp = [&] {
    const Vxi11Client::Reply reply = a->Query("FETC:TIM?\n", 60000);
    return reply.Ok() ? reply.data : std::string();
  };
  const std::string first = stamp();
  ASSERT_FALSE(first.empty() || first == "\n") << a->Query("SYST:ERR?\n").data;
  // Within the next measurement's 10 s of board time (1 s here).
  ASSERT_TRUE(a->Write("INIT:CONT OFF\n").Ok());
  ASSERT_TRUE(a->Write("INIT:CONT ON\n").Ok());
  EXPECT_EQ(a->Query("SYST:ERR?\n").data, "0,\"No error\"\n");
  EXPECT_EQ(a->Query("INIT:CONT?\n").data, "1\n");
  std::string later;
  EXPECT_TRUE(WaitFor(
      [&] {
        later = stamp();
        return !later.empty() && later != first;
      },
      60s))
      << first << " " << later;
  EXPECT_EQ(a->Query("INIT;:SYST:ERR?\n").data.rfind("-221,", 0), 0u);
  ASSERT_TRUE(a->Query("INIT:CONT OFF;:ABOR;:PULS:MODE AUTO;*OPC?\n").Ok());
}

}  // namespace
