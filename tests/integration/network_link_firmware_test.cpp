// The whole firmware on a real (virtual) Ethernet link: the board's eth0 is one end of a veth pair in
// a network namespace of its own (--net linux), and a peer in a second namespace holds the other end,
// with a DHCP server (dnsmasq) and the VXI-11 client that reaches the instrument over the link.
//
// A static loopback address (127.0.0.0/8) is one the set takes, since the simulated link lives on the
// loopback and needs it; on a real interface no other host could reach the instrument at it, so a
// pass logs it and uses automatic addressing for that run, at a restart of the interface and at a
// start from the saved settings alike, and the stored settings stay as they were set.
//
// Needs root (namespaces, veth, port 111 in the board's namespace) and dnsmasq; skipped without root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firmware_process.h"
#include "support/temp_dir.h"
#include "support/vxi11_client.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::EnterNetworkNamespace;
using torvex_test::FirmwareProcess;
using torvex_test::RunCommand;
using torvex_test::Vxi11Client;
using torvex_test::WaitFor;

constexpr const char* kNoError = "0,\"No error\"";
constexpr const char* kSaved = "yaffs/settings/LastPowerOff.xml";
constexpr const char* kPeerAddress = "10.78.0.1";
constexpr const char* kLeasedSubnet = "10.78.0.";  // what the peer's DHCP server hands out, /24

// Two network namespaces joined by a veth pair: the board's, whose end is named eth0, and the peer's,
// whose end carries 10.78.0.1/24 and a DHCP server leasing 10.78.0.50 to .60. All of it (the server,
// the namespaces and with them the veth) goes with the object, however the test ends.
class VethLink {
 public:
  VethLink() : work_("netlink") {
    static int made = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(made++);
    board_ = "tvxnet-" + tag + "-b";
    peer_ = "tvxnet-" + tag + "-p";
    veth_ = "tvxnet" + std::to_string(::getpid()) + "p";  // made in the peer's namespace: unique there
  }

  ~VethLink() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status;
      ::waitpid(server_, &status, 0);
    }
    for (const std::string& ns : made_) RunCommand("ip netns del " + ns);
  }

  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;

  // Makes the namespaces and the veth pair; false with `why` when this host cannot.
  bool Make(std::string* why) {
    for (const std::string& ns : {board_, peer_}) {
      int status = 0;
      const std::string out = RunCommand("ip netns add " + ns, &status);
      if (status != 0) {
        *why = "cannot make the network namespace " + ns + ": " + out;
        return false;
      }
      made_.push_back(ns);
    }
    const std::string commands[] = {
        "ip link add " + veth_ + " netns " + peer_ + " type veth peer name eth0 netns " + board_,
        "ip -n " + peer_ + " addr add " + kPeerAddress + "/24 dev " + veth_,
        "ip -n " + peer_ + " link set " + veth_ + " up",
        "ip -n " + peer_ + " link set lo up",
    };
    for (const std::string& command : commands) {
      int status = 0;
      const std::string out = RunCommand(command, &status);
      if (status != 0) {
        *why = command + ": " + out;
        return false;
      }
    }
    return true;
  }

  // Starts dnsmasq in the peer's namespace and waits until it serves; false with `why` otherwise.
  bool StartDhcpServer(std::string* why) {
    const std::string log = (work_.path() / "dnsmasq.log").string();
    const std::string leases = (work_.path() / "leases").string();
    std::vector<std::string> args = {"dnsmasq",
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--pid-file",
                                     "--port=0",
                                     "--user=root",
                                     "--group=root",
                                     "--interface=" + veth_,
                                     "--bind-interfaces",
                                     "--dhcp-range=10.78.0.50,10.78.0.60,255.255.255.0,10m",
                                     "--dhcp-leasefile=" + leases,
                                     "--no-ping",
                                     "--log-dhcp"};
    // Everything the child needs is made before the fork: it only opens, enters and runs.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string peer = PeerNamespace();
    server_ = ::fork();
    if (server_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (!EnterNetworkNamespace(peer.c_str())) ::_exit(126);
      ::execvp(argv[0], argv.data());
      std::fprintf(stderr, "exec dnsmasq: %s\n", std::strerror(errno));
      ::_exit(127);
    }
    if (server_ < 0) {
      *why = "fork failed";
      return false;
    }
    const bool serving = WaitFor(
        [&] {
          int status;
          if (::waitpid(server_, &status, WNOHANG) == server_) {
            server_ = -1;
            return true;
          }
          std::ifstream in(log);
          std::stringstream text;
          text << in.rdbuf();
          return text.str().find("DHCP, IP range") != std::string::npos;
        },
        20s);
    if (!serving || server_ < 0) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      *why = "dnsmasq did not start serving: " + text.str();
      return false;
    }
    return true;
  }

  std::string BoardNamespace() const { return "/run/netns/" + board_; }
  std::string PeerNamespace() const { return "/run/netns/" + peer_; }

  // The IPv4 addresses the board's eth0 carries, as "ADDRESS/BITS".
  std::vector<std::string> BoardAddresses() const {
    std::vector<std::string> addresses;
    std::istringstream words(RunCommand("ip -n " + board_ + " -4 -o addr show dev eth0"));
    for (std::string word; words >> word;) {
      if (word == "inet" && words >> word) addresses.push_back(word);
    }
    return addresses;
  }

  // The address eth0 carries in the leased subnet, or empty.
  std::string LeasedAddress() const {
    for (const std::string& address : BoardAddresses()) {
      if (address.rfind(kLeasedSubnet, 0) == 0) return address.substr(0, address.find('/'));
    }
    return {};
  }

  // Runs `connect` on a thread of its own that has entered the peer's namespace: the sockets it makes
  // belong to the peer and may be used from any thread after.
  template <typename Connect>
  auto AsPeer(Connect connect) -> decltype(connect()) {
    decltype(connect()) result{};
    std::string error;
    std::thread([&] {
      if (!EnterNetworkNamespace(PeerNamespace().c_str())) {
        error = std::strerror(errno);
        return;
      }
      result = connect();
    }).join();
    if (!error.empty()) ADD_FAILURE() << "cannot enter the peer's namespace: " << error;
    return result;
  }

 private:
  torvex_test::TempDir work_;
  std::string board_, peer_, veth_;
  std::vector<std::string> made_;
  pid_t server_ = -1;
};

class NetworkSettingsOnALink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: network namespaces, a veth pair and dnsmasq (CI runs it as root)";
    }
    std::string why;
    if (!link_.Make(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    ASSERT_EQ(std::system("command -v dnsmasq >/dev/null 2>&1"), 0)
        << "dnsmasq is missing (tools/install-deps.sh installs it)";
    ASSERT_TRUE(link_.StartDhcpServer(&why)) << why;
    fw_.SetNetworkNamespace(link_.BoardNamespace());
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // Starts the firmware on the link and waits until the peer reaches it at the address the DHCP server
  // leased.
  void Start() {
    client_.reset();
    // The namespace is the board's own: its portmapper takes port 111, where peers look for it.
    fw_.Start({"--net", "linux:eth0", "--portmapper-port", "111"});
    ASSERT_TRUE(fw_.WaitForOutput("board: ready", 60s)) << fw_.Output();
    ASSERT_TRUE(WaitFor([&] { return !link_.LeasedAddress().empty(); }, 60s))
        << "no lease on eth0, which carries: " << Join(link_.BoardAddresses()) << "\n"
        << fw_.Output();
    ASSERT_NO_FATAL_FAILURE(ReachFromPeer(link_.LeasedAddress()));
    // The start's pass goes on after the services answer (the name server's start waits); a restart
    // requested meanwhile would run after it, so the passes of a restart are counted from its end.
    ASSERT_TRUE(WaitFor(
        [&] {
          std::map<std::string, std::string> state = NetState();
          return state["active"] == "1" && std::stoul("0" + state["passes"]) >= 1;
        },
        60s))
        << fw_.Board("net");
  }

  // Waits until the peer, over the link, finds the core channel through the portmapper at `address`
  // and a new link there answers "*IDN?"; that link is then the one the test talks on.
  void ReachFromPeer(const std::string& address) {
    in_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    const std::uint32_t host_order = ntohl(parsed.s_addr);
    client_ = link_.AsPeer([&] {
      std::unique_ptr<Vxi11Client> reached;
      WaitFor(
          [&] {
            const std::uint16_t core = torvex_test::Vxi11CorePort(111, host_order);
            if (core == 0) return false;
            auto client = std::make_unique<Vxi11Client>();
            if (!client->Connect(core, host_order) || !client->CreateLink().Ok()) return false;
            const Vxi11Client::Reply idn = client->Query("*IDN?\n");
            if (!idn.Ok() || idn.data.find(',') == std::string::npos) return false;
            reached = std::move(client);
            return true;
          },
          60s);
      return reached;
    });
    ASSERT_NE(client_, nullptr) << "the peer does not reach the instrument at " << address
                                << "; eth0 carries: " << Join(link_.BoardAddresses()) << "\n"
                                << fw_.Output();
  }

  static std::string Join(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    return joined;
  }

  void Send(const std::string& message) {
    const Vxi11Client::Reply written = client_->Write(message + "\n", 10000);
    ASSERT_TRUE(written.Ok()) << message << ": error " << written.error;
  }

  std::string Query(const std::string& query) {
    const Vxi11Client::Reply reply = client_->Query(query + "\n", 10000);
    EXPECT_TRUE(reply.Ok()) << query << ": error " << reply.error;
    std::string text = reply.data;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The network state as the board's "net" command shows it, field by field.
  std::map<std::string, std::string> NetState() {
    std::map<std::string, std::string> fields;
    std::istringstream words(fw_.Board("net"));
    for (std::string word; words >> word;) {
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
  }

  // After a pass (a restart) or a start with the stored loopback address: the log names it, the pass
  // used automatic addressing, eth0 carries a lease and no loopback address, the peer reaches the
  // instrument there, and the stored settings are still those set.
  void ExpectOnAutomaticAddressingWithTheStoredSettings() {
    EXPECT_NE(fw_.Output().find("NetworkThreadMain: comm_parms/ethernet/ip_address \"127.0.0.2\" is a loopback "
                                "address, which no other host reaches; automatic addressing used for this run"),
              std::string::npos)
        << fw_.Output();
    const std::map<std::string, std::string> state = NetState();
    EXPECT_EQ(state.at("active"), "1") << fw_.Board("net");
    EXPECT_EQ(state.at("mode"), "2") << fw_.Board("net");
    const std::vector<std::string> carried = link_.BoardAddresses();
    for (const std::string& address : carried) EXPECT_NE(address.rfind("127.", 0), 0u) << Join(carried);
    const std::string leased = link_.LeasedAddress();
    ASSERT_FALSE(leased.empty()) << "eth0 carries: " << Join(carried);
    ASSERT_NO_FATAL_FAILURE(ReachFromPeer(leased));
    EXPECT_EQ(Query("SYST:COMM:ETH:AUTO?"), "0");
    EXPECT_EQ(Query("SYST:COMM:ETH:ADDR?"), "127.0.0.2");
    EXPECT_EQ(Query("SYST:COMM:ETH:MASK?"), "255.0.0.0");
    EXPECT_EQ(Query("SYST:ERR?"), kNoError);
  }

  VethLink link_;
  FirmwareProcess fw_;
  std::unique_ptr<Vxi11Client> client_;
};

// A user switches automatic addressing off and types a loopback address with its mask: the commands
// take them. A restart of the interface then keeps the instrument on the link with a lease instead of
// taking it off with 127.0.0.2/8; so does the next start, from the settings the shut-down saved.
TEST_F(NetworkSettingsOnALink, AStaticLoopbackAddressLeavesTheInstrumentReachableOnAutomaticAddressing) {
  for (const char* command :
       {"SYST:COMM:ETH:AUTO OFF", "SYST:COMM:ETH:MASK \"255.0.0.0\"", "SYST:COMM:ETH:ADDR \"127.0.0.2\""}) {
    SCOPED_TRACE(command);
    ASSERT_NO_FATAL_FAILURE(Send(command));
    EXPECT_EQ(Query("SYST:ERR?"), kNoError);
  }

  {
    SCOPED_TRACE("restart of the interface");
    const unsigned long passes = std::stoul("0" + NetState()["passes"]);
    ASSERT_NO_FATAL_FAILURE(Send("SYST:COMM:ETH:REST"));
    ASSERT_TRUE(WaitFor(
        [&] {
          std::map<std::string, std::string> state = NetState();
          return state["active"] == "1" && std::stoul("0" + state["passes"]) > passes;
        },
        60s))
        << fw_.Board("net");
    ASSERT_NO_FATAL_FAILURE(ExpectOnAutomaticAddressingWithTheStoredSettings());
  }

  {
    SCOPED_TRACE("start from the saved settings");
    ASSERT_EQ(fw_.Board("button short"), "ok");
    ASSERT_EQ(fw_.WaitForExit(), 0) << fw_.Output();
    const std::string saved = fw_.ReadFile(kSaved);
    ASSERT_NE(saved.find("<String name=\"ip_address\" value=\"127.0.0.2\""), std::string::npos) << saved;
    ASSERT_NE(saved.find("<Boolean name=\"auto_address\" value=\"0\""), std::string::npos) << saved;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(ExpectOnAutomaticAddressingWithTheStoredSettings());
  }
}

}  // namespace
