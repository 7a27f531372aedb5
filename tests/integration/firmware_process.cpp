/*
 * Runs the torvex binary as a child in a board root and collects its standard error so tests can
 * wait on it. Start builds the argument and environment vectors, forks, points the child's
 * standard error at a pipe and execs. A reader thread appends whatever the pipe yields to output_
 * under lock_, and every lookup into the output takes the same lock. WaitForExit and Running reap
 * the child and record status_ and exited_, which the destructor and a later Start check before
 * killing. Board and RunCommand run separate one-shot shell commands through popen.
 */
#include "firmware_process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvex_test {

// owns_root_ keeps its default of true here, so the destructor removes this fresh temporary root.
FirmwareProcess::FirmwareProcess() : root_(MakeTempDir("it")) {}

// With owns_root_ false the destructor leaves the root alone, so several processes can share one
// root in turn.
FirmwareProcess::FirmwareProcess(std::filesystem::path root) : root_(std::move(root)), owns_root_(false) {}

// A child still running is killed and reaped first, so its end of the pipe closes and the reader's
// join below can return.
FirmwareProcess::~FirmwareProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  // This overload of remove_all reports a failure in ec instead of throwing, and that failure is
  // ignored.
  std::error_code ec;
  if (owns_root_) std::filesystem::remove_all(root_, ec);
}

void FirmwareProcess::Start(const std::vector<std::string>& extra_args, unsigned tick_us) {
  // A previous run still going (its test step failed) is ended first, so that its output pipe closes.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    WaitForExit();
  }
  // The old reader is joined before output_ is cleared, so no bytes from the previous run can land
  // in the new output.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard<std::mutex> g(lock_);
    output_.clear();
  }
  exited_ = false;
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {TORVEX_BINARY, "--root", root_.string(), "--tick-us", std::to_string(tick_us)};
  if (mirror_log_) args.push_back("--log-stderr");
  // Boards run side by side: their portmappers and name servers take free ports, not 111, 137 and 138.
  if (std::find(extra_args.begin(), extra_args.end(), "--portmapper-port") == extra_args.end()) {
    args.insert(args.end(), {"--portmapper-port", "0"});
  }
  if (std::find(extra_args.begin(), extra_args.end(), "--nbns-ports") == extra_args.end()) {
    args.insert(args.end(), {"--nbns-ports", "0,0"});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // Everything the child needs is made before the fork: the child of a process with threads may only
  // make async-signal-safe calls (another thread may have held the allocator's lock at the fork).
  std::vector<char*> argv;
  // a.data() points into strings that args keeps alive until execve, so args must not change after
  // this loop.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  const std::string romfs_variable = "TORVEX_ROMFS_IMAGE=";
  // An inherited TORVEX_ROMFS_IMAGE entry is dropped only when romfs_image_ is set, so the child
  // sees exactly one such entry. With romfs_image_ empty, the inherited value passes through
  // unchanged.
  for (char** e = environ; *e != nullptr; ++e) {
    if (romfs_image_.empty() || std::string(*e).rfind(romfs_variable, 0) != 0) environment.emplace_back(*e);
  }
  if (!romfs_image_.empty()) environment.push_back(romfs_variable + romfs_image_);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Built before the fork for the same reason: the child only passes it to write.
  const std::string namespace_failure =
      "test: cannot enter the network namespace " + network_namespace_.string() + "\n";
  pid_ = ::fork();
  // In the child only standard error goes to the pipe, and standard output stays inherited. Exit
  // 126 means the namespace could not be entered, 127 means execve returned. _exit skips the test
  // process's atexit handlers and stream flushes.
  if (pid_ == 0) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (!network_namespace_.empty() && !EnterNetworkNamespace(network_namespace_.c_str())) {
      (void)!::write(2, namespace_failure.data(), namespace_failure.size());
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The parent has already closed its write end, so the reader sees end of file once the child's
  // copies close. The thread owns the read end and closes it.
  reader_ = std::thread([this, fd = pipefd[0]] { Reader(fd); });
}

// Stops at end of file or on an error (n <= 0). Each chunk is appended under lock_, and a chunk
// may end in the middle of a line.
void FirmwareProcess::Reader(int fd) {
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(lock_);
    output_.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
}

bool FirmwareProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return WaitForCount(text, 1, limit);
}

// Polls every 5 ms until the deadline. A limit of zero returns false without checking, because the
// loop never runs.
bool FirmwareProcess::WaitForCount(const std::string& text, int count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (CountOutput(text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int FirmwareProcess::CountOutput(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  int count = 0;
  // The next search starts at at + 1, so overlapping matches each count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++count;
  return count;
}

std::uint16_t FirmwareProcess::AnnouncedPort(const std::string& service, std::chrono::milliseconds limit) {
  const std::string line = "board: " + service + " on ";
  if (!WaitForOutput(line, limit)) return 0;
  const std::string output = Output();
  const std::size_t at = output.rfind(line);
  const std::size_t end = output.find('\n', at);
  const std::size_t colon = output.rfind(':', end);
  // A colon found before the end of the prefix means this line has none of its own.
  if (colon == std::string::npos || colon < at + line.size()) return 0;
  const unsigned long port = std::strtoul(output.c_str() + colon + 1, nullptr, 10);
  // strtoul stops at the newline. A value of 0 or above 65535 gives 0, the same as no line at all.
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

std::string FirmwareProcess::Output() {
  std::lock_guard<std::mutex> g(lock_);
  return output_;
}

// Once exited_ is set, later calls return the stored status without waiting. Death by a signal
// maps to 128 + signal, so SIGKILL gives 137. Otherwise polls every 5 ms and returns -1 with the
// child still running.
int FirmwareProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    const int r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Joining here means Output holds everything the child wrote before the pipe closed.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

void FirmwareProcess::Signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Running also reaps the child and records status_, so a later WaitForExit returns at once. Unlike
// WaitForExit, it does not join the reader.
bool FirmwareProcess::Running() {
  if (exited_) return false;
  int st = 0;
  const int r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Only the root is single-quoted. The command goes to the shell as it stands, so callers quote
// their own arguments, as Usb does. Trailing newlines are stripped, so a reply of "ok\n" compares
// equal to "ok".
std::string FirmwareProcess::Board(const std::string& command) {
  std::string out = RunCommand(std::string(TORVEX_BINARY) + " board --root '" + root_.string() + "' " + command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string RunCommand(const std::string& command, int* status) {
  // 2>&1 merges the command's standard error into what is returned.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return {};
  }
  std::string out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  const int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// O_CLOEXEC keeps the descriptor from surviving an execve. errno from setns is saved across close
// so the caller sees setns's own error.
bool EnterNetworkNamespace(const char* path) {
  const int ns = ::open(path, O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
  const int error = errno;
  ::close(ns);
  errno = error;
  return entered;
}

std::string FirmwareProcess::ReadFile(const std::string& relative) {
  std::ifstream in(root_ / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FirmwareProcess::FileExists(const std::string& relative) { return std::filesystem::exists(root_ / relative); }

}  // namespace torvex_test
