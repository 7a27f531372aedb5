// The world around the board: what the board senses and carries that is not the firmware's and that
// a restart of the firmware leaves as it is. The board program hands it from one start of the
// firmware to the next through a reset (the board's description gives it at power-up).
//
// In it: the board's temperature; on the probe connector the peripherals plugged (with their serial
// numbers), the field, the next serial number and the change indicator; and the DSP's faults, which
// a reset of the DSP does not end either. Not in it, and fresh at every start: the firmware's memory,
// the DSP's memory and program state, the controllers' link state and the USB attach.
//
// The text form has one "key values" line per item:
//   temperature CELSIUS
//   field X Y Z                     tesla per axis
//   next-serial N                   decimal
//   change-indicator 0|1
//   plug PATH KIND SERIAL           parents first; SERIAL decimal, below 2^24
//   dsp-boot 0|1
//   dsp-versions MAJOR MINOR MAJOR MINOR   reported DSP and CPLD versions
//   dsp-delay ID MS | dsp-drop ID N  one line per request id (0: every request)
//   dsp-mailbox N | dsp-check N | dsp-error N | dsp-stall 0|1
// Numbers of the real-valued items are written to be read back exactly.
//
// Thread safety: CaptureBoardWorld and RestoreBoardWorld take the models' own locks.
#pragma once

#include <string>

#include "sim/board.h"
#include "sim/dsp_program.h"
#include "sim/peripheral_controllers.h"

namespace sim {

struct BoardWorld {
  double temperature = 25.0;
  PeripheralControllers::World connector;
  DspProgram::Faults dsp_faults;
};

BoardWorld CaptureBoardWorld(Board& board);
// Puts `world` on a board that has nothing plugged yet; false with `error` when a peripheral cannot
// be plugged where the world has it.
bool RestoreBoardWorld(Board& board, const BoardWorld& world, std::string& error);

std::string FormatBoardWorld(const BoardWorld& world);
// Reads the text form; false with `error` naming the line and the fault (`out` is then unchanged).
bool ParseBoardWorld(const std::string& text, BoardWorld& out, std::string& error);

}  // namespace sim
