// eth0 up with an address and mask on a simulated link of its own, as the network configuration brings
// it up with a static address: for the name server's tests, benchmark and peer program, which answer
// with the address the interface carries. One at a time (it installs the board's network back end).
#pragma once

#include "platform/net.h"
#include "sim/network.h"

namespace torvex_test {

class InterfaceUp {
 public:
  InterfaceUp(const char* address, const char* netmask) {
    link_.Install();
    bootp record{};
    build_bootp_record(&record, eth0_name, address, netmask, nullptr, nullptr, nullptr);
    up_ = init_net(eth0_name, &record);
  }
  ~InterfaceUp() { dhcp_halt(); }  // the link uninstalls itself after this

  InterfaceUp(const InterfaceUp&) = delete;
  InterfaceUp& operator=(const InterfaceUp&) = delete;

  bool Up() const { return up_; }

 private:
  sim::Network link_;
  bool up_ = false;
};

}  // namespace torvex_test
