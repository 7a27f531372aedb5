/*
 * Saves and restores the board state that the outside world sets: the temperature, the peripheral
 * connector's world and the DSP program's fault settings. CaptureBoardWorld and RestoreBoardWorld
 * move that state between a Board and a BoardWorld. FormatBoardWorld and ParseBoardWorld turn a
 * BoardWorld into text of one key per line and back, so a captured world can be kept as text and
 * restored later.
 */
#include "sim/board_world.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace sim {
namespace {

// Real numbers with 17 significant digits read back as the same double.
std::string Real(double v) {
  char text[32];
  // %.17g gives enough significant digits that ParseReal reads back the same double, so a world
  // written and parsed again keeps its exact temperature and field.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

bool ParseReal(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod must consume the whole word. "inf" and "nan" parse, but the finiteness test refuses
  // them.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Decimal digits only, up to `max`.
bool ParseWhole(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  // Ten digits at most keep strtoull far from overflow, so only the `max` test decides:
  // "4294967296" against 0xFFFFFFFF fails there.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

BoardWorld CaptureBoardWorld(Board& board) {
  BoardWorld world;
  // The temperature as last set, before the sensor clamps it, so a restored board gets the same
  // setting back.
  world.temperature = board.temperature_sensor().Temperature();
  world.connector = board.peripherals().GetWorld();
  world.dsp_faults = board.dsp_program().GetFaults();
  return world;
}

bool RestoreBoardWorld(Board& board, const BoardWorld& world, std::string& error) {
  // The connector world goes first. When SetWorld refuses it, the function returns with `error`
  // filled, and the temperature and DSP faults are left untouched.
  if (!board.peripherals().SetWorld(world.connector, &error)) return false;
  board.SetTemperature(world.temperature);
  board.dsp_program().SetFaults(world.dsp_faults);
  return true;
}

std::string FormatBoardWorld(const BoardWorld& world) {
  const PeripheralControllers::World& c = world.connector;
  const DspProgram::Faults& f = world.dsp_faults;
  std::string text = "temperature " + Real(world.temperature) + "\n";
  text += "field " + Real(c.field[0]) + " " + Real(c.field[1]) + " " + Real(c.field[2]) + "\n";
  text += "next-serial " + std::to_string(c.next_serial) + "\n";
  text += "change-indicator " + std::to_string(c.change_indicator ? 1 : 0) + "\n";
  for (const auto& p : c.plugged) text += "plug " + p.path + " " + p.kind + " " + std::to_string(p.serial) + "\n";
  text += "dsp-boot " + std::to_string(f.boot ? 1 : 0) + "\n";
  // The versions line is written only when versions are set. Parsing a text without it leaves them
  // as a fresh BoardWorld has them.
  if (f.versions) {
    text += "dsp-versions " + std::to_string(f.versions->first.major) + " " + std::to_string(f.versions->first.minor) +
            " " + std::to_string(f.versions->second.major) + " " + std::to_string(f.versions->second.minor) + "\n";
  }
  for (const auto& [id, ms] : f.delay_ms) text += "dsp-delay " + std::to_string(id) + " " + std::to_string(ms) + "\n";
  for (const auto& [id, n] : f.drop) text += "dsp-drop " + std::to_string(id) + " " + std::to_string(n) + "\n";
  text += "dsp-mailbox " + std::to_string(f.bad_mailbox) + "\n";
  text += "dsp-check " + std::to_string(f.bad_check) + "\n";
  text += "dsp-error " + std::to_string(f.error_flag) + "\n";
  text += "dsp-stall " + std::to_string(f.stall ? 1 : 0) + "\n";
  return text;
}

bool ParseBoardWorld(const std::string& text, BoardWorld& out, std::string& error) {
  BoardWorld w;
  PeripheralControllers::World& c = w.connector;
  DspProgram::Faults& f = w.dsp_faults;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Unlike the board description, no '#' comments are stripped here. Blank lines are skipped but
    // counted in `number`.
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    std::vector<std::string> v;
    for (std::string word; words >> word;) v.push_back(word);
    // Any malformed line ends the parse at once. `out` is assigned only after all lines passed, so
    // a failed parse leaves it as it was.
    const auto fail = [&](const char* expected) {
      error = "line " + std::to_string(number) + ": expected \"" + expected + "\"";
      return false;
    };
    std::uint64_t a = 0, b = 0, x = 0, y = 0;
    if (key == "temperature") {
      if (v.size() != 1 || !ParseReal(v[0], w.temperature)) return fail("temperature CELSIUS");
    } else if (key == "field") {
      if (v.size() != 3 || !ParseReal(v[0], c.field[0]) || !ParseReal(v[1], c.field[1]) ||
          !ParseReal(v[2], c.field[2])) {
        return fail("field X Y Z");
      }
    } else if (key == "next-serial") {
      if (v.size() != 1 || !ParseWhole(v[0], 0xFFFFFFFFu, a)) return fail("next-serial N");
      c.next_serial = static_cast<std::uint32_t>(a);
    } else if (key == "change-indicator") {
      // change-indicator, dsp-boot and dsp-stall accept only 0 or 1, through a maximum of 1.
      if (v.size() != 1 || !ParseWhole(v[0], 1, a)) return fail("change-indicator 0|1");
      c.change_indicator = a == 1;
    } else if (key == "plug") {
      // plug lines append in file order, the order FormatBoardWorld wrote them. The serial is
      // limited to 0xFFFFFF.
      if (v.size() != 3 || !ParseWhole(v[2], 0xFFFFFF, a)) return fail("plug PATH KIND SERIAL");
      c.plugged.push_back({v[0], v[1], static_cast<std::uint32_t>(a)});
    } else if (key == "dsp-boot") {
      if (v.size() != 1 || !ParseWhole(v[0], 1, a)) return fail("dsp-boot 0|1");
      f.boot = a == 1;
    } else if (key == "dsp-versions") {
      if (v.size() != 4 || !ParseWhole(v[0], 0xFFFF, a) || !ParseWhole(v[1], 0xFFFF, b) ||
          !ParseWhole(v[2], 0xFFFF, x) || !ParseWhole(v[3], 0xFFFF, y)) {
        return fail("dsp-versions MAJOR MINOR MAJOR MINOR");
      }
      f.versions = std::make_pair(DspVersion{static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)},
                                  DspVersion{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)});
    } else if (key == "dsp-delay" || key == "dsp-drop") {
      if (v.size() != 2 || !ParseWhole(v[0], 0xFFFFFFFFu, a) || !ParseWhole(v[1], 0xFFFFFFFFu, b)) {
        return fail("dsp-delay|dsp-drop ID N");
      }
      // Entries are keyed by ID, so a repeated ID keeps its last value.
      if (key == "dsp-delay") {
        f.delay_ms[static_cast<std::uint32_t>(a)] = static_cast<std::uint32_t>(b);
      } else {
        f.drop[static_cast<std::uint32_t>(a)] = static_cast<unsigned>(b);
      }
    } else if (key == "dsp-mailbox" || key == "dsp-check" || key == "dsp-error") {
      if (v.size() != 1 || !ParseWhole(v[0], 0xFFFFFFFFu, a)) return fail("dsp-mailbox|dsp-check|dsp-error N");
      // Picks the counter the key names, so the three keys share one parse.
      unsigned& count = key == "dsp-mailbox" ? f.bad_mailbox : key == "dsp-check" ? f.bad_check : f.error_flag;
      count = static_cast<unsigned>(a);
    } else if (key == "dsp-stall") {
      if (v.size() != 1 || !ParseWhole(v[0], 1, a)) return fail("dsp-stall 0|1");
      f.stall = a == 1;
    } else {
      error = "line " + std::to_string(number) + ": unknown key \"" + key + "\"";
      return false;
    }
  }
  out = w;
  return true;
}

}  // namespace sim
