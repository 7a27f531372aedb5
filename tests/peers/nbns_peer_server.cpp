// A small program running the name server for the peer tests: it brings eth0 up with 127.0.0.1 on a
// simulated link, starts the server with the host name and workgroup of its arguments and
// prints "started <status>". Commands on standard input: "rename <name>" stops the server and
// starts it under the new name; "stop" (or the end of the input) stops it and prints
// "stopped <status>".
#include <cstdio>
#include <iostream>
#include <string>

#include "netservices/nbns.h"
#include "support/interface_up.h"

using namespace Torvex;

namespace {

void Report(const char* what, unsigned status) {
  std::printf("%s %u\n", what, status);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <host name> <workgroup> [name port] [datagram port]\n", argv[0]);
    return 2;
  }
  const torvex_test::InterfaceUp interface("127.0.0.1", "255.0.0.0");
  if (!interface.Up()) {
    std::fprintf(stderr, "eth0 did not come up\n");
    return 1;
  }
  if (argc >= 5) {
    nbns_set_ports(static_cast<std::uint16_t>(std::stoi(argv[3])), static_cast<std::uint16_t>(std::stoi(argv[4])));
  }
  const std::string workgroup = argv[2];
  const std::string comment = "Torvex peer test";
  Report("started", nbns_start(argv[1], workgroup, comment));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("rename ", 0) == 0) {
      Report("stopped", nbns_stop());
      Report("started", nbns_start(line.substr(7), workgroup, comment));
    } else if (line == "stop") {
      break;
    }
  }
  Report("stopped", nbns_stop());
  return 0;
}
