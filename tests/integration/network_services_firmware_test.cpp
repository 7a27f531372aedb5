// The whole firmware's network services as the board reports them: every port a service takes is
// printed as "board: SERVICE on ADDRESS:PORT" (ports the stack chose included) and answers there, and
// a service that cannot start says in the log which it is and why, while the others answer their clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware_process.h"
#include "support/free_port.h"
#include "support/nbns_probe.h"
#include "support/vxi11_client.h"
#include "support/vxi11_session.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::FirmwareProcess;
using torvex_test::Vxi11Client;
using torvex_test::WaitFor;

// A socket of another program holding a loopback port (bound, not listening), closed with the object.
class HeldPort {
 public:
  HeldPort(int type, std::uint16_t port) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

void StopBoard(FirmwareProcess& board) {
  board.Signal(SIGTERM);
  EXPECT_EQ(board.WaitForExit(), 0) << board.Output();
}

TEST(NetworkServicesFirmware, EveryServiceSaysWhereItListensAndAnswersThere) {
  FirmwareProcess fw;
  fw.Start();  // the portmapper and the name server on ports the stack chooses
  ASSERT_TRUE(fw.WaitForOutput("board: ready")) << fw.Output();
  const std::uint16_t portmapper = fw.AnnouncedPort("portmapper");
  const std::uint16_t core = fw.AnnouncedPort("vxi11 core channel");
  const std::uint16_t name = fw.AnnouncedPort("nbns name service");
  const std::uint16_t datagram = fw.AnnouncedPort("nbns datagram service");
  ASSERT_TRUE(portmapper != 0 && core != 0 && name != 0 && datagram != 0) << fw.Output();

  // The portmapper names the core channel, over UDP and over TCP.
  EXPECT_EQ(vxi11_test::PortMapperGetPort(portmapper, true), core);
  EXPECT_EQ(vxi11_test::PortMapperGetPort(portmapper, false), core);
  // The core channel makes a link (once the firmware has enabled inst0) and answers on it; the abort
  // port create_link gives is the one the board printed for the connection, and answers device_abort.
  Vxi11Client client;
  ASSERT_TRUE(WaitFor([&] { return client.Connect(core) && client.CreateLink().Ok(); }, 30s)) << fw.Output();
  EXPECT_EQ(fw.AnnouncedPort("vxi11 abort channel"), client.AbortPort());
  const Vxi11Client::Reply answer = client.Query("*IDN?\n");
  EXPECT_TRUE(answer.Ok()) << answer.error;
  ASSERT_TRUE(client.ConnectAbort());
  EXPECT_TRUE(client.Abort().Ok());
  // The name server answers on its name port and holds its datagram port.
  EXPECT_TRUE(WaitFor([&] { return torvex_test::NameServerAnswers(INADDR_LOOPBACK, name); }, 30s));
  EXPECT_FALSE(torvex_test::LoopbackPortIsFree(datagram, SOCK_DGRAM));
  StopBoard(fw);
}

// The service that is to run beside one that could not start.
enum class OtherService { kVxi11, kNameService };

// True once the board's first network pass has ended with the interface up: the pass starts and stops
// the network services, so whatever it did to them is done.
bool FirstNetworkPassEnded(FirmwareProcess& board) {
  const std::string net = board.Board("net");
  const std::size_t passes = net.find("passes=");
  return net.find("active=1") != std::string::npos && passes != std::string::npos &&
         std::strtoul(net.c_str() + passes + 7, nullptr, 10) >= 1;
}

// Whether `service` of `board` answers a client: a VXI-11 client finds the core channel through the
// board's portmapper, makes a link and gets a reply to *IDN?; a NetBIOS client gets an answer to a
// node status request on the name port. Both retry until `limit` (a service still coming up).
bool Answers(FirmwareProcess& board, OtherService service, std::chrono::milliseconds limit) {
  if (service == OtherService::kNameService) {
    const std::uint16_t name = board.AnnouncedPort("nbns name service");
    const bool answered =
        name != 0 && WaitFor([&] { return torvex_test::NameServerAnswers(INADDR_LOOPBACK, name); }, limit);
    std::printf("[ answer   ] node status on the name port %u: %s\n", name, answered ? "answered" : "(none)");
    return answered;
  }
  const std::uint16_t portmapper = board.AnnouncedPort("portmapper");
  std::string idn;
  auto identified = [&] {
    const std::uint16_t core = vxi11_test::PortMapperGetPort(portmapper, false);
    Vxi11Client client;
    if (core == 0 || !client.Connect(core) || !client.CreateLink().Ok()) return false;
    const Vxi11Client::Reply reply = client.Query("*IDN?\n");
    idn = reply.data;
    return reply.Ok() && idn.find(',') != std::string::npos;
  };
  const bool answered = portmapper != 0 && WaitFor(identified, limit);
  std::printf("[ answer   ] *IDN? over VXI-11: %s\n", answered ? idn.substr(0, idn.find('\n')).c_str() : "(none)");
  return answered;
}

TEST(NetworkServicesFirmware, AServiceThatCannotStartSaysWhichAndWhy) {
  const std::string in_use = std::strerror(EADDRINUSE);
  struct Case {
    const char* name;
    // Takes the port away from the board (first board, or another program's socket) and returns the
    // board's arguments.
    std::function<std::vector<std::string>(std::uint16_t port, std::unique_ptr<FirmwareProcess>* first,
                                           std::unique_ptr<HeldPort>* held)>
        take;
    std::string expected;  // the log line's beginning
    OtherService other;    // the service that runs all the same
  };
  const Case cases[] = {
      {"a second board on the first board's portmapper port",
       [](std::uint16_t port, std::unique_ptr<FirmwareProcess>* first, std::unique_ptr<HeldPort>*) {
         *first = std::make_unique<FirmwareProcess>();
         (*first)->Start({"--portmapper-port", std::to_string(port)});
         EXPECT_EQ((*first)->AnnouncedPort("portmapper"), port) << (*first)->Output();
         return std::vector<std::string>{"--portmapper-port", std::to_string(port)};
       },
       "VXI-11 server not started: another VXI-11 server (port ", OtherService::kNameService},
      {"the portmapper port held by another program",
       [](std::uint16_t port, std::unique_ptr<FirmwareProcess>*, std::unique_ptr<HeldPort>* held) {
         *held = std::make_unique<HeldPort>(SOCK_STREAM, port);
         EXPECT_TRUE((*held)->Held());
         return std::vector<std::string>{"--portmapper-port", std::to_string(port)};
       },
       "VXI-11 server not started: the built-in portmapper cannot listen on TCP 127.0.0.1:",
       OtherService::kNameService},
      {"the name service port held by another program",
       [](std::uint16_t port, std::unique_ptr<FirmwareProcess>*, std::unique_ptr<HeldPort>* held) {
         *held = std::make_unique<HeldPort>(SOCK_DGRAM, port);
         EXPECT_TRUE((*held)->Held());
         return std::vector<std::string>{"--nbns-ports", std::to_string(port) + ",0"};
       },
       "NBNS not started: the name service cannot bind UDP port ", OtherService::kVxi11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = torvex_test::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    std::unique_ptr<FirmwareProcess> first;
    std::unique_ptr<HeldPort> held;
    const std::vector<std::string> args = c.take(port, &first, &held);
    FirmwareProcess board;
    board.Start(args);
    ASSERT_TRUE(board.WaitForOutput(c.expected, 30s)) << board.Output();
    // The line names the port and the system's reason.
    const std::string output = board.Output();
    const std::size_t at = output.find(c.expected);
    const std::string line = output.substr(at, output.find('\n', at) - at);
    std::printf("[ log      ] %s\n", line.c_str());
    EXPECT_NE(line.find(std::to_string(port)), std::string::npos) << line;
    if (first == nullptr) {
      EXPECT_NE(line.find(in_use), std::string::npos) << line;
    }
    // Asked once the pass that met the failure has ended, the other service answers its clients.
    ASSERT_TRUE(WaitFor([&] { return FirstNetworkPassEnded(board); }, 30s)) << board.Output();
    EXPECT_TRUE(Answers(board, c.other, 30s)) << board.Output();
    StopBoard(board);
    if (first != nullptr) StopBoard(*first);
  }
}

}  // namespace
