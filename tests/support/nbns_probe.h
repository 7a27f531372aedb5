// Asks a NetBIOS name server over UDP whether it is there, as `nmblookup -A` does, and which address
// it answers with: for tests that look for the board's name server on the ports it took.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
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

// A unicast name query for "*" sent to `address`:`port` (host order), which a name server answers with
// its own address: that address, dotted, or "" when no well-formed answer comes within a second.
inline std::string NameServerOwnAddress(std::uint32_t address, std::uint16_t port) {
  std::vector<std::uint8_t> query = {0x43, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 32,   'C',  'K'};
  for (int i = 0; i < 30; ++i) query.push_back('A');
  query.insert(query.end(), {0x00, 0x00, 0x20, 0x00, 0x01});
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  std::uint8_t answer[1024];
  // Header, the name (34 bytes), type, class, TTL, RDLENGTH 6, NB_FLAGS and the address.
  constexpr ssize_t kAnswer = 12 + 34 + 2 + 2 + 4 + 2 + 6;
  const ssize_t n = poll(&p, 1, 1000) > 0 ? recv(fd, answer, sizeof answer, 0) : -1;
  close(fd);
  if (n != kAnswer || answer[0] != 0x43 || answer[1] != 0x21 || (answer[3] & 0x0F) != 0 || answer[7] != 1) return "";
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, answer + kAnswer - 4, dotted, sizeof dotted);
  return dotted;
}

}  // namespace torvex_test
