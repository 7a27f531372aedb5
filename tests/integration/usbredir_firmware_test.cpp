// The whole firmware's USB port offered over usbredir (--usbredir-port): a peer that connects and
// never says hello does not keep the port from the guests that come after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "firmware_process.h"
#include "support/free_port.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::ConnectLoopback;
using torvex_test::FirmwareProcess;
using torvex_test::WaitFor;

// The usbredir hello: a header {type 0, length, 32-bit id} and the sender's version text (64 bytes).
constexpr std::size_t kHelloHeader = 12;
constexpr std::size_t kHelloVersion = 64;

// What the server sends on a new connection, read until its hello is whole, the server closes the
// connection or `limit` passes; the version text of the hello, or "" when none came.
std::string ServerHello(int fd, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (bytes.size() < kHelloHeader + kHelloVersion) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    std::uint8_t buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";  // closed at once: refused
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::uint32_t type = 0;
  std::memcpy(&type, bytes.data(), sizeof type);
  if (type != 0) return "";
  const char* version = reinterpret_cast<const char*>(bytes.data() + kHelloHeader);
  return std::string(version, strnlen(version, kHelloVersion));
}

TEST(UsbRedirFirmware, APeerThatNeverSaysHelloIsDroppedAndTheNextGuestIsServed) {
  FirmwareProcess fw;
  fw.Start({"--usbredir-port", "0"});
  ASSERT_TRUE(fw.WaitForOutput("board: ready")) << fw.Output();
  if (fw.Output().find("built without libusbredirparser") != std::string::npos) {
    GTEST_SKIP() << "built without libusbredirparser";
  }
  std::smatch m;
  const std::string out = fw.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("board: usbredir on 127\\.0\\.0\\.1:([0-9]+)"))) << out;
  const auto port = static_cast<std::uint16_t>(std::stoul(m[1].str()));

  // The silent peer is greeted, and then dropped once its hello is overdue.
  const int silent = ConnectLoopback(port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(ServerHello(silent, 5s), "torvex board usbredir");
  const auto connected = std::chrono::steady_clock::now();

  // Until then a second connection is refused; once it has been dropped, one is served.
  bool served = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        const int next = ConnectLoopback(port);
        if (next < 0) return false;
        served = ServerHello(next, 2s) == "torvex board usbredir";
        ::close(next);
        return served;
      },
      30s))
      << fw.Output();
  std::printf("a silent peer held the usbredir port for %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count());
  EXPECT_TRUE(fw.WaitForOutput("board: usbredir: no hello from the guest")) << fw.Output();
  // The silent peer finds its connection closed.
  EXPECT_TRUE(WaitFor([&] {
    char rest[256];
    pollfd p{silent, POLLIN, 0};
    return ::poll(&p, 1, 10) > 0 && ::recv(silent, rest, sizeof rest, MSG_DONTWAIT) == 0;
  }));
  ::close(silent);

  EXPECT_EQ(fw.Board("button short"), "ok");
  EXPECT_EQ(fw.WaitForExit(), 0) << fw.Output();
}

}  // namespace
