// The whole firmware with the board's DSP program: main starts the acquisition, waits for the DSP and
// the trigger flow, and reports a DSP that does not start in OPERation:BIT12; a continuous
// measurement's results come at the pace of the DSP's pulses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware_process.h"
#include "support/free_port.h"
#include "support/vxi11_client.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::FirmwareProcess;
using torvex_test::Vxi11Client;
using torvex_test::WaitFor;

constexpr int kOperationBit12Register = 6;
constexpr unsigned kMeasurementNotStartedMask = 0x0001;

void WriteBoardDescription(FirmwareProcess& fw, const std::string& text) {
  std::filesystem::create_directories(fw.Root());
  std::ofstream(fw.Root() / "board.conf", std::ios::trunc) << text;
}

// Starts the board and links `client` to inst0 over VXI-11.
void StartWithALink(FirmwareProcess& fw, Vxi11Client& client) {
  const std::uint16_t portmapper = torvex_test::FreeLoopbackPort();
  ASSERT_NE(portmapper, 0);
  fw.Start({"--portmapper-port", std::to_string(portmapper), "--nbns-ports", "0,0"});
  ASSERT_TRUE(fw.WaitForOutput("board: ready")) << fw.Output();
  std::uint16_t core = 0;
  ASSERT_TRUE(WaitFor([&] { return (core = torvex_test::Vxi11CorePort(portmapper)) != 0; }, 30s)) << fw.Output();
  ASSERT_TRUE(client.Connect(core));
  ASSERT_TRUE(WaitFor([&] { return client.CreateLink().Ok(); }, 30s)) << fw.Output();
}

// The instrument's time stamps (board microseconds) of successive measurements never lie closer than
// `spacing_us`, and at least two lie exactly that far apart.
void ExpectStampsSpaced(const std::vector<std::uint64_t>& stamps, double spacing_us) {
  std::string seen = "time stamps (us):";
  for (std::uint64_t stamp : stamps) seen += " " + std::to_string(stamp);
  SCOPED_TRACE(seen);
  bool one_on_time = false;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    ASSERT_GT(stamps[i], stamps[i - 1]);
    const auto gap = static_cast<double>(stamps[i] - stamps[i - 1]);
    EXPECT_GE(gap, spacing_us - 1.0) << "measurements closer than their pulses allow";
    one_on_time = one_on_time || gap <= spacing_us + 1.0;
  }
  EXPECT_TRUE(one_on_time) << "no two measurements their pulses apart";
}

TEST(AcquisitionFirmware, MainSeesTheDspStartedAndTheMeasurementSystemIsNotReportedDown) {
  FirmwareProcess fw;
  WriteBoardDescription(fw, "flash-blocks 64\nplug 1 probe\n");
  fw.Start();
  ASSERT_TRUE(fw.WaitForOutput("board: ready")) << fw.Output();

  const std::string out = fw.Output();
  const auto dsp_started = out.find("WaitForDspStarted: Started!");
  const auto acq_started = out.find("WaitForAcqStarted: Started!");
  const auto ready = out.find("board: ready");
  ASSERT_NE(dsp_started, std::string::npos) << out;
  ASSERT_NE(acq_started, std::string::npos) << out;
  EXPECT_LT(out.find("Starting the Acquisition module."), dsp_started);
  EXPECT_LT(dsp_started, acq_started);
  EXPECT_LT(acq_started, ready);
  EXPECT_EQ(out.find("Restarting Acquisition System"), std::string::npos) << out;

  const std::string condition = fw.Board("condition " + std::to_string(kOperationBit12Register));
  ASSERT_FALSE(condition.empty());
  EXPECT_EQ(std::stoul(condition) & kMeasurementNotStartedMask, 0u) << condition;
  EXPECT_EQ(fw.Board("dsp").rfind("state running", 0), 0u) << fw.Board("dsp");

  EXPECT_EQ(fw.Board("button short"), "ok");
  EXPECT_EQ(fw.WaitForExit(), 0) << fw.Output();
}

TEST(AcquisitionFirmware, AStalledDspRestartsTheAcquisitionWhichServesAgainOnceItRuns) {
  FirmwareProcess fw;
  WriteBoardDescription(fw, "flash-blocks 64\nplug 1 probe\n");
  fw.Start();
  ASSERT_TRUE(fw.WaitForOutput("board: ready")) << fw.Output();
  const int entries = fw.CountOutput("CTorvexHostAcquisition::TriggerFlow, Entering");
  ASSERT_GE(entries, 1);

  EXPECT_EQ(fw.Board("dsp stall on"), "ok");
  ASSERT_TRUE(fw.WaitForOutput("=>Fatal exception, Restarting Acquisition System...")) << fw.Output();
  EXPECT_EQ(fw.Board("dsp stall off"), "ok");
  EXPECT_TRUE(fw.WaitForCount("CTorvexHostAcquisition::TriggerFlow, Entering", entries + 1)) << fw.Output();

  EXPECT_EQ(fw.Board("button short"), "ok");
  EXPECT_EQ(fw.WaitForExit(), 0) << fw.Output();
}

TEST(AcquisitionFirmware, ARefusedCpldVersionRestartsTheAcquisitionUntilMainGivesUp) {
  FirmwareProcess fw;
  WriteBoardDescription(fw, "flash-blocks 64\ncpld-version 1.7\nplug 1 probe\n");
  fw.Start();
  // Every pass loads the program, reads the versions and refuses the CPLD; main waits its 10 s for
  // the DSP, then 500 ms for the acquisition, and panics.
  EXPECT_TRUE(fw.WaitForCount("=>Fatal exception, Restarting Acquisition System...", 2)) << fw.Output();
  EXPECT_EQ(fw.WaitForExit(), 3) << fw.Output();
  const std::string out = fw.Output();
  EXPECT_NE(out.find("CTorvexPower::Panic !!!"), std::string::npos) << out;
  EXPECT_EQ(out.find("WaitForDspStarted: Started!"), std::string::npos) << out;
  EXPECT_EQ(out.find("board: ready"), std::string::npos) << out;
}

// A client polls FETC:TIM? of a continuous measurement, one result per sequence, as fast as the
// instrument answers. The time stamps (board microseconds of each measurement's first pulse) of the
// results it sees never lie closer than the pulse period (set in MANual pulse mode) times the pulses
// averaged, and lie exactly that far where the firmware asked for the next measurement in time: the
// pulse period counts from the previous pulse, whichever measurement took it. The spacing is the
// instrument's own, in board time, whatever the machine's speed.
TEST(AcquisitionFirmware, AContinuousMeasurementsResultsComeAtThePulsePeriodsPace) {
  FirmwareProcess fw;
  WriteBoardDescription(fw, "flash-blocks 64\nfield 1.5\nplug 1 probe\n");
  Vxi11Client client;
  ASSERT_NO_FATAL_FAILURE(StartWithALink(fw, client));
  auto query = [&](const std::string& message) {
    const Vxi11Client::Reply reply = client.Query(message + "\n", 20000);
    return reply.Ok() ? reply.data : std::string();
  };
  ASSERT_TRUE(client.Write("ROUT:CLOS (@1)\n").Ok());

  struct Case {
    const char* name;
    const char* settings;
    double period_s;  // as the DSP gets it, in single precision
    unsigned pulses;
  };
  const Case cases[] = {
      {"the default pulse period", "PULS:MODE MAN;:PULS:PER 0.1;:AVER:STAT OFF", 0.1, 1},
      {"a longer pulse period", "PULS:MODE MAN;:PULS:PER 0.25;:AVER:STAT OFF", 0.25, 1},
      {"signal averaging over 3 pulses", "PULS:MODE MAN;:PULS:PER 0.1;:AVER:STAT ON;:AVER:COUN 3", 0.1, 3},
  };
  constexpr int kResults = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Write(std::string(c.settings) + ";:INIT:CONT ON\n").Ok());
    std::vector<std::uint64_t> stamps;
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string text = query("FETC:TIM?");
          if (text.empty() || text[0] < '0' || text[0] > '9') return false;
          const std::uint64_t stamp = std::stoull(text);
          if (stamps.empty() || stamp != stamps.back()) stamps.push_back(stamp);
          return stamps.size() >= kResults;
        },
        60s))
        << stamps.size() << " results; " << query("SYST:ERR?");
    ASSERT_TRUE(client.Write("INIT:CONT OFF;:ABOR\n").Ok());
    EXPECT_EQ(query("SYST:ERR?"), "0,\"No error\"\n");

    ExpectStampsSpaced(stamps, std::round(static_cast<double>(static_cast<float>(c.period_s)) * 1.0e6) * c.pulses);
  }

  EXPECT_EQ(fw.Board("button short"), "ok");
  EXPECT_EQ(fw.WaitForExit(), 0) << fw.Output();
}

// In AUTO pulse mode the DSP pulses at the probe's own pulse period (here from the probe description
// file), whatever period is set for MANual mode: MEAS?, which selects AUTO itself, after a manual
// period of 10 s, and READ? after PULS:PER 2 in AUTO mode (accepted with the questionable "no effect"
// bit) follow one another at the probe's pace. The time stamps (FETC:TIM?) of successive measurements
// never lie closer than the probe's period, and exactly that far where the firmware asked in time: the
// probe's period outlasts a measurement's set-up, so that the next one's pulse waits for it.
TEST(AcquisitionFirmware, AutoPulseModeTakesTheProbesPulsePeriodNotTheOneSet) {
  constexpr double kProbePeriod = 1.5;  // s, exact in single precision
  FirmwareProcess fw;
  WriteBoardDescription(fw, "flash-blocks 64\nfield 1.5\nplug 1 probe\n");
  std::filesystem::create_directories(fw.Root() / "yaffs/user");
  std::ofstream(fw.Root() / "yaffs/user/probe.xml", std::ios::trunc)
      << "<Probe><StructVersion>1</StructVersion><MinFreq>1500000</MinFreq><MaxFreq>90000000</MaxFreq>"
         "<MinIF>1000</MinIF><MaxIF>500000</MaxIF><FreqMultiplier>1</FreqMultiplier>"
         "<GyroRatio>42577478.92</GyroRatio><PulsePeriod>"
      << kProbePeriod << "</PulsePeriod><T2>0.002</T2><SampleLength>0.002</SampleLength><DeadTime>5</DeadTime></Probe>";
  Vxi11Client client;
  ASSERT_NO_FATAL_FAILURE(StartWithALink(fw, client));
  ASSERT_TRUE(fw.FileExists("yaffs/user/probe.xml")) << fw.Output();
  auto query = [&](const std::string& message) {
    const Vxi11Client::Reply reply = client.Query(message + "\n", 60000);
    return reply.Ok() ? reply.data : std::string();
  };

  struct Case {
    const char* name;
    const char* settings;
    bool no_effect;  // the settings raise the questionable "no effect" bit
    const char* measure;
  };
  const Case cases[] = {
      {"MEAS? after a manual period of 10 s", "PULS:MODE MAN;:PULS:PER 10;:PULS:MODE AUTO", false, "MEAS? 1.5,3,(@1)"},
      {"READ? after PULS:PER 2 in AUTO mode", "PULS:PER 2", true, "READ? 1.5,3,(@1)"},
  };
  constexpr int kResults = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    query("STAT:QUES?");  // read, and so cleared
    ASSERT_TRUE(client.Write(std::string(c.settings) + "\n").Ok());
    EXPECT_EQ(query("SYST:ERR?"), "0,\"No error\"\n");
    EXPECT_EQ((std::stoi("0" + query("STAT:QUES?")) & 0x400) != 0, c.no_effect);
    std::vector<std::uint64_t> stamps;
    for (int i = 0; i < kResults; ++i) {
      const std::string value = query(c.measure);
      ASSERT_NEAR(std::strtod(value.c_str(), nullptr), 1.5, 1.0e-3) << value << query("SYST:ERR?");
      const std::string stamp = query("FETC:TIM?");
      ASSERT_FALSE(stamp.empty() || stamp[0] < '0' || stamp[0] > '9') << stamp;
      stamps.push_back(std::stoull(stamp));
    }
    EXPECT_EQ(query("PULS:MODE?"), "AUTO\n");

    ExpectStampsSpaced(stamps, std::round(kProbePeriod * 1.0e6));
  }

  EXPECT_EQ(fw.Board("button short"), "ok");
  EXPECT_EQ(fw.WaitForExit(), 0) << fw.Output();
}

}  // namespace
