// The control table: how a line is read, which handler gets it, and the one reply it gets.
#include "machine/control/control_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace machine {
namespace {

// A part "lamp" with one switch (level, 0-9) and one action (blink, no status item), and a
// read-only item of another part.
class ControlRegistryTest : public ::testing::Test {
 protected:
  // The handlers work on the fixture's own members, so a test can compare a reply with what
  // reached the model. Status items come out in the order registered here: "status door.open lamp"
  // still answers lamp.level first.
  void SetUp() override {
    registry.add_switches(
        {"lamp"},
        [this](const std::string& setting, std::string* error) {
          if (setting == "lamp.blink=1") {
            blinks++;
            return true;
          }
          // "lamp.level=" is 11 characters, so a length of 12 leaves one character, at index 11.
          // Testing the length first keeps setting[11] inside the string.
          if (setting.size() == 12 && setting.rfind("lamp.level=", 0) == 0 &&
              setting[11] >= '0' && setting[11] <= '9') {
            level = setting[11] - '0';
            return true;
          }
          *error = "lamp: no " + setting;
          return false;
        },
        [this](std::vector<std::string>* items) {
          // The level is read when status is asked for, so a value that a test changes directly
          // shows in the next reply.
          items->push_back("lamp.level=" + std::to_string(level));
        });
    registry.add_status([](std::vector<std::string>* items) { items->push_back("door.open=0"); });
    registry.add_command("echo", "echo TEXT", [](const std::string& arguments,
                                                 const ControlContext& context) {
      // The brackets show which blanks survive: "echo  two  words " arrives as "two  words ",
      // without its leading blanks.
      return ControlResult::ok("[" + arguments + "]" + (context.client_present ? "" : " alone"));
    });
  }
  std::string run(const std::string& line) { return registry.run(line, {}).line; }

  ControlRegistry registry;
  int level = 3;
  int blinks = 0;
};

// Some rows differ by little. "a=b.c" is malformed because its dot comes after the equals sign.
// One trailing carriage return is dropped, but of two one is left and refused as byte 0x0d. Status
// wants a whole part or item name, so "lam" and "lamp.lev" match nothing.
TEST_F(ControlRegistryTest, EveryLineGetsItsOneReply) {
  struct {
    const char* line;
    const char* reply;
  } const cases[] = {
      {"lamp.level=5", "ok lamp.level=5"},
      {"lamp.level=5\r", "ok lamp.level=5"},
      {"lamp.blink=1", "ok"},  // an action: nothing to read back
      {"lamp.level=x", "error lamp: no lamp.level=x"},
      {"door.open=1", "error unknown fault switch door.open (parts: lamp)"},
      {"level=1", "error fault switch \"level=1\" is not of the form part.switch=value"},
      {"a=b.c", "error fault switch \"a=b.c\" is not of the form part.switch=value"},
      {"lamp.level=1 lamp.level=2", "error a fault switch is one word, part.switch=value"},
      {"echo  two  words ", "ok [two  words ]"},
      {"  echo x", "ok [x]"},
      {"echo", "ok []"},
      {"echoes", "error unknown command \"echoes\" (try help)"},
      {"Echo", "error unknown command \"Echo\" (try help)"},
      {"", "error empty line (try help)"},
      {"   ", "error empty line (try help)"},
      {"\r", "error empty line (try help)"},
      {"echo a\tb", "error the line holds byte 0x09: commands are printable ASCII"},
      {"echo \x7f", "error the line holds byte 0x7f: commands are printable ASCII"},
      {"echo \r\r", "error the line holds byte 0x0d: commands are printable ASCII"},
      {"status", "ok lamp.level=3 door.open=0"},
      {"status door", "ok door.open=0"},
      {"status door.open lamp", "ok lamp.level=3 door.open=0"},
      {"status lamp.level", "ok lamp.level=3"},
      {"status lam", "error no status item \"lam\""},
      {"status lamp.lev", "error no status item \"lamp.lev\""},
      {"help", "ok commands: status [NAME...]; help; echo TEXT; part.switch=value (parts: lamp)"},
  };
  for (const auto& c : cases) {
    // The setting rows leave the level at 5 while the status rows expect 3, so each row starts
    // afresh.
    level = 3;
    EXPECT_EQ(run(c.line), c.reply) << "line: " << c.line;
  }
}

TEST_F(ControlRegistryTest, ASettingReachesTheModelAndStatusReadsTheModel) {
  EXPECT_EQ(run("lamp.level=8"), "ok lamp.level=8");
  EXPECT_EQ(level, 8);
  level = 1;  // the model changed by itself (a counting switch used up, say)
  EXPECT_EQ(run("status lamp"), "ok lamp.level=1");
  EXPECT_EQ(run("lamp.blink=1"), "ok");
  EXPECT_EQ(run("lamp.level=q"), "error lamp: no lamp.level=q");
  EXPECT_EQ(blinks, 1);
  EXPECT_EQ(level, 1);
}

TEST_F(ControlRegistryTest, HandlersLearnWhetherTheirClientIsStillThere) {
  EXPECT_EQ(registry.run("echo hi", ControlContext{false}).line, "ok [hi] alone");
}

TEST_F(ControlRegistryTest, AWaitingCommandAnswersThroughItsWait) {
  bool ready = false;
  registry.add_command("wait", "wait", [&ready](const std::string&, const ControlContext&) {
    // A handler that has no answer yet returns a function to be polled: false means ask again,
    // true means the line has been filled in. It holds the flag by reference, so setting ready
    // below changes what the next poll gives.
    return ControlResult::later([&ready](std::string* line) {
      if (!ready) return false;
      *line = "ok done";
      return true;
    });
  });
  ControlResult r = registry.run("wait", {});
  ASSERT_TRUE(r.wait);
  EXPECT_TRUE(r.line.empty());
  std::string line;
  EXPECT_FALSE(r.wait(&line));
  ready = true;
  EXPECT_TRUE(r.wait(&line));
  EXPECT_EQ(line, "ok done");
}

TEST(ControlHex, RoundTripsAndRefusesWhatIsNotHex) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; i++) all.push_back(uint8_t(i));
  std::vector<uint8_t> back;
  ASSERT_TRUE(from_hex(to_hex(all), &back));
  EXPECT_EQ(back, all);
  ASSERT_TRUE(from_hex("00aAfF", &back));
  EXPECT_EQ(back, (std::vector<uint8_t>{0x00, 0xaa, 0xff}));
  // Odd lengths, a bad digit in either half of a pair, blanks, a prefix and a sign are all
  // refused. "0x00" and "-1" have even lengths, so only their characters can give them away.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    // Refilled for each string: "00 " starts with a good pair, and a decoder that stored it before
    // refusing would show here.
    back = {1, 2};
    EXPECT_FALSE(from_hex(bad, &back)) << bad;
    EXPECT_EQ(back, (std::vector<uint8_t>{1, 2})) << "untouched on refusal: " << bad;
  }
}

}  // namespace
}  // namespace machine
