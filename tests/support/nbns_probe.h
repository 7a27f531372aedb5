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

// Sends a request about the name "*" of question type `type` (0x21 node status, 0x20 name query) with
// transaction id `id` to `address`:`port` (host order) and receives the answer for at most a second:
// its length, -1 when none came.
inline ssize_t AskNameServer(std::uint32_t address, std::uint16_t port, std::uint16_t id, std::uint8_t type,
                             std::uint8_t* answer, std::size_t capacity) {
  std::vector<std::uint8_t> request = {static_cast<std::uint8_t>(id >> 8),
                                       static_cast<std::uint8_t>(id),
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x01,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x00,
                                       32,
                                       'C',
                                       'K'};
  for (int i = 0; i < 30; ++i) request.push_back('A');
  request.insert(request.end(), {0x00, 0x00, type, 0x00, 0x01});
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  const ssize_t n = poll(&p, 1, 1000) > 0 ? recv(fd, answer, capacity, 0) : -1;
  close(fd);
  return n;
}

// A node status request for "*" sent to `address`:`port` (host order): true when it is answered
// within a second.
inline bool NameServerAnswers(std::uint32_t address, std::uint16_t port) {
  std::uint8_t answer[1024];
  return AskNameServer(address, port, 0x1234, 0x21, answer, sizeof answer) >= 2 && answer[0] == 0x12 &&
         answer[1] == 0x34;
}

// A unicast name query for "*" sent to `address`:`port` (host order), which a name server answers with
// its own address: that address, dotted, or "" when no well-formed answer comes within a second.
inline std::string NameServerOwnAddress(std::uint32_t address, std::uint16_t port) {
  std::uint8_t answer[1024];
  // Header, the name (34 bytes), type, class, TTL, RDLENGTH 6, NB_FLAGS and the address.
  constexpr ssize_t kAnswer = 12 + 34 + 2 + 2 + 4 + 2 + 6;
  const ssize_t n = AskNameServer(address, port, 0x4321, 0x20, answer, sizeof answer);
  if (n != kAnswer || answer[0] != 0x43 || answer[1] != 0x21 || (answer[3] & 0x0F) != 0 || answer[7] != 1) return "";
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, answer + kAnswer - 4, dotted, sizeof dotted);
  return dotted;
}

}  // namespace torvex_test
