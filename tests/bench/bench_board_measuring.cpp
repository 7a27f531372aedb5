// The board program left measuring, as a lab leaves the instrument: `torvex --root DIR` at the
// instrument's own 10 ms tick, a proton probe in 1.5 T, `ROUT:CLOS (@1)` and `INIT:CONT ON` at the
// factory settings (AUTO pulse and sample mode: the pulse period and sample length of the probe's
// description, 0.125 s and 2 ms). Figures:
//
//   idle_processors       processor time (user + system, all threads, from /proc) the idle board
//                         spends per second, over kIdleWindow
//   measuring_processors  the same while it measures, over kMeasuringWindow
//   results_per_s         measurements the DSP answered per second over that window, and
//   rate_per_pulse_period against one per pulse period in use (1.0: one result per pulse)
//   idn_idle_p50_us       median round trip of "*IDN?" over VXI-11 on the idle board (queries before
//                         and after the measurement), one client, one query after the other
//   idn_measuring_p50_us  the same while the board measures, and
//   idn_ratio             the two medians' ratio
//   searching_processors  processor use, over kIdleWindow, of the same continuous measurement once
//                         the field has left the probe's range: it searches pass after pass
//
// One iteration: it lasts about a minute. The client runs wherever the host puts it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_process.h"
#include "sim/peripheral_controllers.h"
#include "support/vxi11_client.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using torvex_test::FirmwareProcess;
using torvex_test::Vxi11Client;

constexpr unsigned kInstrumentTickUs = 10000;
constexpr auto kIdleWindow = 10s;
constexpr auto kMeasuringWindow = 30s;
constexpr int kIdnQueries = 2000;  // per set; the idle figure takes two sets

// Processor time the process has spent so far, in seconds (utime + stime of /proc/PID/stat).
double ProcessSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields from the state (the third) on: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processors the process kept busy over `window` (processor seconds per second).
double ProcessorsOver(int pid, std::chrono::seconds window) {
  const double before = ProcessSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double spent = ProcessSeconds(pid) - before;
  return spent / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The round trip of each of `count` "*IDN?" queries, in microseconds; empty when one failed.
std::vector<double> IdnRoundTrips(Vxi11Client& client, int count) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!client.Write("*IDN?\n").Ok() || client.Read().data.find(',') == std::string::npos) return {};
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return us;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// The replies the board's DSP program has sent so far ("replies N" of the board's `dsp` line).
std::uint64_t DspReplies(FirmwareProcess& fw) {
  const std::string line = fw.Board("dsp");
  const std::size_t at = line.find(" replies ");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 9));
}

void BM_BoardMeasuringContinuously(benchmark::State& state) {
  for (auto _ : state) {
    FirmwareProcess fw;
    fw.MirrorLog(false);
    std::filesystem::create_directories(fw.Root());
    std::ofstream(fw.Root() / "board.conf") << "flash-blocks 64\nfield 1.5\nplug 1 probe\n";
    fw.Start({}, kInstrumentTickUs);
    const std::uint16_t core = fw.AnnouncedPort("vxi11 core channel", 60s);
    Vxi11Client client;
    if (!fw.WaitForOutput("board: ready", 60s) || core == 0 || !client.Connect(core) ||
        !torvex_test::WaitFor([&] { return client.CreateLink().Ok(); }, 30s)) {
      state.SkipWithError("the board did not come up");
      return;
    }
    const double idle_processors = ProcessorsOver(fw.Pid(), kIdleWindow);
    std::vector<double> idle = IdnRoundTrips(client, kIdnQueries);

    // The pulse period in use: the probe's in AUTO pulse mode, else the one set.
    const bool auto_pulses = client.Query("PULS:MODE?\n").data.rfind("AUTO", 0) == 0;
    const std::string period =
        auto_pulses ? std::to_string(sim::PeripheralControllers::kProbePulsePeriod) : client.Query("PULS:PER?\n").data;
    if (!client.Write("ROUT:CLOS (@1);:INIT:CONT ON\n").Ok() ||
        client.Query("FETC:TIM?\n", 60000).data.find_first_of("0123456789") != 0) {
      state.SkipWithError("no continuous measurement");
      return;
    }
    const std::uint64_t replies_before = DspReplies(fw);
    const auto start = std::chrono::steady_clock::now();
    const double measuring_processors = ProcessorsOver(fw.Pid(), kMeasuringWindow);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t results = DspReplies(fw) - replies_before;
    const std::vector<double> measuring = IdnRoundTrips(client, kIdnQueries);
    fw.Board("field 5");
    const double searching_processors = ProcessorsOver(fw.Pid(), kIdleWindow);

    client.Write("INIT:CONT OFF;:ABOR\n");
    const std::vector<double> idle_after = IdnRoundTrips(client, kIdnQueries);
    idle.insert(idle.end(), idle_after.begin(), idle_after.end());
    client.Close();
    fw.Board("button short");
    fw.WaitForExit();
    if (idle.size() != 2 * kIdnQueries || measuring.size() != kIdnQueries) {
      state.SkipWithError("a query failed");
      return;
    }

    const double results_per_s = static_cast<double>(results) / seconds;
    const double pulse_period = std::strtod(period.c_str(), nullptr);
    const double idn_idle = Median(idle);
    const double idn_measuring = Median(measuring);
    state.counters["idle_processors"] = idle_processors;
    state.counters["measuring_processors"] = measuring_processors;
    state.counters["results_per_s"] = results_per_s;
    state.counters["rate_per_pulse_period"] = results_per_s * pulse_period;
    state.counters["idn_idle_p50_us"] = idn_idle;
    state.counters["idn_measuring_p50_us"] = idn_measuring;
    state.counters["idn_ratio"] = idn_idle > 0.0 ? idn_measuring / idn_idle : 0.0;
    state.counters["searching_processors"] = searching_processors;
    std::printf(
        "board measuring at the factory settings (pulse period %g s): %.4f processors over %.0f s (idle %.4f), %.2f "
        "results/s = %.3f per pulse period; *IDN? p50 %.0f us measuring / %.0f us idle = %.2f; searching without "
        "a resonance %.4f processors\n",
        pulse_period, measuring_processors, seconds, idle_processors, results_per_s, results_per_s * pulse_period,
        idn_measuring, idn_idle, idn_idle > 0.0 ? idn_measuring / idn_idle : 0.0, searching_processors);
  }
}
BENCHMARK(BM_BoardMeasuringContinuously)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
