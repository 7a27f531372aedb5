/*
 * Reads the address and mask that eth0 currently carries from the board's stack, by ioctl on a
 * throw-away datagram socket. An interface that reports address 0, or cannot be asked, counts as
 * not up. A mask that cannot be read is given as 0.
 */
#include "netservices/nbns_interface_address.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/net.h"

namespace Torvex {
namespace {

// One address of eth0 asked of the board's stack (SIOCGIFADDR or SIOCGIFNETMASK); false when the
// interface has none.
bool ReadInterfaceAddress(unsigned long request, std::uint32_t* address) {
  ifreq req{};
  std::strncpy(req.ifr_name, eth0_name, IFNAMSIZ - 1);
  const int fd = platform::net::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  const bool read = platform::net::ioctl(fd, request, &req) == 0;
  platform::net::close(fd);
  if (!read) return false;
  sockaddr_in in{};
  // The stack returns the mask in ifr_netmask and the address in ifr_addr; both are copied out as
  // sockaddr_in.
  std::memcpy(&in, request == SIOCGIFNETMASK ? &req.ifr_netmask : &req.ifr_addr, sizeof in);
  *address = in.sin_addr.s_addr;
  return true;
}

}  // namespace

NbnsInterfaceAddress nbns_read_interface_address() {
  NbnsInterfaceAddress result{false, 0, 0};
  // Address 0 counts as down, and so does a failed read; the mask is still read either way.
  result.up = ReadInterfaceAddress(SIOCGIFADDR, &result.address) && result.address != 0;
  if (!result.up) result.address = 0;
  if (!ReadInterfaceAddress(SIOCGIFNETMASK, &result.netmask)) result.netmask = 0;
  return result;
}

}  // namespace Torvex
