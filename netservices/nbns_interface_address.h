// The address the name server answers with: the address and mask eth0 carries, asked of the board's
// stack (SIOCGIFADDR, SIOCGIFNETMASK), as the network configuration brought it up. That is also right
// when a pass stood automatic addressing in for a stored static address it could not use, or left a
// stored mask out: the tree then keeps the stored texts, not the addresses in use.
#pragma once

#include <cstdint>

namespace Torvex {

struct NbnsInterfaceAddress {
  bool up;                // an address is configured
  std::uint32_t address;  // network byte order
  std::uint32_t netmask;  // network byte order; 0 when none is configured
};

NbnsInterfaceAddress nbns_read_interface_address();

}  // namespace Torvex
