// The board program's own behaviour: its options, one firmware per board root, the control socket
// and the EEPROM image it refuses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_process.h"
#include "support/wait_for.h"

namespace {

using torvex_test::FirmwareProcess;

// status stays -1 until RunCommand fills it in.
struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

// The arguments go to the shell unquoted. Through RunCommand the output holds both streams and
// status the exit status.
RunResult RunTorvex(const std::string& args) {
  RunResult r;
  r.output = torvex_test::RunCommand(std::string(TORVEX_BINARY) + " " + args, &r.status);
  return r;
}

// Every bad option exits with status 2 and a message naming it, while --help exits 0. The range
// ends are 100 and 10000000, so 99 and 10000001 fall just outside. "1e3" is refused even though it
// stands for 1000. The nonexistent root is never reached because each case fails on its options.
TEST(BoardProgram, OptionsAreCheckedAndTheRangesStated) {
  struct Case {
    const char* args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 0, "usage: torvex --root DIR"},
      {"--root /nonexistent/x --tick-us 99", 2, "--tick-us takes 100 to 10000000"},
      {"--root /nonexistent/x --tick-us 1", 2, "--tick-us takes 100 to 10000000"},
      {"--root /nonexistent/x --tick-us 10000001", 2, "--tick-us takes 100 to 10000000"},
      {"--root /nonexistent/x --tick-us 1e3", 2, "--tick-us takes 100 to 10000000"},
      {"--root /nonexistent/x --tick-us", 2, "--tick-us needs a value"},
      {"--root", 2, "--root needs a value"},
      {"--tick-us 1000", 2, "--root is required"},
      {"--root /nonexistent/x --frobnicate", 2, "unknown argument --frobnicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = RunTorvex(c.args);
    EXPECT_EQ(r.status, c.status);
    // A substring match, so text around the message does not fail the case.
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

TEST(BoardProgram, ASecondFirmwareOnARootInUseIsRefusedAndAPowerCutFreesTheRoot) {
  FirmwareProcess first;
  first.Start();
  ASSERT_TRUE(first.WaitForOutput("board: ready")) << first.Output();

  // second is built on first's root, so its destructor leaves that root in place for first and
  // third.
  FirmwareProcess second(first.Root());
  second.Start();
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_NE(second.Output().find("is in use by another torvex"), std::string::npos) << second.Output();
  EXPECT_EQ(second.Output().find("board: ready"), std::string::npos) << second.Output();
  // The first one is untouched: its control socket and its /romfs still serve it.
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(first.Board("state"), "ready");
  EXPECT_TRUE(first.FileExists("romfs/factory.xml"));

  first.Signal(SIGKILL);  // a power cut: the kernel drops the lock with the process
  // WaitForExit maps death by a signal to 128 + signal, here 137.
  EXPECT_EQ(first.WaitForExit(), 128 + SIGKILL);
  FirmwareProcess third(first.Root());
  third.Start();
  EXPECT_TRUE(third.WaitForOutput("board: ready")) << third.Output();
}

TEST(BoardProgram, ARootOfAnyLengthWorksAndTheSocketFileGoesAtExit) {
  FirmwareProcess fw;
  // The two 120-character parts make the path longer than sockaddr_un's sun_path, 108 bytes on
  // Linux. board is destroyed before fw, and fw owns the temporary root, so fw's destructor then
  // removes the deep folders.
  const std::filesystem::path deep = fw.Root() / std::string(120, 'd') / std::string(120, 'e');
  FirmwareProcess board(deep);
  board.Start();
  ASSERT_TRUE(board.WaitForOutput("board: ready")) << board.Output();
  EXPECT_EQ(board.Board("state"), "ready");
  EXPECT_TRUE(std::filesystem::exists(deep / "control.sock"));
  board.Signal(SIGTERM);  // a short push: the firmware powers the board off
  EXPECT_EQ(board.WaitForExit(), 0) << board.Output();
  EXPECT_FALSE(std::filesystem::exists(deep / "control.sock"));
}

TEST(BoardProgram, ASlowControlClientDoesNotHoldUpAnother) {
  FirmwareProcess fw;
  fw.Start();
  ASSERT_TRUE(fw.WaitForOutput("board: ready")) << fw.Output();

  // A client that trickles its request, one byte at a time, and is still sending when the other
  // client's request has been answered.
  const int root_fd = ::open(fw.Root().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(root_fd, 0);
  // The socket is reached through /proc/self/fd/N/control.sock, which stays short whatever the
  // root's length.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control.sock", root_fd);
  const int slow = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // stop ends the trickle early. trickling stays true while the slow client is still sending.
  // started turns true after the first byte has gone out.
  std::atomic<bool> stop{false};
  std::atomic<bool> trickling{true};
  std::atomic<bool> started{false};
  std::thread trickler([&] {
    for (const char c : std::string("state")) {
      if (stop) break;
      ::send(slow, &c, 1, MSG_NOSIGNAL);
      started = true;
      // Up to 40 sleeps of 25 ms follow each byte, about 1 s, so the five bytes of "state" take
      // about 5 s. Checking stop every 25 ms lets join return soon after stop is set.
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    trickling = false;
  });
  EXPECT_TRUE(torvex_test::WaitFor([&] { return started.load(); }));  // the slow request has begun
  EXPECT_EQ(fw.Board("state"), "ready");
  // Holds only if the second client's reply came before the slow request finished.
  EXPECT_TRUE(trickling.load()) << "the reply waited for the slow client";
  stop = true;
  trickler.join();
  ::close(slow);
  ::close(root_fd);
  // After the slow client closes with a partial request, the control socket still answers.
  EXPECT_EQ(fw.Board("state"), "ready");
}

// Parent folders are made first, since the board root may not exist before Start.
void WriteImage(const std::filesystem::path& file, std::size_t size, std::uint8_t fill) {
  std::filesystem::create_directories(file.parent_path());
  const std::vector<char> bytes(size, static_cast<char>(fill));
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

TEST(BoardProgram, AnEepromImageOfTheWrongSizeIsRefusedWithItsReason) {
  FirmwareProcess fw;
  WriteImage(fw.Root() / "eeprom.bin", 100, 0xff);
  fw.Start();
  // The 100-byte image ends the run with status 1, and the check on "firmware-update mode" finds
  // that line absent.
  EXPECT_EQ(fw.WaitForExit(), 1);
  EXPECT_NE(fw.Output().find("eeprom.bin refused: it holds 100 bytes"), std::string::npos) << fw.Output();
  EXPECT_EQ(fw.Output().find("firmware-update mode"), std::string::npos) << fw.Output();
}

TEST(BoardProgram, AGarbageEepromImageIsLoggedAsSuchBeforeThePanic) {
  FirmwareProcess fw;
  // Unlike the 100-byte case, this image is not refused at load: the firmware logs the identity
  // record's refusal and then exits with 3.
  WriteImage(fw.Root() / "eeprom.bin", 256, 0x5a);
  fw.Start();
  EXPECT_EQ(fw.WaitForExit(), 3);
  EXPECT_NE(fw.Output().find("EEPROM identity record refused: version"), std::string::npos) << fw.Output();
}

}  // namespace
