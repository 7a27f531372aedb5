// Asks a NetBIOS name server over UDP whether it is there, as `nmblookup -A` does: for tests that look
// for the board's name server on the ports it took.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace torvex_test {

// A node status request for "*" sent to `address`:`port` (host order): true when it is answered
// within a second.
inline bool NameServerAnswers(std::uint32_t address, std::uint16_t port) {
  std::vector<std::uint8_t> request = {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 32,   'C',  'K'};
  for (int i = 0; i < 30; ++i) request.push_back('A');
  request.insert(request.end(), {0x00, 0x00, 0x21, 0x00, 0x01});
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  std::uint8_t answer[1024];
  const bool answered =
      poll(&p, 1, 1000) > 0 && recv(fd, answer, sizeof answer, 0) >= 2 && answer[0] == 0x12 && answer[1] == 0x34;
  close(fd);
  return answered;
}

}  // namespace torvex_test
