// The world around the board in its text form, as a reset hands it from one board to the next.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/board_world.h"
#include "support/temp_dir.h"

namespace {

// A board in a temporary root of its own.
struct BoardInRoot {
  BoardInRoot() : root(torvex_test::MakeTempDir("world")), board(root.string()) {}
  ~BoardInRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  sim::Board board;
};

// A world changed every way the board program can change it comes back whole on a new board: the
// same peripherals with their serial numbers, field, temperature, change indicator and DSP faults.
TEST(BoardWorld, ANewBoardGivenTheWorldOfAnotherIsFoundAsItWas) {
  std::string text;
  std::vector<std::string> plugged;
  {
    BoardInRoot before;
    sim::Board& b = before.board;
    std::string error;
    ASSERT_TRUE(b.peripherals().Plug("1", "probe", &error)) << error;
    ASSERT_TRUE(b.peripherals().Unplug("1", &error)) << error;
    ASSERT_TRUE(b.peripherals().Plug("1", "multiplexer:3", &error)) << error;
    ASSERT_TRUE(b.peripherals().Plug("1/3", "camera:2", &error)) << error;
    ASSERT_TRUE(b.peripherals().Plug("1/1", "probe", &error)) << error;
    ASSERT_TRUE(b.peripherals().ChangeIndicator());
    b.peripherals().SetField(0.1, -0.2, 1.0 / 3.0);
    b.SetTemperature(31.7);
    b.dsp_program().SetBootEnabled(false);
    b.dsp_program().SetReportedVersions({2, 3}, {1, 7});
    b.dsp_program().SetReplyDelay(0x90, 7);
    b.dsp_program().SetReplyDelay(sim::DspProgram::kAllRequests, 5);
    b.dsp_program().DropReplies(0x70, 2);
    b.dsp_program().CorruptMailbox(1);
    b.dsp_program().CorruptCheckWord(4);
    b.dsp_program().SetErrorFlag(3);
    b.dsp_program().StallCounter(true);
    plugged = b.peripherals().Describe();
    text = sim::FormatBoardWorld(sim::CaptureBoardWorld(b));
  }

  BoardInRoot after;
  sim::BoardWorld world;
  std::string error;
  ASSERT_TRUE(sim::ParseBoardWorld(text, world, error)) << error << "\n" << text;
  ASSERT_TRUE(sim::RestoreBoardWorld(after.board, world, error)) << error;
  EXPECT_EQ(after.board.peripherals().Describe(), plugged);
  EXPECT_EQ(sim::FormatBoardWorld(sim::CaptureBoardWorld(after.board)), text);
  EXPECT_EQ(after.board.temperature_sensor().Temperature(), 31.7);
  // The next peripheral plugged gets a serial number none of those has.
  ASSERT_TRUE(after.board.peripherals().Plug("1/2", "probe", &error)) << error;
  EXPECT_NE(after.board.peripherals().Describe()[2].find("serial 0x000105"), std::string::npos)
      << after.board.peripherals().Describe()[2];
}

TEST(BoardWorld, TextThatIsNoWorldIsRefusedWithItsLine) {
  const char* const cases[] = {
      "temperature warm\n", "temperature nan\n",          "field 1 2\n",
      "field 1 2 inf\n",    "next-serial -1\n",           "change-indicator 2\n",
      "plug 1 probe\n",     "plug 1 probe 16777216\n",    "plug 1 probe 0x101\n",
      "dsp-boot yes\n",     "dsp-versions 2.3 1.8\n",     "dsp-versions 65536 0 1 8\n",
      "dsp-delay 144\n",    "dsp-drop 112 99999999999\n", "dsp-stall 1 1\n",
      "weather fine\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    sim::BoardWorld world;
    world.temperature = 99.0;
    std::string error;
    EXPECT_FALSE(sim::ParseBoardWorld(std::string("temperature 12\n") + c, world, error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    EXPECT_EQ(world.temperature, 99.0) << "a refused text changes nothing";
  }
}

// A world whose peripherals cannot be plugged as it has them is refused.
TEST(BoardWorld, APeripheralThatCannotBePluggedWhereTheWorldHasItIsRefused) {
  BoardInRoot b;
  sim::BoardWorld world;
  std::string error;
  ASSERT_TRUE(sim::ParseBoardWorld("plug 1/2 probe 300\n", world, error)) << error;
  EXPECT_FALSE(sim::RestoreBoardWorld(b.board, world, error));
  EXPECT_NE(error.find("1/2"), std::string::npos) << error;
}

}  // namespace
