// Shared by the network support's units (net.cpp, net_dhcp.cpp, net_linux.cpp).
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace platform::net {

Backend* CurrentBackend();
// The interface has been taken down: it has no address for the interface requests any more.
void ForgetInterfaceConfig();

}  // namespace platform::net
