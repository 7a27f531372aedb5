// The board program's command line (see Options.h).
#include "Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace board {
namespace {

constexpr const char* kUsage =
    "usage: torvex --root DIR [--tick-us N] [--log-stderr] [--boot-condition N] [--net sim|linux[:IFNAME]]\n"
    "              [--portmapper-port N] [--nbns-ports NAME,DATAGRAM] [--usbredir-port N]\n"
    "              [--power-cut bytes:N:PATH|rename:PATH|renamed:PATH]\n"
    "       torvex board --root DIR COMMAND...\n"
    "--power-cut (for tests): the power goes, as with SIGKILL, once N bytes have been written to the\n"
    "  firmware file PATH through one open of it, or as PATH is about to be or has just been renamed;\n"
    "  a PATH ending in '*' stands for every path that begins with the rest. What the firmware wrote to\n"
    "  a flash file and did not sync is lost: the file holds what it held at its last sync (or when it\n"
    "  was opened); files made, renamed or removed stay so\n"
    "board commands: button short|long|press|release, temperature CELSIUS, fault watchdog, state,\n"
    "  plug PATH probe|multiplexer[:N]|camera[:H], unplug PATH, field TESLA, probes,\n"
    "  dsp [state|clear|boot on|off|versions DSP CPLD|delay ID|all MS|drop ID|all N|mailbox N|\n"
    "       check N|error N|stall on|off], net [dhcp on|off],\n"
    "  usb SCPI-TEXT, usbtmc OPERATION [ARGS] (see README)\n";

// The tick's accepted range: below 100 us a short push of the button no longer tells itself from a
// long one on a loaded host, and the keep-alive thread misses the watchdog.
constexpr unsigned long kMinTickUs = 100;
constexpr unsigned long kMaxTickUs = 10000000;

// A decimal number from `min` to `max`, or the usage with the accepted range.
unsigned long ParseNumber(const char* text, unsigned long min, unsigned long max, const char* what) {
  char* end = nullptr;
  // strtoul reports overflow only by setting errno to ERANGE and never clears it, so errno is
  // reset first; an overflow fails the check below instead of being clamped to ULONG_MAX.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  // The leading-digit test rejects what strtoul would otherwise accept: leading blanks, a '+', and
  // a '-' that wraps "-1" to ULONG_MAX. Base 10 stops "0x10" at the 'x', so *end fails it. For
  // example, "65536" with max 65535 prints "--portmapper-port takes 0 to 65535".
  if (end == text || *end != '\0' || errno != 0 || text[0] < '0' || text[0] > '9' || v < min || v > max) {
    // Usage does not return, so the return below is reached only with v in range.
    Usage(std::string(what) + " takes " + std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

// "NAME,DATAGRAM": two port numbers from 0 to 65535.
void ParsePortPair(const char* text, unsigned long* first, unsigned long* second) {
  const std::string pair = text;
  // The split is at the first comma, so "137,138,139" leaves "138,139" for the second number, and
  // that fails at its comma. An empty half such as ",138" fails because strtoul reads no digits.
  const std::size_t comma = pair.find(',');
  if (comma == std::string::npos) Usage("--nbns-ports takes NAME,DATAGRAM");
  *first = ParseNumber(pair.substr(0, comma).c_str(), 0, 65535, "--nbns-ports");
  *second = ParseNumber(pair.substr(comma + 1).c_str(), 0, 65535, "--nbns-ports");
}

}  // namespace

[[noreturn]] void Usage(const std::string& message) {
  // std::exit still runs static destructors and at-exit hooks.
  std::fprintf(stderr, "torvex: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  // Options are read in order and a repeated option keeps its last value. A malformed option ends
  // the process before any later --help is seen.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takes_value = arg == "--root" || arg == "--tick-us" || arg == "--boot-condition" || arg == "--net" ||
                             arg == "--portmapper-port" || arg == "--nbns-ports" || arg == "--usbredir-port" ||
                             arg == "--power-cut";
    // This check comes before the dispatch, so each argv[++i] below stays inside argv. A
    // value-taking option as the last argument ends with "ARG needs a value".
    if (takes_value && i + 1 >= argc) Usage(arg + " needs a value");
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--root") {
      o.root = argv[++i];
    } else if (arg == "--tick-us") {
      // tick_us stays 0 unless given, and main then keeps the kernel's current tick for the run.
      o.tick_us = ParseNumber(argv[++i], kMinTickUs, kMaxTickUs, "--tick-us");
    } else if (arg == "--net") {
      o.net = argv[++i];
    } else if (arg == "--portmapper-port") {
      o.portmapper_port = ParseNumber(argv[++i], 0, 65535, "--portmapper-port");
    } else if (arg == "--usbredir-port") {
      o.usbredir_port = ParseNumber(argv[++i], 0, 65535, "--usbredir-port");
    } else if (arg == "--nbns-ports") {
      ParsePortPair(argv[++i], &o.nbns_name_port, &o.nbns_datagram_port);
    } else if (arg == "--power-cut") {
      platform::PowerCutPoint point;
      std::string error;
      if (!platform::ParsePowerCutPoint(argv[++i], point, error)) Usage("--power-cut: " + error);
      o.power_cut = point;
    } else if (arg == "--log-stderr") {
      o.log_stderr = true;
    } else if (arg == "--boot-condition") {
      o.boot_condition = static_cast<std::uint32_t>(ParseNumber(argv[++i], 0, 0xFFFFFFFFUL, "--boot-condition"));
    } else {
      Usage("unknown argument " + arg);
    }
  }
  // The check runs after the loop, so --root may appear anywhere in the arguments.
  if (o.root.empty()) Usage("--root is required");
  // The environment applies only while the port still equals its default, so an explicit
  // "--portmapper-port 111" is treated as not given.
  if (const char* env = std::getenv("TORVEX_PORTMAPPER_PORT"); env != nullptr && o.portmapper_port == 111) {
    o.portmapper_port = ParseNumber(env, 0, 65535, "TORVEX_PORTMAPPER_PORT");
  }
  if (const char* env = std::getenv("TORVEX_NBNS_PORTS");
      env != nullptr && o.nbns_name_port == 137 && o.nbns_datagram_port == 138) {
    ParsePortPair(env, &o.nbns_name_port, &o.nbns_datagram_port);
  }
  // An empty variable is ignored, and so is any variable when --usbredir-port already set the
  // port.
  if (const char* env = std::getenv("TORVEX_USBREDIR_PORT"); env != nullptr && *env != '\0' && !o.usbredir_port) {
    o.usbredir_port = ParseNumber(env, 0, 65535, "TORVEX_USBREDIR_PORT");
  }
  // TORVEX_NET replaces only the default "sim" and is validated below just as --net is.
  if (const char* env = std::getenv("TORVEX_NET"); env != nullptr && o.net == "sim") o.net = env;
  if (o.net == "linux") o.net = "linux:eth0";
  // A bare "linux" was already expanded above, so only "linux:" followed by at least one character
  // passes; "linux:" alone (size 6) is refused.
  if (o.net != "sim" && (o.net.rfind("linux:", 0) != 0 || o.net.size() == 6))
    Usage("--net takes sim or linux[:IFNAME]");
  return o;
}

}  // namespace board
