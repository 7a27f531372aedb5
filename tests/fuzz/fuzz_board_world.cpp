// Fuzz target: the world handed from one start of the firmware to the next. Any text is either
// refused with a message or read into a world whose text form reads back as the same world.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/board_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::BoardWorld world;
  std::string error;
  if (!sim::ParseBoardWorld(text, world, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::string written = sim::FormatBoardWorld(world);
  sim::BoardWorld again;
  if (!sim::ParseBoardWorld(written, again, error) || sim::FormatBoardWorld(again) != written) std::abort();
  return 0;
}
