// The whole firmware keeping its network and its saved settings whatever a host types into the text
// settings: an address the network set-up cannot use is refused when it is set (a quoted address is
// taken without its quotes), a stored one that cannot be used (a settings file from before) leaves the
// instrument on automatic addressing instead of without a network, and a text longer than its setting
// holds is refused, so that the shut-down save and the next start keep every change of the session.
// Texts kept before those limits (a saved tree, a stored group) load and stay as they were kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "firmware_process.h"
#include "support/free_port.h"
#include "support/nbns_probe.h"
#include "support/vxi11_client.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::FirmwareProcess;
using torvex_test::Vxi11Client;
using torvex_test::WaitFor;

constexpr const char* kNoError = "0,\"No error\"";
constexpr const char* kIllegalValue = "-224,\"Illegal parameter value\"";
constexpr const char* kTooMuchData = "-223,\"Too much data\"";
constexpr const char* kSaved = "yaffs/settings/LastPowerOff.xml";

class NetworkSettingsFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    portmapper_ = torvex_test::FreeLoopbackPort();
    ASSERT_NE(portmapper_, 0);
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // Starts the firmware and waits until a VXI-11 link to inst0 answers a query.
  void Start() {
    client_.reset();
    fw_.Start({"--portmapper-port", std::to_string(portmapper_)});
    ASSERT_TRUE(fw_.WaitForOutput("board: ready")) << fw_.Output();
    ASSERT_TRUE(AnswersOverVxi11()) << "no VXI-11 after the start\n" << fw_.Output();
  }

  // True once the portmapper names the core channel and a new link there answers "*IDN?".
  bool AnswersOverVxi11() {
    return WaitFor(
        [this] {
          const std::uint16_t core = torvex_test::Vxi11CorePort(portmapper_);
          if (core == 0) return false;
          auto client = std::make_unique<Vxi11Client>();
          if (!client->Connect(core) || !client->CreateLink().Ok()) return false;
          const Vxi11Client::Reply idn = client->Query("*IDN?\n");
          if (!idn.Ok() || idn.data.find(',') == std::string::npos) return false;
          client_ = std::move(client);
          return true;
        },
        60s);
  }

  // An orderly shut-down (the settings are saved) and a new start on the same board.
  void PowerCycle() {
    ASSERT_EQ(fw_.Board("button short"), "ok");
    ASSERT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // Sends one program message, in device_write calls of at most 4000 bytes (END on the last).
  void Send(const std::string& message) {
    const std::string text = message + "\n";
    constexpr std::size_t kChunk = 4000;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      const bool last = at + kChunk >= text.size();
      const Vxi11Client::Reply written =
          client_->Write(text.substr(at, kChunk), 10000, last ? torvex_test::kVxi11FlagEnd : 0);
      ASSERT_TRUE(written.Ok()) << "device_write at byte " << at << ": error " << written.error;
    }
  }

  // The reply of a query, without its line feed.
  std::string Query(const std::string& query) {
    const Vxi11Client::Reply reply = client_->Query(query + "\n", 10000);
    EXPECT_TRUE(reply.Ok()) << query << ": error " << reply.error;
    std::string text = reply.data;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::string NextError() { return Query("SYST:ERR?"); }

  // The network state as the board's "net" command shows it, field by field: "mode" (1 static, 2 DHCP),
  // "ip" and "mask" as the tree holds them, "link-ip", "link-mask" and "link-gateway" as the simulated
  // link's interface carries them.
  std::map<std::string, std::string> NetState() {
    std::map<std::string, std::string> fields;
    std::istringstream words(fw_.Board("net"));
    for (std::string word; words >> word;) {
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
  }

  // Waits until a pass after the first `passes` has ended with the interface active and a VXI-11 link
  // answers again (a pass stops the VXI-11 server and starts it anew); the network state then.
  std::map<std::string, std::string> ActiveAfterPass(unsigned long passes) {
    std::map<std::string, std::string> state;
    EXPECT_TRUE(WaitFor(
        [&] {
          state = NetState();
          return state["active"] == "1" && state["link"] == "up" && std::stoul("0" + state["passes"]) > passes;
        },
        60s))
        << fw_.Board("net");
    EXPECT_TRUE(AnswersOverVxi11()) << "no VXI-11 after the pass\n" << fw_.Output();
    return state;
  }

  // Restarts the interface (SYSTem:COMMunicate:ETHernet:RESTart) and waits for the pass it runs.
  std::map<std::string, std::string> Restart() {
    const unsigned long passes = std::stoul("0" + NetState()["passes"]);
    Send("SYST:COMM:ETH:REST");
    return ActiveAfterPass(passes);
  }

  FirmwareProcess fw_;
  std::uint16_t portmapper_ = 0;
  std::unique_ptr<Vxi11Client> client_;
};

// A Modbus host list of `count` dotted addresses of 15 characters each, joined by commas.
std::string HostList(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    char address[64];
    std::snprintf(address, sizeof address, "192.168.%zu.%zu", 100 + i / 100, 100 + i % 100);
    if (!list.empty()) list += ',';
    list += address;
  }
  return list;
}

// A host name of `length` characters.
std::string Identifier(std::size_t length) {
  std::string name = "bench-magnet-";
  while (name.size() < length) name += static_cast<char>('a' + name.size() % 26);
  name.resize(length);
  return name;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Puts `text` as the value of the String node `name` into `xml`, a saved tree, written as the
// firmware writes it (a quote as a reference).
void StoreValue(std::string& xml, const std::string& name, const std::string& text) {
  std::string written;
  for (const char c : text) written += c == '"' ? std::string("&quot;") : std::string(1, c);
  const std::string head = "<String name=\"" + name + "\" value=\"";
  const std::size_t at = xml.find(head);
  ASSERT_NE(at, std::string::npos) << name;
  const std::size_t begin = at + head.size();
  xml.replace(begin, xml.find('"', begin) - begin, written);
}

// Texts the network set-up cannot use as the address, mask, broadcast, gateway or name server are
// refused with -224 and change nothing: automatic addressing stays on and the address stays.
TEST_F(NetworkSettingsFirmware, AddressesTheSetUpCannotUseAreRefusedAndChangeNothing) {
  const char* const queries[] = {"SYST:COMM:ETH:AUTO?", "SYST:COMM:ETH:ADDR?", "SYST:COMM:ETH:MASK?",
                                 "SYST:COMM:ETH:BRO?",  "SYST:COMM:ETH:GAT?",  "SYST:COMM:ETH:DNSS?"};
  std::string before;
  for (const char* query : queries) before += Query(query) + ";";
  ASSERT_EQ(before.rfind("1;", 0), 0u) << before;
  ASSERT_EQ(NextError(), kNoError);
  const char* const refused[] = {
      "SYST:COMM:ETH:ADDR '999.1.1.1'",
      "SYST:COMM:ETH:ADDR 999.1.1.1",
      "SYST:COMM:ETH:ADDR 10.1.2",
      "SYST:COMM:ETH:ADDR 0.0.0.0",
      "SYST:COMM:ETH:ADDR instrument",
      "SYST:COMM:ETH:ADDR ''",
      "SYST:COMM:ETH:MASK 255.255.255.256",
      "SYST:COMM:ETH:BRO 10.1.2.255.1",
      "SYST:COMM:ETH:GAT gateway",
      "SYST:COMM:ETH:DNSS '10.1.2.3 '",
      // Addresses that parse but are no host's own: "this network", multicast, reserved, broadcast.
      "SYST:COMM:ETH:ADDR 0.1.2.3",
      "SYST:COMM:ETH:ADDR 224.0.0.1",
      "SYST:COMM:ETH:ADDR '239.255.255.250'",
      "SYST:COMM:ETH:ADDR 240.0.0.1",
      "SYST:COMM:ETH:ADDR 255.255.255.0",
      "SYST:COMM:ETH:ADDR 255.255.255.255",
      // Masks that are no run of ones then zeros, or leave no subnet with a host address in it.
      "SYST:COMM:ETH:MASK 192.168.1.20",
      "SYST:COMM:ETH:MASK '255.0.255.0'",
      "SYST:COMM:ETH:MASK 0.255.255.255",
      "SYST:COMM:ETH:MASK 0.0.0.0",
      "SYST:COMM:ETH:MASK 255.255.255.254",
      "SYST:COMM:ETH:MASK 255.255.255.255",
  };
  for (const char* command : refused) {
    SCOPED_TRACE(command);
    ASSERT_NO_FATAL_FAILURE(Send(command));
    EXPECT_EQ(NextError(), kIllegalValue);
    EXPECT_EQ(NextError(), kNoError);
  }
  std::string after;
  for (const char* query : queries) after += Query(query) + ";";
  EXPECT_EQ(after, before);
}

// Address and mask typed the wrong way round are both refused; switching automatic addressing off then
// keeps the address and mask the instrument had, and a restart of the interface brings it up with
// them: it stays on the network.
TEST_F(NetworkSettingsFirmware, SwappedAddressAndMaskAreRefusedAndARestartKeepsTheInstrumentOnTheNetwork) {
  const std::map<std::string, std::string> leased = NetState();
  ASSERT_EQ(leased.at("mode"), "2") << fw_.Board("net");
  ASSERT_EQ(leased.at("link-ip"), "127.0.0.1") << fw_.Board("net");
  ASSERT_EQ(leased.at("link-mask"), "255.0.0.0") << fw_.Board("net");
  struct Step {
    const char* command;
    const char* error;
  };
  const Step steps[] = {
      {"SYST:COMM:ETH:ADDR 255.255.255.0", kIllegalValue},
      {"SYST:COMM:ETH:MASK 192.168.1.20", kIllegalValue},
      {"SYST:COMM:ETH:AUTO OFF", kNoError},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_NO_FATAL_FAILURE(Send(step.command));
    EXPECT_EQ(NextError(), step.error);
    EXPECT_EQ(NextError(), kNoError);
  }
  EXPECT_EQ(Query("SYST:COMM:ETH:ADDR?"), "127.0.0.1");
  EXPECT_EQ(Query("SYST:COMM:ETH:MASK?"), "255.0.0.0");
  EXPECT_EQ(Query("SYST:COMM:ETH:AUTO?"), "0");

  const std::map<std::string, std::string> restarted = Restart();
  EXPECT_EQ(restarted.at("mode"), "1") << fw_.Board("net");
  EXPECT_EQ(restarted.at("ip"), "127.0.0.1") << fw_.Board("net");
  EXPECT_EQ(restarted.at("link-ip"), "127.0.0.1") << fw_.Board("net");
  EXPECT_EQ(restarted.at("link-mask"), "255.0.0.0") << fw_.Board("net");
  EXPECT_EQ(Query("SYST:COMM:ETH:ADDR?"), "127.0.0.1");
  EXPECT_EQ(Query("SYST:COMM:ETH:MASK?"), "255.0.0.0");
}

// An address typed with quotes, as users do, is stored without them; so are the other addresses. After
// the next start the interface carries the static address (not the 127.0.0.1 the simulated link's DHCP
// server leases) and the instrument answers over VXI-11.
TEST_F(NetworkSettingsFirmware, AQuotedStaticAddressIsStoredBareAndTheNetworkComesUpWithIt) {
  for (const char* command : {"SYST:COMM:ETH:ADDR '127.0.0.2'", "SYST:COMM:ETH:MASK \"255.255.0.0\"",
                              "SYST:COMM:ETH:BRO 127.0.255.255", "SYST:COMM:ETH:GAT '127.0.0.1'"}) {
    SCOPED_TRACE(command);
    ASSERT_NO_FATAL_FAILURE(Send(command));
    EXPECT_EQ(NextError(), kNoError);
  }
  EXPECT_EQ(Query("SYST:COMM:ETH:ADDR?"), "127.0.0.2");
  EXPECT_EQ(Query("SYST:COMM:ETH:AUTO?"), "0");
  EXPECT_EQ(Query("SYST:COMM:ETH:MASK?"), "255.255.0.0");
  EXPECT_EQ(Query("SYST:COMM:ETH:GAT?"), "127.0.0.1");

  ASSERT_NO_FATAL_FAILURE(PowerCycle());
  EXPECT_EQ(Query("SYST:COMM:ETH:ADDR?"), "127.0.0.2");
  EXPECT_EQ(Query("SYST:COMM:ETH:AUTO?"), "0");
  const std::map<std::string, std::string> state = NetState();
  EXPECT_EQ(state.at("active"), "1") << fw_.Board("net");
  EXPECT_EQ(state.at("mode"), "1") << fw_.Board("net");
  EXPECT_EQ(state.at("link-ip"), "127.0.0.2") << fw_.Board("net");
  EXPECT_EQ(state.at("link-mask"), "255.255.0.0") << fw_.Board("net");
  EXPECT_EQ(state.at("link-gateway"), "127.0.0.1") << fw_.Board("net");
  EXPECT_EQ(fw_.Output().find("NetworkThreadMain: comm_parms/ethernet/"), std::string::npos) << fw_.Output();
  // Back to automatic addressing: a restart of the interface takes the lease again.
  ASSERT_NO_FATAL_FAILURE(Send("SYST:COMM:ETH:ADDR AUTO"));
  EXPECT_EQ(NextError(), kNoError);
  EXPECT_EQ(Query("SYST:COMM:ETH:AUTO?"), "1");
  const std::map<std::string, std::string> leased = Restart();
  EXPECT_EQ(leased.at("mode"), "2") << fw_.Board("net");
  EXPECT_EQ(leased.at("link-ip"), "127.0.0.1") << fw_.Board("net");
  EXPECT_EQ(Query("SYST:COMM:ETH:ADDR?"), "127.0.0.1");
}

// Settings files from before the commands checked the addresses, each with a domain longer than a host
// may set too: a static address the set-up cannot use (no address, no host's own, or its subnet's
// network or broadcast address) leaves the instrument on automatic addressing; a mask that is no
// address or no run of ones then zeros, and a gateway outside the subnet, are left out. The log says
// why, the interface carries what the set-up chose, VXI-11 answers, the domain loads as stored, and
// the stored texts stay as they were, also in the next saved file.
TEST_F(NetworkSettingsFirmware, StoredAddressesThatCannotBeUsedDoNotTakeTheNetworkDown) {
  struct Case {
    const char* address;  // the stored texts, as XML
    const char* mask;
    const char* gateway;
    const char* logged;  // the line that says what the set-up did not use
    const char* shown;   // the address as ADDR? answers it
    const char* mode;    // the address mode: 1 static, 2 DHCP (the lease: 127.0.0.1/8)
    const char* link_ip;
    const char* link_mask;
    const char* link_gateway;
  };
  const Case cases[] = {
      {"127.0.0.2", "255.255.0", "0.0.0.0",
       "NetworkThreadMain: comm_parms/ethernet/net_mask \"255.255.0\" is not an address; none used", "127.0.0.2", "1",
       "127.0.0.2", "255.0.0.0", "0.0.0.0"},
      {"127.0.0.2", "255.0.255.0", "0.0.0.0",
       "NetworkThreadMain: comm_parms/ethernet/net_mask \"255.0.255.0\" is not a net mask; none used", "127.0.0.2", "1",
       "127.0.0.2", "255.0.0.0", "0.0.0.0"},
      {"127.1.2.3", "255.255.255.0", "127.1.3.1",
       "NetworkThreadMain: comm_parms/ethernet/gateway \"127.1.3.1\" is outside 127.1.2.0/24; none used", "127.1.2.3",
       "1", "127.1.2.3", "255.255.255.0", "0.0.0.0"},
      {"&apos;127.0.0.1&apos;", "255.0.0.0", "0.0.0.0",
       "NetworkThreadMain: comm_parms/ethernet/ip_address \"'127.0.0.1'\" is not an address; automatic addressing used "
       "for this run",
       "'127.0.0.1'", "2", "127.0.0.1", "255.0.0.0", "0.0.0.0"},
      {"999.1.1.1", "255.0.0.0", "0.0.0.0",
       "NetworkThreadMain: comm_parms/ethernet/ip_address \"999.1.1.1\" is not an address; automatic addressing used "
       "for this run",
       "999.1.1.1", "2", "127.0.0.1", "255.0.0.0", "0.0.0.0"},
      {"224.0.0.1", "255.255.255.0", "0.0.0.0",
       "NetworkThreadMain: comm_parms/ethernet/ip_address \"224.0.0.1\" is not a host address; automatic addressing "
       "used for this run",
       "224.0.0.1", "2", "127.0.0.1", "255.0.0.0", "0.0.0.0"},
      {"127.1.2.255", "255.255.255.0", "127.1.2.1",
       "NetworkThreadMain: comm_parms/ethernet/ip_address \"127.1.2.255\" is the broadcast address of 127.1.2.0/24; "
       "automatic addressing used for this run",
       "127.1.2.255", "2", "127.0.0.1", "255.0.0.0", "0.0.0.0"},
      {"127.1.0.0", "255.255.0.0", "0.0.0.0",
       "NetworkThreadMain: comm_parms/ethernet/ip_address \"127.1.0.0\" is the network address of 127.1.0.0/16; "
       "automatic addressing used for this run",
       "127.1.0.0", "2", "127.0.0.1", "255.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ASSERT_EQ(fw_.Board("button short"), "ok");
    ASSERT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
    std::string xml = fw_.ReadFile(kSaved);
    for (const auto& [pattern, replacement] :
         {std::pair<std::string, std::string>{"(<Boolean name=\"auto_address\" value=\")[01]", "$010"},
          {"(<String name=\"ip_address\" value=\")[^\"]*", std::string("$01") + c.address},
          {"(<String name=\"net_mask\" value=\")[^\"]*", std::string("$01") + c.mask},
          {"(<String name=\"gateway\" value=\")[^\"]*", std::string("$01") + c.gateway},
          {"(<String name=\"domain\" value=\")[^\"]*", "$01" + std::string(1000, 'd')}}) {
      ASSERT_TRUE(std::regex_search(xml, std::regex(pattern))) << pattern;
      xml = std::regex_replace(xml, std::regex(pattern), replacement, std::regex_constants::format_first_only);
    }
    std::ofstream(fw_.Root() / kSaved, std::ios::binary | std::ios::trunc) << xml;

    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string output = fw_.Output();
    EXPECT_NE(output.find(c.logged), std::string::npos) << output;
    EXPECT_EQ(output.find("LoadTreeFromXml: domain"), std::string::npos) << output;
    const std::map<std::string, std::string> state = NetState();
    EXPECT_EQ(state.at("mode"), c.mode) << fw_.Board("net");
    EXPECT_EQ(state.at("link-ip"), c.link_ip) << fw_.Board("net");
    EXPECT_EQ(state.at("link-mask"), c.link_mask) << fw_.Board("net");
    EXPECT_EQ(state.at("link-gateway"), c.link_gateway) << fw_.Board("net");
    // The name server answers with the address the interface carries, not with the stored text.
    const std::uint16_t name_port = fw_.AnnouncedPort("nbns name service");
    ASSERT_NE(name_port, 0) << output;
    std::string named;
    EXPECT_TRUE(WaitFor(
        [&] {
          named = torvex_test::NameServerOwnAddress(INADDR_LOOPBACK, name_port);
          return !named.empty();
        },
        30s));
    EXPECT_EQ(named, c.link_ip);
    EXPECT_EQ(Query("SYST:COMM:ETH:ADDR?"), c.shown);
    EXPECT_EQ(Query("SYST:COMM:ETH:MASK?"), c.mask);
    EXPECT_EQ(Query("SYST:COMM:ETH:GAT?"), c.gateway);
    EXPECT_EQ(Query("SYST:COMM:ETH:AUTO?"), "0");
    EXPECT_EQ(Query("SYST:COMM:ETH:DOM?"), std::string(1000, 'd'));
    EXPECT_EQ(NextError(), kNoError);
  }
  ASSERT_EQ(fw_.Board("button short"), "ok");
  ASSERT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
  const std::string saved = fw_.ReadFile(kSaved);
  EXPECT_NE(saved.find("<String name=\"ip_address\" value=\"127.1.0.0\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("<String name=\"domain\" value=\"" + std::string(1000, 'd') + "\""), std::string::npos);
}

// Text settings longer than their nodes hold are refused with -223 and keep their value; a text of
// exactly the limit is taken. Changes made in the same session survive the shut-down save and the next
// start, and a store of the whole tree works.
TEST_F(NetworkSettingsFirmware, OverLongTextSettingsAreRefusedAndTheSessionIsSaved) {
  struct Case {
    const char* command;
    const char* query;
    const char* node;   // its name in the saved tree
    std::size_t limit;  // the longest text taken
    std::size_t huge;   // a length far beyond it
  };
  const Case cases[] = {
      {"SYST:COMM:ETH:DOM", "SYST:COMM:ETH:DOM?", "domain", 253, 600000},
      {"SYST:COMM:ETH:IDEN", "SYST:COMM:ETH:IDEN?", "id", 63, 100000},
      {"SYST:COMM:MODB:HOST", "SYST:COMM:MODB:HOST?", "auth_list", 1023, 16384},
  };
  ASSERT_NO_FATAL_FAILURE(Send("UNIT MT;:UNIT:PPMR 1.5 T"));
  ASSERT_EQ(NextError(), kNoError);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string before = Query(c.query);
    for (const std::size_t length : {c.huge, c.limit + 1}) {
      SCOPED_TRACE(length);
      ASSERT_NO_FATAL_FAILURE(Send(std::string(c.command) + " " + std::string(length, 'x')));
      EXPECT_EQ(NextError(), kTooMuchData);
      EXPECT_EQ(Query(c.query), before);
    }
    ASSERT_NO_FATAL_FAILURE(Send(std::string(c.command) + " " + std::string(c.limit, 'y')));
    EXPECT_EQ(NextError(), kNoError);
    EXPECT_EQ(Query(c.query), std::string(c.limit, 'y'));
  }
  ASSERT_NO_FATAL_FAILURE(Send("MMEM:STOR 0,\"all.xml\",ALL"));
  EXPECT_EQ(NextError(), kNoError);
  EXPECT_TRUE(fw_.FileExists("yaffs/settings/all.xml"));

  // The shut-down save holds the texts (the domain is written over by automatic addressing at the
  // next start, so it is looked for in the file), and the next start has the session's changes.
  ASSERT_EQ(fw_.Board("button short"), "ok");
  ASSERT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
  EXPECT_EQ(fw_.Output().find("not saved"), std::string::npos) << fw_.Output();
  const std::string saved = fw_.ReadFile(kSaved);
  std::printf("[ figures  ] saved tree with these texts at their limits: %zu bytes (the reader takes %u)\n",
              saved.size(), 512u * 1024u);
  for (const Case& c : cases) {
    EXPECT_NE(saved.find(std::string("name=\"") + c.node + "\" value=\"" + std::string(c.limit, 'y') + "\""),
              std::string::npos)
        << c.node;
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(fw_.Output().find("cannot be loaded"), std::string::npos) << fw_.Output();
  EXPECT_EQ(Query("UNIT?"), "MT");
  EXPECT_EQ(Query("UNIT:PPMR?"), "1500 MT");
  EXPECT_EQ(Query("SYST:COMM:ETH:IDEN?"), std::string(63, 'y'));
}

// Settings kept before the text limits, in the form the firmware wrote them then (the texts as the
// host typed them, quotes and all): a Modbus host list and an identifier longer than a host could set
// today load as saved, are answered over SCPI, and survive the shut-down save and the next start.
TEST_F(NetworkSettingsFirmware, TextsSavedBeforeTheLimitsLoadAsSaved) {
  struct Case {
    const char* label;
    std::string hosts;       // as SYST:COMM:MODB:HOST? answers it
    std::string identifier;  // as SYST:COMM:ETH:IDEN? answers it
  };
  const Case cases[] = {
      {"12 addresses and a quoted identifier of 69 characters", Quoted(HostList(12)), Quoted(Identifier(69))},
      {"100 addresses and a bare identifier of 300 characters", Quoted(HostList(100)), Identifier(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(fw_.Board("button short"), "ok");
    ASSERT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
    std::string xml = fw_.ReadFile(kSaved);
    ASSERT_NO_FATAL_FAILURE(StoreValue(xml, "auth_list", c.hosts));
    ASSERT_NO_FATAL_FAILURE(StoreValue(xml, "id", c.identifier));
    std::ofstream(fw_.Root() / kSaved, std::ios::binary | std::ios::trunc) << xml;

    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(fw_.Output().find("characters refused"), std::string::npos) << fw_.Output();
    EXPECT_EQ(Query("SYST:COMM:MODB:HOST?"), c.hosts);
    EXPECT_EQ(Query("SYST:COMM:ETH:IDEN?"), c.identifier);
    EXPECT_EQ(NextError(), kNoError);

    ASSERT_NO_FATAL_FAILURE(PowerCycle());
    EXPECT_EQ(Query("SYST:COMM:MODB:HOST?"), c.hosts);
    EXPECT_EQ(Query("SYST:COMM:ETH:IDEN?"), c.identifier);
  }
}

// A communication group stored before the text limits, recalled: the firmware starts again with the
// group's host list and identifier as stored, and keeps them over the next shut-down and start.
TEST_F(NetworkSettingsFirmware, AGroupStoredBeforeTheLimitsIsRecalledAsStored) {
  const std::string hosts = Quoted(HostList(20));
  const std::string identifier = Quoted(Identifier(69));
  ASSERT_NO_FATAL_FAILURE(Send("MMEM:STOR 0,\"earlier.xml\",COMM"));
  ASSERT_EQ(NextError(), kNoError);
  const std::string group = "yaffs/settings/comm_parms/earlier.xml";
  std::string xml = fw_.ReadFile(group);
  ASSERT_NO_FATAL_FAILURE(StoreValue(xml, "auth_list", hosts));
  ASSERT_NO_FATAL_FAILURE(StoreValue(xml, "id", identifier));
  std::ofstream(fw_.Root() / group, std::ios::binary | std::ios::trunc) << xml;

  // The recall of communication settings starts the firmware again.
  ASSERT_NO_FATAL_FAILURE(Send("MMEM:LOAD 0,\"/" + group + "\""));
  ASSERT_TRUE(fw_.WaitForCount("board: ready", 2, 60s)) << fw_.Output();
  ASSERT_TRUE(AnswersOverVxi11()) << "no VXI-11 after the recall\n" << fw_.Output();
  EXPECT_EQ(fw_.Output().find("characters refused"), std::string::npos) << fw_.Output();
  EXPECT_EQ(Query("SYST:COMM:MODB:HOST?"), hosts);
  EXPECT_EQ(Query("SYST:COMM:ETH:IDEN?"), identifier);

  ASSERT_NO_FATAL_FAILURE(PowerCycle());
  EXPECT_EQ(Query("SYST:COMM:MODB:HOST?"), hosts);
  EXPECT_EQ(Query("SYST:COMM:ETH:IDEN?"), identifier);
}

// The limits count a text without the quotes it is stored with: a 63-character identifier is taken
// bare and in either quotes, and so is a Modbus host list of 64 addresses (quoted: a bare text ends at
// the first comma). One character more is refused with -223 and changes nothing.
TEST_F(NetworkSettingsFirmware, TheLimitsLeaveOutTheQuotesAndTakeSixtyFourHosts) {
  struct Case {
    const char* command;
    const char* query;
    std::string longest;              // the longest text taken, without quotes
    std::size_t length;               // its length
    std::vector<std::string> quotes;  // the quotes it is sent in ("" for none)
  };
  const Case cases[] = {
      {"SYST:COMM:ETH:IDEN", "SYST:COMM:ETH:IDEN?", Identifier(63), 63, {"", "\"", "'"}},
      {"SYST:COMM:MODB:HOST", "SYST:COMM:MODB:HOST?", HostList(64), 64 * 15 + 63, {"\"", "'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(c.longest.size(), c.length);
    for (const std::string& quote : c.quotes) {
      SCOPED_TRACE("quote " + quote);
      const std::string taken = quote + c.longest + quote;
      ASSERT_NO_FATAL_FAILURE(Send(std::string(c.command) + " " + taken));
      EXPECT_EQ(NextError(), kNoError);
      EXPECT_EQ(Query(c.query), taken);
      ASSERT_NO_FATAL_FAILURE(Send(std::string(c.command) + " " + quote + c.longest + "9" + quote));
      EXPECT_EQ(NextError(), kTooMuchData);
      EXPECT_EQ(Query(c.query), taken);
    }
  }
}

}  // namespace
