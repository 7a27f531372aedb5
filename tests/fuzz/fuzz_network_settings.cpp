// Stored static network settings (a settings file from anywhere) through a configuration pass on the
// simulated link. The input is up to six lines: address, mask, broadcast, gateway and name server,
// then "real" when the link stands for a real interface instead of this machine's loopback.
// Whatever they hold, the pass ends with the interface up and writes nothing back; the interface is
// either on the static address, which is then a host address that is neither its subnet's network
// nor its broadcast address, with a gateway (if any) inside that subnet, and no loopback address on
// a real interface, or on the lease.
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "netservices/NetworkConfiguration.h"
#include "platform/kernel.h"
#include "platform/net.h"
#include "sim/network.h"
#include "tree/BoundParameterNodes.h"
#include "tree/CParameterNode.h"

#if defined(__SANITIZE_THREAD__)
// The network thread of the last pass has ended but is reaped only when the next pass starts, and the
// lease thread never ends: the program ends with them, by design.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

using namespace Torvex;

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_network_settings: %s\n", what);
    std::abort();
  }
}

constexpr const char* kLease = "127.0.0.1";  // what the simulated link's DHCP server hands out

CParameterNode* const* const kStaticNodes[] = {
    &g_node_comm_parms_ethernet_ip_address, &g_node_comm_parms_ethernet_net_mask,
    &g_node_comm_parms_ethernet_broadcast,  &g_node_comm_parms_ethernet_gateway,
    &g_node_comm_parms_ethernet_dns_server,
};

sim::Network* Link() {
  static sim::Network* link = new sim::Network;
  return link;
}

// The simulated link and a tree of the nodes a pass reads and writes, bound to their pointers; kept
// for the life of the process (the network and lease threads never end).
bool SetUpBoard() {
  platform::kernel::SetTickMicroseconds(200);
  Link()->Install();
  auto* root = new CParameterNode("root", eNodeType::Branch);
  const std::pair<const char*, CParameterNode**> strings[] = {
      {"comm_parms/ethernet/ip_address", &g_node_comm_parms_ethernet_ip_address},
      {"comm_parms/ethernet/net_mask", &g_node_comm_parms_ethernet_net_mask},
      {"comm_parms/ethernet/broadcast", &g_node_comm_parms_ethernet_broadcast},
      {"comm_parms/ethernet/gateway", &g_node_comm_parms_ethernet_gateway},
      {"comm_parms/ethernet/dns_server", &g_node_comm_parms_ethernet_dns_server},
      {"comm_parms/ethernet/domain", &g_node_comm_parms_ethernet_domain},
      {"comm_parms/ethernet/id", &g_node_comm_parms_ethernet_id},
      {"system/esa", &g_node_system_esa},
  };
  for (const auto& [path, bound] : strings) {
    if (root->FindOrCreateNode(path, eNodeType::String, bound) != 0) return false;
  }
  const std::pair<const char*, CParameterNode**> booleans[] = {
      {"comm_parms/ethernet/enabled", &g_node_comm_parms_ethernet_enabled},
      {"comm_parms/ethernet/auto_address", &g_node_comm_parms_ethernet_auto_address},
      {"host_if/communication/ethernet_active", &g_node_host_if_communication_ethernet_active},
  };
  for (const auto& [path, bound] : booleans) {
    if (root->FindOrCreateNode(path, eNodeType::Boolean, bound) != 0) return false;
  }
  g_node_comm_parms_ethernet_enabled->SetBooleanAttribute(eAttrValue, true);
  g_node_comm_parms_ethernet_auto_address->SetBooleanAttribute(eAttrValue, false);
  g_node_system_esa->SetStringAttribute(eAttrValue, "0:50:c2:12:34:56");
  return true;
}

std::uint32_t HostOrder(std::uint32_t network_order) { return ntohl(network_order); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = SetUpBoard();
  Require(ready, "the board could not be set up");
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string texts[6];
  std::size_t at = 0;
  for (std::string& text : texts) {
    if (at > input.size()) break;
    const std::size_t end = std::min(input.find('\n', at), input.size());
    text = input.substr(at, end - at);
    at = end + 1;
  }
  for (std::size_t i = 0; i < 5; ++i) (*kStaticNodes[i])->SetStringAttribute(eAttrValue, texts[i]);
  const bool real_interface = texts[5] == "real";
  Link()->SetLoopbackLink(!real_interface);

  const std::uint32_t before = NetworkPassCount();
  StartNetworkThread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (NetworkPassCount() == before || g_NetworkPassRunning != 0) {
    Require(std::chrono::steady_clock::now() < deadline, "the pass did not end");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  for (std::size_t i = 0; i < 5; ++i) {
    Require((*kStaticNodes[i])->GetStringAttribute(eAttrValue) == texts[i], "a stored text was written over");
  }
  Require(g_node_host_if_communication_ethernet_active->GetBooleanAttribute(eAttrValue), "the interface is down");
  const platform::net::InterfaceConfig config = Link()->Config();
  if (g_NetworkAddressMode == kNetModeDhcp) {
    std::uint32_t lease = 0;
    platform::net::ParseAddress(kLease, &lease);
    Require(config.address == lease, "automatic addressing without the lease");
    return 0;
  }
  Require(g_NetworkAddressMode == kNetModeStatic, "neither static nor automatic addressing");
  std::uint32_t stored = 0;
  Require(platform::net::ParseAddress(texts[0].c_str(), &stored) && stored == config.address,
          "the interface is not on the stored address");
  const std::uint32_t address = HostOrder(config.address);
  const std::uint32_t mask = HostOrder(config.mask);
  const std::uint32_t host_bits = ~mask;
  Require((address >> 24) != 0 && (address >> 24) < 224, "the static address is no host address");
  Require(!real_interface || (address >> 24) != 127, "a loopback address on a real interface");
  Require((host_bits & (host_bits + 1)) == 0 && host_bits >= 3 && mask != 0, "the mask is no subnet mask");
  Require((address & host_bits) != 0 && (address & host_bits) != host_bits,
          "the static address is its subnet's network or broadcast address");
  const std::uint32_t gateway = HostOrder(config.gateway);
  Require(gateway == 0 || (gateway & mask) == (address & mask), "the gateway is outside the subnet");
  return 0;
}
