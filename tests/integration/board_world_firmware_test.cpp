// The world around the board (the field, the board's temperature, what is plugged on the probe
// connector, the DSP's faults) belongs to the board, not to the firmware: a restart of the firmware
// (*RST, a watchdog expiry) keeps it, and the board's description gives it at power-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "firmware_process.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::FirmwareProcess;
using torvex_test::WaitFor;

// The board's USB host command with the SCPI text quoted for the shell.
std::string Usb(FirmwareProcess& fw, const std::string& text) { return fw.Board("usb '" + text + "'"); }

// Until the firmware answers over USB (the module may connect after "board: ready").
bool UsbAnswers(FirmwareProcess& fw) {
  return WaitFor([&] { return Usb(fw, "*IDN?").find(',') != std::string::npos; }, 30s);
}

// Starts with `conf` as the board description and waits until the firmware answers over USB.
void StartWith(FirmwareProcess& fw, const std::string& conf) {
  std::filesystem::create_directories(fw.Root());
  std::ofstream(fw.Root() / "board.conf", std::ios::trunc) << conf;
  fw.Start();
  ASSERT_TRUE(fw.WaitForOutput("board: ready")) << fw.Output();
  ASSERT_TRUE(UsbAnswers(fw)) << fw.Output();
}

// Runs the board command `action`, which restarts the firmware, and waits until the new start
// answers over USB.
void RestartBy(FirmwareProcess& fw, const std::string& action) {
  const int readies = fw.CountOutput("board: ready");
  (void)fw.Board(action);  // the reply may be cut off by the restart
  ASSERT_TRUE(fw.WaitForOutput("board: reset")) << fw.Output();
  ASSERT_TRUE(fw.WaitForCount("board: ready", readies + 1)) << fw.Output();
  ASSERT_TRUE(UsbAnswers(fw)) << fw.Output();
}

// The flux density that one measurement on the probe's channel gives, in tesla; NaN when the reply is
// not a value in tesla.
double MeasuredField(FirmwareProcess& fw) {
  EXPECT_EQ(Usb(fw, "ROUT:CLOS (@1)"), "ok");
  const std::string value = Usb(fw, "MEAS? 1.5,3,(@1)");
  if (value.size() < 3 || value.substr(value.size() - 2) != " T") {
    ADD_FAILURE() << "MEAS? answered \"" << value << "\", then " << Usb(fw, "SYST:ERR?");
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::strtod(value.c_str(), nullptr);
}

void SwitchOff(FirmwareProcess& fw) {
  EXPECT_EQ(fw.Board("button short"), "ok");
  EXPECT_EQ(fw.WaitForExit(), 0) << fw.Output();
}

constexpr const char* kOneProbe = "flash-blocks 64\nplug 1 probe\n";

TEST(BoardWorldFirmware, TheFieldIsMeasuredAgainAfterTheFirmwareRestarts) {
  struct Case {
    const char* label;
    const char* restart;  // board command
  };
  for (const Case& c : {Case{"*RST over USB", "usb '*RST'"}, Case{"watchdog expiry", "fault watchdog"}}) {
    SCOPED_TRACE(c.label);
    FirmwareProcess fw;
    ASSERT_NO_FATAL_FAILURE(StartWith(fw, kOneProbe));
    ASSERT_EQ(fw.Board("field 1.5"), "ok");
    EXPECT_NEAR(MeasuredField(fw), 1.5, 1e-4);

    ASSERT_NO_FATAL_FAILURE(RestartBy(fw, c.restart));
    EXPECT_NEAR(MeasuredField(fw), 1.5, 1e-4);
    SwitchOff(fw);
  }
}

TEST(BoardWorldFirmware, TheBoardDescriptionGivesTheFieldAtPowerUp) {
  FirmwareProcess fw;
  ASSERT_NO_FATAL_FAILURE(StartWith(fw, "flash-blocks 64\nfield 1.5\nplug 1 probe\n"));
  EXPECT_NEAR(MeasuredField(fw), 1.5, 1e-4);
  SwitchOff(fw);

  // A power-up without the line: no field, no resonance.
  ASSERT_NO_FATAL_FAILURE(StartWith(fw, kOneProbe));
  EXPECT_EQ(Usb(fw, "ROUT:CLOS (@1)"), "ok");
  EXPECT_EQ(Usb(fw, "MEAS? 1.5,3,(@1)").find(" T"), std::string::npos);
  SwitchOff(fw);
}

// Each part of the world, changed while the firmware runs, is found as it was after a restart of the
// firmware: `shown` is what `observe` gives once the change has been made, before and after.
TEST(BoardWorldFirmware, TheWorldAroundTheBoardOutlivesARestartOfTheFirmware) {
  struct Case {
    const char* label;
    std::vector<std::string> changes;  // board commands
    std::function<std::string(FirmwareProcess&)> observe;
    const char* shown;
  };
  const Case cases[] = {
      // The firmware publishes the temperature it reads every update interval.
      {"temperature", {"temperature 31"}, [](FirmwareProcess& fw) { return Usb(fw, "SYST:TEMP?"); }, "31"},
      // The peripherals keep their places and serial numbers (the description's probe had the first).
      {"peripherals",
       {"unplug 1", "plug 1 multiplexer:3", "plug 1/2 probe"},
       [](FirmwareProcess& fw) { return fw.Board("probes"); },
       "1 multiplexer:3 model 0x0301 serial 0x000102\n1/2 probe model 0x0201 serial 0x000103"},
      // Faults of the DSP, which a reset of the DSP does not end.
      {"DSP faults",
       {"dsp delay 0x90 7", "dsp delay 0xA0 9"},
       [](FirmwareProcess& fw) { return fw.Board("dsp"); },
       " delay 0x90 7 delay 0xA0 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FirmwareProcess fw;
    ASSERT_NO_FATAL_FAILURE(StartWith(fw, kOneProbe));
    for (const std::string& change : c.changes) ASSERT_EQ(fw.Board(change), "ok") << change;
    auto shows = [&] { return c.observe(fw).find(c.shown) != std::string::npos; };
    ASSERT_TRUE(WaitFor(shows, 20s)) << c.observe(fw);

    ASSERT_NO_FATAL_FAILURE(RestartBy(fw, "fault watchdog"));
    EXPECT_TRUE(WaitFor(shows, 20s)) << c.observe(fw);
    SwitchOff(fw);
  }
}

}  // namespace
