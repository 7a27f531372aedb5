// Name server figures: reading a received packet, answering a query (construct_reply, answer sent
// over loopback), and a query's round trip through the running server thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "netservices/nbns.h"
#include "netservices/nbns_packet.h"
#include "netservices/nbns_state.h"
#include "platform/kernel.h"
#include "support/interface_up.h"

using namespace Torvex;

namespace {

int LoopbackSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  // getsockname gives the port in network byte order; the caller gets it in host order.
  return ntohs(local.sin_port);
}

// The request is built once, so each iteration times only parsing the header and extracting the
// name, which starts after the 12-byte header.
void BM_NbnsParseRegistration(benchmark::State& state) {
  const auto packet = nbns_build_name_request(NbnsNameRequest::Registration, 1, "TORVEX", 0x20, inet_addr("10.0.0.5"));
  for (auto _ : state) {
    const NbnsPacketView view{packet.data(), packet.size()};
    std::string name;
    benchmark::DoNotOptimize(nbns_parse_packet(view));
    benchmark::DoNotOptimize(nbns_extract_name(view, 12, &name));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NbnsParseRegistration);

// The server's globals are set by hand so that construct_reply answers through the server socket
// without the server thread running. The blocking recv drains one answer from the sink every
// iteration, so each timed round includes the loopback send.
void BM_NbnsAnswerQuery(benchmark::State& state) {
  const int server = LoopbackSocket();
  const int sink = LoopbackSocket();
  g_NbnsNameSocket.store(server);
  g_NbnsOwnAddress = inet_addr("127.0.0.1");
  g_NbnsBroadcast = inet_addr("127.255.255.255");
  g_NbnsHostName = "TORVEX";
  g_NbnsLastSource = {inet_addr("127.0.0.1"), PortOf(sink)};
  nbns_clear_names();
  nbns_add_group_name("WORKGRP", g_NbnsBroadcast);
  // The query asks for type 0x20, one of the three registered names.
  for (int type : {0x20, 0x00, 0x03}) nbns_add_name("TORVEX", type, g_NbnsOwnAddress);
  const auto query = nbns_build_name_query(1, "TORVEX", 0x20, true);
  std::uint8_t buffer[1024];
  for (auto _ : state) {
    construct_reply(query.data(), query.size());
    benchmark::DoNotOptimize(recv(sink, buffer, sizeof buffer, 0));
  }
  state.SetItemsProcessed(state.iterations());
  // The global is reset before the socket closes, so no later code in this process uses a closed
  // descriptor.
  g_NbnsNameSocket.store(-1);
  nbns_clear_names();
  close(server);
  close(sink);
}
BENCHMARK(BM_NbnsAnswerQuery);

void BM_NbnsServerRoundTrip(benchmark::State& state) {
  platform::kernel::SetTickMicroseconds(1000);
  const torvex_test::InterfaceUp interface("127.0.0.1", "255.0.0.0");
  if (!interface.Up()) {
    state.SkipWithError("eth0 did not come up");
    return;
  }
  // With both ports 0, the port actually bound is read back through nbns_bound_name_port below.
  nbns_set_ports(0, 0);
  if (nbns_start("TORVEX", "WORKGRP", "") != kNbnsStartRegistered) {
    state.SkipWithError("the server did not start");
    return;
  }
  const int client = LoopbackSocket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(nbns_bound_name_port());
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  std::uint16_t id = 0;
  std::int64_t lost = 0;
  std::uint8_t buffer[1024];
  for (auto _ : state) {
    // A fresh id per query lets the wait below tell this answer apart. Over 2000 iterations the
    // 16-bit id never wraps.
    const auto query = nbns_build_name_query(++id, "TORVEX", 0x20, false);
    sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The browse step may hold the server up to 0.75 s; wait for this query's answer.
    for (;;) {
      pollfd fd{client, POLLIN, 0};
      if (poll(&fd, 1, 2000) <= 0) {
        ++lost;
        break;
      }
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      // Answers whose big-endian first two bytes differ from id are dropped, for example a late
      // answer to an earlier query that timed out. A 2 s poll timeout counts the query as lost and
      // moves on.
      if (n >= 2 && ((buffer[0] << 8) | buffer[1]) == id) break;
    }
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(state.iterations());
  nbns_stop();
  close(client);
}
BENCHMARK(BM_NbnsServerRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
