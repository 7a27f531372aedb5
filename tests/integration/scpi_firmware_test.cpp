// The whole firmware answering SCPI over USB (the board's "usb" command) as a controller meets it:
// queries that wait for a measurement of a field the probe cannot see, compound headers of one
// message, intermediate results before any measurement, and user files named like the firmware's
// temporary files across a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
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

// The board's answer to a message whose reply is empty or that has none.
constexpr const char* kNothing = "ok";
constexpr const char* kNoError = "0,\"No error\"";
constexpr const char* kDataNotAllAvailable = "204,\"Data not all available\"";

class ScpiFirmware : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

  void Start() {
    portmapper_ = torvex_test::FreeLoopbackPort();
    ASSERT_NE(portmapper_, 0);
    fw_.Start({"--portmapper-port", std::to_string(portmapper_), "--nbns-ports", "0,0"});
    ASSERT_TRUE(fw_.WaitForOutput("board: ready")) << fw_.Output();
    // The USB module may connect after "board: ready".
    ASSERT_TRUE(WaitFor([this] { return Usb("*IDN?").find(',') != std::string::npos; }, 30s)) << fw_.Output();
  }

  // The reply of one message ("ok" when it has none), or the board's error text.
  std::string Usb(const std::string& text) { return fw_.Board("usb '" + text + "'"); }

  // A VXI-11 link: its messages carry any byte and any length, which the board's command line cannot.
  void OpenVxi11() {
    std::uint16_t core = 0;
    ASSERT_TRUE(WaitFor([&] { return (core = torvex_test::Vxi11CorePort(portmapper_)) != 0; }, 30s)) << fw_.Output();
    ASSERT_TRUE(vxi11_.Connect(core));
    ASSERT_TRUE(vxi11_.CreateLink().Ok());
  }
  // Sends one message over the link; true when all of it was taken.
  bool Send(const std::string& message) { return vxi11_.WriteMessage(message, 20000).Ok(); }
  // The whole reply of a query over the link, its final line feed left off; "" when none came.
  std::string Query(const std::string& message) {
    if (!Send(message)) return "";
    const Vxi11Client::Reply reply = vxi11_.ReadMessage(20000);
    if (!reply.Ok() || reply.data.empty() || reply.data.back() != '\n') return "";
    return reply.data.substr(0, reply.data.size() - 1);
  }
  // The error codes queued for the link's client, oldest first (the queue read empty).
  std::vector<int> Errors() {
    std::vector<int> codes;
    for (int i = 0; i < 20; ++i) {
      const std::string error = Query("SYST:ERR?");
      if (error.empty() || error.rfind("0,", 0) == 0) break;
      codes.push_back(std::stoi(error));
    }
    return codes;
  }

  FirmwareProcess fw_;
  std::uint16_t portmapper_ = 0;
  Vxi11Client vxi11_;
};

// Continuous initiation in a field outside the probe's range searches pass after pass without a
// resonance. A FETCh? waiting for a result is answered with no value and 204 once a pass has ended
// without one, and the instrument answers its clients again; a later FETCh? does the same.
TEST_F(ScpiFirmware, AFetchWaitingForAFieldThatIsNotThereIsAnsweredAfterASearchPass) {
  ASSERT_EQ(fw_.Board("field 5"), "ok");
  ASSERT_EQ(Usb("ROUT:CLOS (@1)"), kNothing);
  ASSERT_EQ(Usb("INIT:CONT ON"), kNothing);
  ASSERT_EQ(Usb("INIT:CONT?"), "1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Usb("FETC?"), kNothing) << fw_.Output();
    EXPECT_EQ(Usb("SYST:ERR?"), kDataNotAllAvailable);
    EXPECT_EQ(Usb("SYST:ERR?"), kNoError);
  }
  EXPECT_GE(fw_.CountOutput("SearchFlow: Found f = 0.000000"), 2) << fw_.Output();
  EXPECT_EQ(fw_.CountOutput("Measurements succeeded"), 0);

  // Back in range, the same continuous measurement finds the field.
  ASSERT_EQ(fw_.Board("field 1"), "ok");
  std::string value;
  EXPECT_TRUE(WaitFor([&] { return std::regex_match(value = Usb("FETC? 3"), std::regex("1\\.000 T")); }, 20s))
      << value << "\n"
      << fw_.Output();
  (void)Usb("*CLS");
  ASSERT_EQ(Usb("INIT:CONT OFF;:ABOR"), kNothing);
  EXPECT_EQ(Usb("SYST:ERR?"), kNoError);
}

// A query that follows one of the same subsystem in one message resolves from the root when it fits
// nothing under the path of the first.
TEST_F(ScpiFirmware, TwoQueriesWithFullHeadersInOneMessageAreBothAnswered) {
  ASSERT_EQ(fw_.Board("field 1"), "ok");
  EXPECT_EQ(Usb("SYST:ERR?;SYST:ERR?"), std::string(kNoError) + ";" + kNoError);
  ASSERT_EQ(Usb("ROUT:CLOS (@1);:INIT"), kNothing);
  const std::string both = Usb("FETC:SIGM?;FETC:UNIF?");
  EXPECT_TRUE(std::regex_match(both, std::regex("-?[0-9]+\\.[0-9]+;-?[0-9]+\\.[0-9]+"))) << both;
  EXPECT_EQ(Usb("SYST:ERR?"), kNoError);
}

// Before any measurement the intermediate arrays hold nothing: their queries answer no items at all
// (no scalar without its data) and report 204; after a measurement they answer scalar and data.
TEST_F(ScpiFirmware, IntermediateArraysBeforeAnyMeasurementAnswerNoItems) {
  struct Row {
    const char* query;
    std::string afterMeasurement;  // pattern of the reply once a measurement was made
  };
  const std::string num = "-?[0-9.]+(e[-+]?[0-9]+)?";
  const Row rows[] = {
      {"FETC:ARR:NMRS? 4", "(" + num + ",){4}" + num},
      {"FETC:ARR:FFTB? 4", num + " HZ(," + num + "){4}"},
      {"FETC:ARR:SPEC? 4", num + " HZ," + num + " HZ(," + num + "){4}"},
      {"FETC:ARR:FIT? 3", "(" + num + ",){3}" + num},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(Usb(row.query), kNothing);
    EXPECT_EQ(Usb("SYST:ERR?"), kDataNotAllAvailable);
  }
  ASSERT_EQ(Usb("FORM INT"), kNothing);
  EXPECT_EQ(Usb("FETC:ARR:NMRS? 4"), kNothing);
  EXPECT_EQ(Usb("SYST:ERR?"), kDataNotAllAvailable);
  ASSERT_EQ(Usb("FORM ASC"), kNothing);

  ASSERT_EQ(fw_.Board("field 1"), "ok");
  ASSERT_EQ(Usb("ROUT:CLOS (@1);:INIT"), kNothing);
  ASSERT_TRUE(std::regex_match(Usb("FETC?"), std::regex("1\\.[0-9]+ T"))) << fw_.Output();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const std::string reply = Usb(row.query);
    EXPECT_TRUE(std::regex_match(reply, std::regex(row.afterMeasurement))) << reply;
    EXPECT_EQ(Usb("SYST:ERR?"), kNoError);
  }
}

// A user file named like a temporary file would be removed at the next start as an unfinished write;
// it is refused with -257. A name that only looks alike is written and is still there after a restart.
TEST_F(ScpiFirmware, UserFilesNamedLikeTemporaryFilesAreRefusedAndOthersSurviveARestart) {
  ASSERT_EQ(Usb("MMEM:DATA \"/yaffs/user/x.txt~tmp0\",#15hello"), kNothing);
  EXPECT_EQ(Usb("SYST:ERR?"), "-257,\"File name error\"");
  ASSERT_EQ(Usb("MMEM:STOR 0,\"s.xml~tmp1\",UNIT"), kNothing);
  EXPECT_EQ(Usb("SYST:ERR?"), "-257,\"File name error\"");
  ASSERT_EQ(Usb("MMEM:DATA \"/yaffs/user/x~tmp0.txt\",#15hello"), kNothing);
  EXPECT_EQ(Usb("SYST:ERR?"), kNoError);
  EXPECT_FALSE(fw_.FileExists("yaffs/user/x.txt~tmp0"));
  EXPECT_FALSE(fw_.FileExists("yaffs/settings/units_parms/s.xml~tmp1"));

  EXPECT_EQ(fw_.Board("button short"), "ok");
  ASSERT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Usb("MMEM:DATA? \"/yaffs/user/x~tmp0.txt\""), "hello");
  EXPECT_NE(Usb("MMEM?").find(",/yaffs/user/x~tmp0.txt,,5"), std::string::npos);
}

// The flash as the host sees it: every path below yaffs/ of the board root, temporary files included.
std::set<std::string> FlashEntries(const std::filesystem::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "yaffs")) {
    entries.insert(entry.path().lexically_relative(root).string());
  }
  return entries;
}

// A quoted string parameter holding `text` (quoted with the quote that `text` does not hold).
std::string Quoted(const std::string& text) {
  const char quote = text.find('"') == std::string::npos ? '"' : '\'';
  return quote + text + quote;
}

// MMEM:DATA of `size` bytes (every byte value) to `path`, in a definite block.
std::string DataMessage(const std::string& path, std::size_t size, std::string* bytes = nullptr) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  const std::string count = std::to_string(size);
  if (bytes != nullptr) *bytes = data;
  return "MMEM:DATA " + Quoted(path) + ",#" + std::to_string(count.size()) + count + data;
}

// New names are refused with -257 "File name error" before anything is written when the catalogue,
// which lists paths unquoted between ",", would read them as structure (control characters, ",", ";"
// and quotes), when they are longer than a directory entry takes beside the temporary suffix of the
// save (255 characters less "~tmp99": 249), and when a settings file's path would be longer than
// the recall takes (255 characters); a block larger than a reply can carry back (999,999 bytes) is
// refused with -223 "Too much data". Nothing of them reaches the flash and the catalogue reads as
// before. The largest file under the longest name is stored and read back whole, and the longest
// settings name of its group is stored and recalled.
TEST_F(ScpiFirmware, MassMemoryRefusesWhatItCouldNotStoreListOrReadBackAndKeepsTheLargestWhole) {
  ASSERT_NO_FATAL_FAILURE(OpenVxi11());
  constexpr std::size_t kLongestName = 249;
  constexpr std::size_t kLargestFile = 999999;
  const std::string measureFolder = "/yaffs/settings/measure_parms/";  // 30 characters
  const std::string longestMeasureName(255 - measureFolder.size(), 's');
  ASSERT_TRUE(Send("MMEM:DATA '/yaffs/user/kept.txt',#15hello"));
  ASSERT_EQ(Errors(), std::vector<int>{});
  const std::string catalogue = Query("MMEM?");
  ASSERT_NE(catalogue.find(",/yaffs/user/kept.txt,,5"), std::string::npos) << catalogue;
  const std::set<std::string> flash = FlashEntries(fw_.Root());

  struct Refused {
    const char* what;
    std::string message;
    int error;
  };
  const auto user = [](const std::string& name) { return DataMessage("/yaffs/user/" + name, 5); };
  const auto store = [](const std::string& name, const char* group) {
    return "MMEM:STOR 0," + Quoted(name) + "," + group;
  };
  const Refused refused[] = {
      {"line feed", user("a\nb.txt"), -257},
      {"carriage return", user("a\rb.txt"), -257},
      {"tab", user("a\tb.txt"), -257},
      {"delete", user("a\177b.txt"), -257},
      {"comma", user("x.txt,,5"), -257},
      {"semicolon", user("a;b.txt"), -257},
      {"double quote", user("a\"b.txt"), -257},
      {"single quote", user("a'b.txt"), -257},
      {"name one too long", user(std::string(kLongestName + 1, 'n')), -257},
      {"name of a whole entry", user(std::string(255, 'n')), -257},
      {"line feed in a folder", DataMessage("/yaffs/user/a\nb/c.txt", 5), -257},
      {"block one too large", DataMessage("/yaffs/user/big.bin", kLargestFile + 1), -223},
      {"settings line feed", store("s\n1.xml", "MEAS"), -257},
      {"settings comma", store("s,1.xml", "MEAS"), -257},
      {"settings path one too long", store(longestMeasureName + "s", "MEAS"), -257},
      {"settings name one too long", store(std::string(kLongestName + 1, 's'), "ALL"), -257},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(Send(row.message));
    EXPECT_EQ(Errors(), std::vector<int>{row.error});
  }
  EXPECT_EQ(Query("MMEM?"), catalogue);
  EXPECT_EQ(FlashEntries(fw_.Root()), flash);

  // The limits themselves: stored, listed, read back and recalled.
  const std::string largest = "/yaffs/user/" + std::string(kLongestName, 'n');
  std::string bytes;
  ASSERT_TRUE(Send(DataMessage(largest, kLargestFile, &bytes)));
  EXPECT_EQ(Errors(), std::vector<int>{});
  const std::string back = Query("MMEM:DATA? " + Quoted(largest));
  EXPECT_EQ(back.size(), kLargestFile);
  EXPECT_TRUE(back == bytes);
  EXPECT_NE(Query("MMEM?").find("," + largest + ",," + std::to_string(kLargestFile)), std::string::npos);
  ASSERT_TRUE(Send(store(longestMeasureName, "MEAS")));
  EXPECT_EQ(Errors(), std::vector<int>{});
  ASSERT_TRUE(Send("MMEM:LOAD 0," + Quoted(measureFolder + longestMeasureName)));
  EXPECT_EQ(Errors(), std::vector<int>{});
}

}  // namespace
