// Configuration passes on the simulated link: what they do to the interface, in which order, and what
// they write into the tree, for DHCP (with and without options), static addresses, a disabled
// interface, failures, and the DHCP lease thread.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "unit/netservices/net_fixture.h"

#if defined(__SANITIZE_THREAD__)
// The network thread of the last pass has ended but is reaped only when the next pass starts, and the
// lease thread never ends: the program ends with them, by design.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace torvex_test {
namespace {

using Torvex::g_node_comm_parms_ethernet_broadcast;
using Torvex::g_node_comm_parms_ethernet_dns_server;
using Torvex::g_node_comm_parms_ethernet_domain;
using Torvex::g_node_comm_parms_ethernet_enabled;
using Torvex::g_node_comm_parms_ethernet_gateway;
using Torvex::g_node_comm_parms_ethernet_id;
using Torvex::g_node_comm_parms_ethernet_ip_address;
using Torvex::g_node_comm_parms_ethernet_net_mask;

class NetworkConfigurationTest : public NetFixture {};

struct DhcpCase {
  const char* name;
  sim::Network::DhcpOffer offer;
  // Expected tree after the pass.
  const char* ip;
  const char* mask;
  const char* broadcast;
  const char* gateway;
  const char* dns;
  const char* domain;
};

sim::Network::DhcpOffer Offer(const char* address, const char* server, const char* relay,
                              std::optional<std::string> mask, std::optional<std::string> router,
                              std::optional<std::string> dns, std::optional<std::string> domain) {
  sim::Network::DhcpOffer o;
  o.address = address;
  o.server = server;
  o.relay = relay;
  o.mask = std::move(mask);
  o.router = std::move(router);
  o.dns = std::move(dns);
  o.domain = std::move(domain);
  return o;
}

TEST_F(NetworkConfigurationTest, DhcpPassPublishesTheLeaseInOrder) {
  const DhcpCase cases[] = {
      {"all options",
       Offer("127.0.5.7", "127.0.0.9", "127.0.0.8", "255.255.0.0", "127.0.0.1", "127.0.0.53", "lab.example"),
       "127.0.5.7", "255.255.0.0", "127.0.255.255", "127.0.0.1", "127.0.0.53", "lab.example"},
      // Without router and name-server options the relay and server addresses stand in.
      {"no options",
       Offer("127.0.5.7", "127.0.0.9", "127.0.0.8", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       "127.0.5.7", "255.0.0.0", "127.255.255.255", "127.0.0.8", "127.0.0.9", "local"},
      {"mask only",
       Offer("127.1.2.3", "127.0.0.1", "0.0.0.0", "255.255.255.0", std::nullopt, std::nullopt, std::nullopt),
       "127.1.2.3", "255.255.255.0", "127.1.2.255", "0.0.0.0", "127.0.0.1", "local"},
  };
  for (const DhcpCase& c : cases) {
    SCOPED_TRACE(c.name);
    net_->SetDhcpServer(c.offer);
    net_->ClearObservations();
    ClearChanges();
    RunPass();

    EXPECT_TRUE(Active());
    EXPECT_EQ(Torvex::g_NetworkAddressMode, Torvex::kNetModeDhcp);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_ip_address), c.ip);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_net_mask), c.mask);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_broadcast), c.broadcast);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_gateway), c.gateway);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_dns_server), c.dns);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_domain), c.domain);
    EXPECT_EQ(net_->LastHostName(), "torvex-01");
    EXPECT_EQ(net_->DhcpRequests(1), 1);  // one discover
    EXPECT_EQ(net_->DhcpRequests(3), 1);  // one request

    // The interface: hardware address from system/esa, then up with the lease, then the loopback.
    const std::vector<std::string> log = net_->InterfaceLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "hwaddr 00:50:c2:12:34:56");
    EXPECT_EQ(log[log.size() - 2].rfind(std::string("up ") + c.ip + " " + c.mask, 0), 0u) << log[log.size() - 2];
    EXPECT_EQ(log.back(), "loopback");

    // The tree: ethernet_active goes false before any address is written, true after the last.
    const auto changes = Changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().node, "ethernet_active");
    EXPECT_EQ(changes.back().value, "true");
    const auto first_address =
        std::find_if(changes.begin(), changes.end(), [](const Change& ch) { return ch.node != "ethernet_active"; });
    if (first_address != changes.end() && changes.front().node == "ethernet_active") {
      EXPECT_EQ(changes.front().value, "false");
    }
    std::vector<std::string> written;
    for (const Change& ch : changes) {
      if (ch.node != "ethernet_active") written.push_back(ch.node);
    }
    // Only changed values notify; those written keep the order of the publication.
    const std::vector<std::string> order = {"ip_address", "net_mask", "broadcast", "gateway", "dns_server", "domain"};
    std::size_t at = 0;
    for (const std::string& w : written) {
      while (at < order.size() && order[at] != w) ++at;
      EXPECT_LT(at, order.size()) << w << " out of order";
    }
  }
}

TEST_F(NetworkConfigurationTest, ActiveGoesFalseAtTheStartOfEveryPass) {
  RunPass();
  ASSERT_TRUE(Active());
  ClearChanges();
  RunPass();
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);  // the same lease: only ethernet_active changes
  EXPECT_EQ(changes[0].node, "ethernet_active");
  EXPECT_EQ(changes[0].value, "false");
  EXPECT_EQ(changes[1].value, "true");
}

TEST_F(NetworkConfigurationTest, DisabledInterfaceIsHaltedAndWritesNothing) {
  RunPass();
  ASSERT_TRUE(net_->Up());
  Set(g_node_comm_parms_ethernet_enabled, false);
  Set(g_node_comm_parms_ethernet_ip_address, std::string("1.2.3.4"));
  ClearChanges();
  net_->ClearObservations();
  RunPass();
  EXPECT_FALSE(Active());
  EXPECT_FALSE(net_->Up());
  EXPECT_EQ(Text(g_node_comm_parms_ethernet_ip_address), "1.2.3.4");
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].node, "ethernet_active");
  EXPECT_EQ(net_->DhcpRequests(1), 0);
  EXPECT_FALSE(eth0_up);
}

TEST_F(NetworkConfigurationTest, StaticAddressesConfigureTheInterfaceAndStayInTheTree) {
  UseStatic("127.0.3.4", "255.255.255.0", "127.0.3.255", "127.0.3.1", "127.0.3.53");
  ClearChanges();
  RunPass();
  EXPECT_TRUE(Active());
  EXPECT_EQ(Torvex::g_NetworkAddressMode, Torvex::kNetModeStatic);
  EXPECT_EQ(net_->DhcpRequests(1), 0);
  const auto config = net_->Config();
  EXPECT_EQ(Dotted(config.address), "127.0.3.4");
  EXPECT_EQ(Dotted(config.mask), "255.255.255.0");
  EXPECT_EQ(Dotted(config.broadcast), "127.0.3.255");
  EXPECT_EQ(Dotted(config.gateway), "127.0.3.1");
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);  // nothing written back; ethernet_active was false already
  EXPECT_EQ(changes[0].node, "ethernet_active");
  EXPECT_EQ(changes[0].value, "true");
  EXPECT_EQ(Text(g_node_comm_parms_ethernet_dns_server), "127.0.3.53");
}

TEST_F(NetworkConfigurationTest, FailuresLeaveTheInterfaceInactive) {
  struct Case {
    const char* name;
    bool refuse_hwaddr;
    const char* ip;
    int mode_after;  // expected g_NetworkAddressMode, or -1 for "unchanged"
  };
  const Case cases[] = {
      {"hardware address refused", true, "127.0.3.4", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPass();  // DHCP first: active
    ASSERT_TRUE(Active());
    const int mode_before = Torvex::g_NetworkAddressMode;
    UseStatic(c.ip, "255.255.255.0", "127.0.3.255", "0.0.0.0", "0.0.0.0");
    net_->SetRefuseHardwareAddress(c.refuse_hwaddr);
    net_->ClearObservations();
    RunPass();
    EXPECT_FALSE(Active());
    EXPECT_FALSE(net_->Up());
    EXPECT_EQ(Torvex::g_NetworkAddressMode, c.mode_after < 0 ? mode_before : c.mode_after);
    for (const std::string& line : net_->InterfaceLog()) EXPECT_NE(line.rfind("up ", 0), 0u) << line;
    net_->SetRefuseHardwareAddress(false);
    Set(Torvex::g_node_comm_parms_ethernet_auto_address, true);
  }
}

// A static address the interface cannot take (stored before the commands checked it, or its subnet's
// network or broadcast address) leaves the interface on DHCP for the pass instead of down, and nothing
// is written back: the stored texts stay.
TEST_F(NetworkConfigurationTest, AStaticAddressTheInterfaceCannotTakeLeavesItOnDhcp) {
  for (const char* ip : {"", "127.0.3", "0.0.0.0", "'127.0.3.4'", "224.0.0.1", "127.0.3.0", "127.0.3.255"}) {
    SCOPED_TRACE(ip);
    UseStatic(ip, "255.255.255.0", "127.0.3.255", "0.0.0.0", "0.0.0.0");
    ClearChanges();
    net_->ClearObservations();
    RunPass();
    EXPECT_TRUE(Active());
    EXPECT_TRUE(net_->Up());
    EXPECT_EQ(Torvex::g_NetworkAddressMode, Torvex::kNetModeDhcp);
    EXPECT_EQ(net_->DhcpRequests(1), 1);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_ip_address), ip);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_net_mask), "255.255.255.0");
    for (const Change& ch : Changes()) EXPECT_EQ(ch.node, "ethernet_active");
  }
}

// A static loopback address is eth0's on the simulated link, which lives on this machine's loopback;
// on a real interface no other host would reach it, so the pass takes the lease instead and writes
// nothing back. Addresses beside the loopback block are eth0's on either link.
TEST_F(NetworkConfigurationTest, AStaticLoopbackAddressIsUsedOnlyOnTheLoopbackLink) {
  constexpr const char* kLease = "10.9.8.7";
  struct Case {
    bool loopback_link;
    const char* ip;
    int mode;
    const char* carried;  // the address eth0 carries after the pass
  };
  const Case cases[] = {
      {true, "127.0.3.4", Torvex::kNetModeStatic, "127.0.3.4"},
      {true, "127.255.255.254", Torvex::kNetModeStatic, "127.255.255.254"},
      {false, "127.0.3.4", Torvex::kNetModeDhcp, kLease},
      {false, "127.0.0.1", Torvex::kNetModeDhcp, kLease},
      {false, "127.255.255.254", Torvex::kNetModeDhcp, kLease},
      {false, "126.255.255.254", Torvex::kNetModeStatic, "126.255.255.254"},
      {false, "128.0.0.1", Torvex::kNetModeStatic, "128.0.0.1"},
      {false, "10.9.8.20", Torvex::kNetModeStatic, "10.9.8.20"},
  };
  net_->SetDhcpServer(Offer(kLease, "10.9.8.1", "0.0.0.0", "255.255.255.0", std::nullopt, std::nullopt, std::nullopt));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loopback_link ? "loopback link, " : "real interface, ") + c.ip);
    net_->SetLoopbackLink(c.loopback_link);
    UseStatic(c.ip, "255.255.255.0", "", "", "");
    ClearChanges();
    RunPass();
    EXPECT_TRUE(Active());
    EXPECT_EQ(Torvex::g_NetworkAddressMode, c.mode);
    EXPECT_EQ(Dotted(net_->Config().address), c.carried);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_ip_address), c.ip);
    for (const Change& ch : Changes()) EXPECT_EQ(ch.node, "ethernet_active");
  }
}

// Mask, broadcast, gateway and name server that are no addresses are left out: the interface comes up
// on the static address with what the set-up chooses in their place.
TEST_F(NetworkConfigurationTest, StaticSettingsThatAreNoAddressesAreLeftOut) {
  UseStatic("127.0.3.4", "255.255.0", "broadcast", "127.0.3.1.1", "'127.0.3.53'");
  RunPass();
  EXPECT_TRUE(Active());
  EXPECT_EQ(Torvex::g_NetworkAddressMode, Torvex::kNetModeStatic);
  const auto config = net_->Config();
  EXPECT_EQ(Dotted(config.address), "127.0.3.4");
  EXPECT_EQ(Dotted(config.mask), "255.0.0.0");  // the class mask
  EXPECT_EQ(Dotted(config.broadcast), "127.255.255.255");
  EXPECT_EQ(Dotted(config.gateway), "0.0.0.0");
  EXPECT_EQ(Text(g_node_comm_parms_ethernet_net_mask), "255.255.0");
}

// A mask with holes is left out like one that is no address (the interface takes the class mask), and
// a gateway outside the subnet in use is left out (no route); the static address stays.
TEST_F(NetworkConfigurationTest, AMaskWithHolesAndAGatewayOutsideTheSubnetAreLeftOut) {
  struct Case {
    const char* mask;
    const char* gateway;
    const char* mask_used;
    const char* gateway_used;
  };
  const Case cases[] = {
      {"255.255.255.0", "127.0.3.1", "255.255.255.0", "127.0.3.1"},
      {"255.255.255.0", "127.0.4.1", "255.255.255.0", "0.0.0.0"},
      {"255.255.255.0", "128.0.3.1", "255.255.255.0", "0.0.0.0"},
      {"255.0.255.0", "127.9.9.9", "255.0.0.0", "127.9.9.9"},
      {"255.255.255.254", "127.9.9.9", "255.0.0.0", "127.9.9.9"},
      {"", "127.9.9.9", "255.0.0.0", "127.9.9.9"},
      {"", "128.0.0.1", "255.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " " + c.gateway);
    UseStatic("127.0.3.4", c.mask, "", c.gateway, "");
    RunPass();
    EXPECT_TRUE(Active());
    EXPECT_EQ(Torvex::g_NetworkAddressMode, Torvex::kNetModeStatic);
    const auto config = net_->Config();
    EXPECT_EQ(Dotted(config.address), "127.0.3.4");
    EXPECT_EQ(Dotted(config.mask), c.mask_used);
    EXPECT_EQ(Dotted(config.gateway), c.gateway_used);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_net_mask), c.mask);
    EXPECT_EQ(Text(g_node_comm_parms_ethernet_gateway), c.gateway);
  }
}

// The interface requests of the board's stack read the address and mask the interface carries (what
// the name server answers with), also when a pass stood the lease in for a stored static address;
// once the interface is halted it has none.
TEST_F(NetworkConfigurationTest, InterfaceRequestsReadTheAddressTheInterfaceCarries) {
  auto request = [](unsigned long which, std::string* dotted) {
    ifreq req{};
    std::strncpy(req.ifr_name, eth0_name, IFNAMSIZ - 1);
    const int fd = platform::net::socket(AF_INET, SOCK_DGRAM, 0);
    const int result = platform::net::ioctl(fd, which, &req);
    const int error = errno;
    platform::net::close(fd);
    sockaddr_in in{};
    std::memcpy(&in, which == SIOCGIFADDR ? &req.ifr_addr : &req.ifr_netmask, sizeof in);
    *dotted = Dotted(in.sin_addr.s_addr);
    return result == 0 ? 0 : error;
  };
  struct Case {
    const char* name;
    bool automatic;
    const char* ip;  // the stored static address
    const char* mask;
    const char* address;  // what the requests read
    const char* netmask;
  };
  const Case cases[] = {
      {"lease", true, "0.0.0.0", "255.255.255.0", "127.0.0.1", "255.0.0.0"},
      {"static", false, "127.0.3.4", "255.255.255.0", "127.0.3.4", "255.255.255.0"},
      {"broadcast address stored", false, "127.0.3.255", "255.255.255.0", "127.0.0.1", "255.0.0.0"},
      {"mask with holes stored", false, "127.0.3.4", "255.0.255.0", "127.0.3.4", "255.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseStatic(c.ip, c.mask, "", "", "");
    Set(Torvex::g_node_comm_parms_ethernet_auto_address, c.automatic);
    RunPass();
    std::string address, netmask;
    EXPECT_EQ(request(SIOCGIFADDR, &address), 0);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(request(SIOCGIFNETMASK, &netmask), 0);
    EXPECT_EQ(netmask, c.netmask);
  }
  Set(g_node_comm_parms_ethernet_enabled, false);
  RunPass();
  std::string address;
  EXPECT_EQ(request(SIOCGIFADDR, &address), EADDRNOTAVAIL);
  EXPECT_EQ(request(SIOCGIFNETMASK, &address), EADDRNOTAVAIL);
}

TEST_F(NetworkConfigurationTest, EmptyIdKeepsTheHostNameOfAnEarlierPass) {
  RunPass();
  EXPECT_EQ(net_->LastHostName(), "torvex-01");
  Set(g_node_comm_parms_ethernet_id, std::string(""));
  RunPass();
  EXPECT_EQ(net_->LastHostName(), "torvex-01");
  Set(g_node_comm_parms_ethernet_id, std::string("bench-7"));
  RunPass();
  EXPECT_EQ(net_->LastHostName(), "bench-7");
}

TEST_F(NetworkConfigurationTest, UnreadableEsaGivesZeroBytesForTheMissingOnes) {
  Set(Torvex::g_node_system_esa, std::string("2:4:zz"));
  RunPass();
  const auto log = net_->InterfaceLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "hwaddr 02:04:00:00:00:00"), log.end());
}

// Holds a configuration pass at its last step, where it sets ethernet_active, while armed: requests
// made meanwhile surely come during the pass, however slowly the host runs the requesting thread.
struct PassGate {
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;

  static void OnActive(Torvex::CParameterNode* node, int kind, void* context) {
    if (kind != Torvex::eAttrValue || !node->GetBooleanAttribute(Torvex::eAttrValue)) return;
    auto* gate = static_cast<PassGate*>(context);
    std::unique_lock<std::mutex> g(gate->lock);
    if (!gate->armed) return;
    gate->held = true;
    gate->changed.notify_all();
    gate->changed.wait_for(g, std::chrono::seconds(20), [gate] { return !gate->armed; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(lock);
      armed = false;
    }
    changed.notify_all();
  }
};

TEST_F(NetworkConfigurationTest, RequestsDuringAPassRunItOnceMoreAfterIt) {
  static PassGate gate;  // the node keeps its subscribers after the test
  {
    std::lock_guard<std::mutex> g(gate.lock);
    gate.armed = true;
    gate.held = false;
  }
  struct OpenAtExit {
    ~OpenAtExit() { gate.Open(); }
  } open_at_exit;
  Torvex::g_node_host_if_communication_ethernet_active->Subscribe(&PassGate::OnActive, &gate);
  net_->SetDhcpServer(std::nullopt);  // link-local
  const std::uint32_t before = Torvex::NetworkPassCount();
  Torvex::StartNetworkThread();
  {
    std::unique_lock<std::mutex> g(gate.lock);
    ASSERT_TRUE(gate.changed.wait_for(g, std::chrono::seconds(20), [] { return gate.held; }));
  }
  ASSERT_EQ(Torvex::g_NetworkPassRunning, 1);
  Torvex::StartNetworkThread();
  Torvex::StartNetworkThread();
  gate.Open();
  ASSERT_TRUE(WaitForPasses(before + 2));
  // Two requests while running give one more pass, not two.
  ASSERT_TRUE(WaitFor([] { return Torvex::g_NetworkPassRunning == 0; }));
  EXPECT_EQ(Torvex::NetworkPassCount(), before + 2);
  EXPECT_TRUE(Active());
}

TEST_F(NetworkConfigurationTest, LostLeaseIsRenegotiatedWithoutTouchingTheTree) {
  sim::Network::DhcpOffer offer;
  offer.address = "127.0.7.7";
  offer.lease_seconds = 2;  // renewal after 1 s
  net_->SetDhcpServer(offer);
  net_->SetRenewal(sim::Network::Renewal::kNak);
  RunPass();
  ASSERT_TRUE(Active());
  const std::uint32_t passes = Torvex::NetworkPassCount();
  ClearChanges();
  // The refused renewal loses the lease; the lease thread runs DHCP again.
  ASSERT_TRUE(WaitFor([&] { return net_->DhcpRequests(1) >= 2 && net_->Up(); }, std::chrono::seconds(10)));
  net_->SetRenewal(sim::Network::Renewal::kAck);
  EXPECT_EQ(Dotted(net_->Config().address), "127.0.7.7");
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(Torvex::NetworkPassCount(), passes);
  EXPECT_TRUE(Active());
}

TEST_F(NetworkConfigurationTest, RenewalWithAnotherAddressRequestsAPass) {
  sim::Network::DhcpOffer offer;
  offer.address = "127.0.7.7";
  offer.lease_seconds = 2;
  net_->SetDhcpServer(offer);
  RunPass();
  ASSERT_EQ(Text(g_node_comm_parms_ethernet_ip_address), "127.0.7.7");
  const std::uint32_t passes = Torvex::NetworkPassCount();
  // The server moves the instrument: the renewal acknowledges another address, and so does any
  // new exchange.
  offer.address = "127.0.8.8";
  offer.lease_seconds = 3600;
  net_->SetDhcpServer(offer);
  net_->SetRenewal(sim::Network::Renewal::kAck, "127.0.8.8");
  ASSERT_TRUE(WaitForPasses(passes + 1));
  EXPECT_EQ(Text(g_node_comm_parms_ethernet_ip_address), "127.0.8.8");
  EXPECT_TRUE(Active());
  net_->SetRenewal(sim::Network::Renewal::kAck);
}

TEST_F(NetworkConfigurationTest, RenewalThatKeepsTheAddressChangesNothing) {
  sim::Network::DhcpOffer offer;
  offer.lease_seconds = 2;
  net_->SetDhcpServer(offer);
  RunPass();
  const std::uint32_t passes = Torvex::NetworkPassCount();
  ClearChanges();
  ASSERT_TRUE(WaitFor([&] { return net_->DhcpRequests(3) >= 2; }, std::chrono::seconds(10)));  // the renewal
  EXPECT_EQ(net_->DhcpRequests(1), 1);
  EXPECT_EQ(Torvex::NetworkPassCount(), passes);
  EXPECT_TRUE(Changes().empty());
}

}  // namespace
}  // namespace torvex_test
