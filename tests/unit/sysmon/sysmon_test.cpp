// The system monitor's engine against a scripted controller: commands, refused injections,
// bounded waits, the reader's sync and reply rules, the poll task and the supply check.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include "probe/supervisor/sysmon.h"
#include "tests/unit/sysmon/host_port.h"

namespace {

// A controller that answers every request: echoes, values it knows, OK to every set.  Entities in
// `unknown` get "?unknown"; requests matching `silent` get no answer at all.
struct controller {
  // operator() runs on the port's controller thread, so it takes this lock before it reads the
  // script.
  std::mutex mu;
  // A set request stores its value here, so a later get answers with what was last set.
  std::map<std::string, std::string> values;
  std::set<std::string> unknown;
  std::string silent;  // a request line prefix left unanswered
  // Clears the prefix at its first match, so the next such request is answered.
  bool silent_once = false;
  // Added to the number in a sync echo: -2 turns "$7" into "$5".
  int echo_offset = 0;
  // Drops requests without a reply and without declaring a silence, so a waiter stays blocked
  // until the test writes the reply itself.
  bool hold = false;

  // The silent prefix is looked at before hold, so a matching request ends a bounded wait even
  // while the others are held. What remains is answered by its first character.
  void operator()(const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    if (!silent.empty() && line.compare(0, silent.size(), silent) == 0) {
      if (silent_once) silent.clear();
      return host_silence();
    }
    if (hold) return;
    if (line[0] == '$') return host_reply("$" + std::to_string(std::stol(line.substr(1)) + echo_offset) + "\n");
    if (line[0] == '<') {
      std::string name = line.substr(1);
      // Presence is checked with count(), because indexing the map with a new name would insert
      // it.
      if (unknown.count(name) || !values.count(name)) return host_reply("?unknown\n");
      return host_reply("." + name + "=" + values[name] + "\n");
    }
    if (line[0] == '>') {
      auto eq = line.find('=');
      // For ">FAN=40" the "=" is at index 4, so the name is the three characters from index 1,
      // "FAN", and the value is "40".
      values[line.substr(1, eq - 1)] = line.substr(eq + 1);
      return host_reply(".OK\n");
    }
  }
};

struct Sysmon : ::testing::Test {
  controller ctl;
  host_monitor board;
  void SetUp() override {
    // Gives each entity in the engine's table a value that parses as its type. A test that needs
    // an odd or failing answer overrides it.
    for (auto& e : sysmon_entities) ctl.values[e.name] = e.type == kSysmonInt ? "1" : "12.000";
    board.handler = [this](const std::string& l) { ctl(l); };
  }
  // Separate from SetUp(), so a test can script the controller and the board before any thread
  // runs.
  void start(bool poll = false) { host_start(&board, poll); }
  void TearDown() override { host_stop(); }
  std::string command(const char* text, int32_t* status) {
    char out[2048];
    *status = sysmon_command(text, out, sizeof out);
    return out;
  }
  std::vector<std::string> non_sync_requests() {
    // Sync requests depend on whether the line is already synchronised, so they are left out when
    // requests are compared.
    std::vector<std::string> r;
    for (auto& l : host_requests())
      if (l[0] != '$') r.push_back(l);
    return r;
  }
};

TEST_F(Sysmon, CommandTable) {
  start();
  // Covers the accepted, clamped and refused forms: "fan -3" succeeds but sends ">FAN=0", while
  // "fan x" fails and sends nothing.
  struct row {
    const char* command;
    int32_t status;
    const char* request;  // the last request line, or "" for none
    const char* output;   // a text the output holds
  } rows[] = {
      {"fan -3", 0, ">FAN=0", "Result: Success"},
      {"fan 40", 0, ">FAN=40", "Result: Success"},
      {"fan x", 1, "", "Result: Error"},
      {"ssemi on", 0, ">SS=1", ""},
      {"ssemi off", 0, ">SS=0", ""},
      {"ssemi maybe", 1, "", ""},
      {"write RLED 1", 0, ">RLED=1", ""},
      {"write RLED", 1, "", ""},
      {"read", 0, "", "adc\nled\nfan\nother\n"},
      {"read adc", 0, "<PTIOA", "VUR=12.0000\n"},
      {"read led", 0, "<GLED", "RLED=1\nGLED=1\n"},
      {"read VUR", 0, "<VUR", "VUR=12.000\n"},
      {"readhsst", 0, "", "HSST_FPGA_Temp=nan\nHSST_U118_Temp=nan\nhsst_push_error=0\n"},
      {"update now", 0, "", "updated now"},
      {"no such command", 1, "", "Result: Error"},
  };
  for (auto& r : rows) {
    // Counting before and after shows whether this command sent something, since the list keeps
    // the requests of earlier rows.
    size_t before = non_sync_requests().size();
    int32_t status;
    std::string out = command(r.command, &status);
    EXPECT_EQ(status, r.status) << r.command;
    auto after = non_sync_requests();
    if (*r.request) {
      ASSERT_GT(after.size(), before) << r.command;
      EXPECT_EQ(after.back(), r.request) << r.command;
    } else {
      EXPECT_EQ(after.size(), before) << r.command;
    }
    EXPECT_NE(out.find(r.output), std::string::npos) << r.command << " gave " << out;
  }
  int32_t status;
  std::string adc = command("read adc", &status);
  EXPECT_EQ(adc.find("RLED"), std::string::npos);
  // Each reading ends in a newline, so the count pins the adc group at 21 entries, and no LED may
  // be among them.
  EXPECT_EQ(std::count(adc.begin(), adc.end(), '\n'), 21);
}

TEST_F(Sysmon, RefusesNamesAndValuesThatWouldAddRequests) {
  start();
  int32_t status;
  // A good command first, so the line is synchronised and the count below can cover sync requests
  // too.
  command("fan 1", &status);
  ASSERT_EQ(status, 0);
  size_t before = host_requests().size();
  // Control characters and "=" are refused in names and values. If the first one passed, its
  // newline would end ">RLED=1" and send "<VUR" as a second request.
  const char* commands[] = {"write RLED 1\n<VUR", "write RL\rED 1", "write A=B 1", "read VUR\n>SS=1",
                            "write RLED 1\x7f", "write RLED \t1"};
  for (const char* c : commands) {
    command(c, &status);
    EXPECT_EQ(status, 1) << c;
  }
  sysmon_waiter w;
  ASSERT_EQ(sysmon_waiter_init(&w, nullptr), 0);
  // The request functions refuse such texts too, not only the command parser, and an empty name
  // with them.
  EXPECT_EQ(sysmon_get_request("VUR\n<IUR", kSysmonFloat, &w), 1);
  EXPECT_EQ(sysmon_get_request("", kSysmonFloat, &w), 1);
  EXPECT_EQ(sysmon_set_text("X", "1\n>Y=2", &w), 1);
  sysmon_waiter_destroy(&w);
  EXPECT_EQ(host_requests().size(), before);
}

TEST_F(Sysmon, SilentControllerCostsOneBoundedWaitThenResynchronises) {
  start();
  // The first command's sync is still answered, since only requests that begin with "<VUR" are
  // left in silence.
  ctl.silent = "<VUR";
  int32_t status;
  std::string out = command("read VUR", &status);
  EXPECT_EQ(status, 209);
  EXPECT_EQ(out, "Result: OperationTimedOut");
  // The time-out drops the synchronised state, so the next command has to sync before it asks.
  EXPECT_FALSE(sysmon_synchronised());
  {
    std::lock_guard<std::mutex> g(ctl.mu);
    ctl.silent.clear();
  }
  size_t before = host_requests().size();
  command("read IUR", &status);
  EXPECT_EQ(status, 0);
  auto after = host_requests();
  // At least two new lines are needed: the sync and the request itself.
  ASSERT_GE(after.size(), before + 2);
  EXPECT_EQ(after[before][0], '$');
  EXPECT_EQ(after.back(), "<IUR");
}

TEST_F(Sysmon, StaleEchoFailsThePendingSync) {
  start();
  sysmon_waiter w;
  ASSERT_EQ(sysmon_waiter_init(&w, nullptr), 0);
  // Six good rounds make 5 a number that was really sent before, so the echo below is a late one
  // and not an unknown one.
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(sysmon_sync(&w, 1), 0);
  {
    std::lock_guard<std::mutex> g(ctl.mu);
    ctl.echo_offset = -2;  // request 7 hears "$5"
  }
  // The wrong echo itself fails the sync with 1. No silence is declared here, so a sync that
  // ignored the echo would go on waiting.
  EXPECT_EQ(sysmon_sync(&w, 1), 1);
  EXPECT_EQ(w.seq, 7u);
  {
    std::lock_guard<std::mutex> g(ctl.mu);
    ctl.echo_offset = 0;
  }
  EXPECT_EQ(sysmon_sync(&w, 1), 0);
  EXPECT_TRUE(sysmon_synchronised());
  sysmon_waiter_destroy(&w);
  // Eight calls sent eight requests with rising numbers: the failed sync was not retried, and its
  // number was not used again.
  EXPECT_EQ(host_requests(), (std::vector<std::string>{"$1", "$2", "$3", "$4", "$5", "$6", "$7", "$8"}));
}

TEST_F(Sysmon, ErrorReplyFailsOnlyTheOldest) {
  start();
  sysmon_waiter a, b;
  char text[64];
  sysmon_text error = {sizeof text, text};
  ASSERT_EQ(sysmon_waiter_init(&a, &error), 0);
  ASSERT_EQ(sysmon_waiter_init(&b, nullptr), 0);
  // The sync comes before hold is set, because a held controller would not answer it.
  ASSERT_EQ(sysmon_sync(&a, 1), 0);
  ctl.hold = true;
  // Both requests go out before either reply, a first, so two waiters are pending at once.
  ASSERT_EQ(sysmon_get_request("VUR", kSysmonFloat, &a), 0);
  ASSERT_EQ(sysmon_get_request("VUD", kSysmonFloat, &b), 0);
  // Both replies come in one write. The error belongs to the older request, a, and the value still
  // reaches b. The spaces after "?" are not part of the error text.
  host_reply("?   no such\n.VUD=3.300\n");
  EXPECT_EQ(sysmon_wait(&a), 1);
  EXPECT_STREQ(text, "no such");
  EXPECT_EQ(sysmon_wait(&b), 0);
  EXPECT_FLOAT_EQ(b.result.f, 3.3f);
  sysmon_waiter_destroy(&a);
  sysmon_waiter_destroy(&b);
}

TEST_F(Sysmon, ReplyParsing) {
  start();
  // One reply text is given to both entities, and the row's type picks which is read: VUR as a
  // float or GLED as an integer.
  struct row {
    const char* reply_value;
    uint8_t type;
    int32_t status;
    const char* error;
  } rows[] = {
      {"not-a-number", kSysmonFloat, 1, "Error parsing Sysmon output"},
      {"7.25", kSysmonFloat, 0, ""},
      {"x", kSysmonInt, 1, "Error parsing Sysmon output"},
  };
  for (auto& r : rows) {
    {
      std::lock_guard<std::mutex> g(ctl.mu);
      ctl.values["VUR"] = r.reply_value;
      ctl.values["GLED"] = r.reply_value;
    }
    // Starts empty, so the good row also shows that a success leaves the error text alone.
    char text[64] = "";
    sysmon_text error = {sizeof text, text};
    sysmon_waiter w;
    ASSERT_EQ(sysmon_waiter_init(&w, &error), 0);
    EXPECT_EQ(sysmon_get_wait(r.type == kSysmonFloat ? "VUR" : "GLED", r.type, &w), r.status)
        << r.reply_value;
    EXPECT_STREQ(text, r.error);
    sysmon_waiter_destroy(&w);
  }
  // A payload without "=" is a parse error too.
  ctl.hold = true;
  sysmon_waiter w;
  char text[64] = "";
  sysmon_text error = {sizeof text, text};
  ASSERT_EQ(sysmon_waiter_init(&w, &error), 0);
  // The controller is held, so the line written below is the only reply this request gets.
  ASSERT_EQ(sysmon_get_request("VUR", kSysmonFloat, &w), 0);
  host_reply(".garbage\n");
  EXPECT_EQ(sysmon_wait(&w), 1);
  EXPECT_STREQ(text, "Error parsing Sysmon output");
  sysmon_waiter_destroy(&w);
}

TEST_F(Sysmon, TextResultIsCutSoItsNulFits) {
  start();
  ctl.values["NAME"] = "abcdef";
  char value[4];
  // Filled with a non-zero byte, so a NUL that was not written would show up in the comparison.
  memset(value, 'z', sizeof value);
  sysmon_text result = {sizeof value, value};
  sysmon_waiter w;
  ASSERT_EQ(sysmon_waiter_init(&w, nullptr), 0);
  w.result.text = &result;
  EXPECT_EQ(sysmon_get_wait("NAME", kSysmonText, &w), 0);
  // Six characters meet a four-byte buffer: three are kept and the fourth byte is the NUL. The
  // explicit length makes the comparison include that NUL.
  EXPECT_EQ(std::string(value, 4), std::string("abc\0", 4));
  sysmon_waiter_destroy(&w);
}

TEST_F(Sysmon, NotificationsAndBrokenLines) {
  start();
  int32_t status;
  // Synchronises the line, so the notifications below meet a reader that is in step.
  command("read VUR", &status);
  ASSERT_EQ(status, 0);
  // UBD is recorded as 1, UBU as 0 and OHEAT as 2. An unknown notification is printed, and a line
  // with an unknown first character is reported and dropped.
  host_reply("!UBD\n!UBU\n!OHEAT\n!WHAT\n#huh\n");
  command("read VUR", &status);  // the reader handles lines in order: these came first
  EXPECT_EQ(host_events(), (std::vector<int>{1, 0, 2}));
  auto prints = host_prints();
  EXPECT_NE(std::find(prints.begin(), prints.end(), "Sysmon ASync Notify: WHAT\n"), prints.end());
  EXPECT_NE(std::find(prints.begin(), prints.end(),
                      "WARNING: Unknown Sysmon response (ignoring): #huh\n"),
            prints.end());
  // Longer than the reader's buffer, so the line comes without its newline and the reader gives up
  // the synchronised state.
  host_reply(std::string(300, 'x') + "\n");
  host_wait_prints([](const std::vector<std::string>& p) {
    return std::find(p.begin(), p.end(), "WARNING: Sysmon read didn't get newline.\n") != p.end();
  });
  EXPECT_FALSE(sysmon_synchronised());
  // No explicit sync is needed: the command restores the state itself and then reads.
  command("read VUR", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(Sysmon, SupplyCheck) {
  // Rows bracket the limits: without the stricter option a k7L board traps at 7.5 and not at 8.5,
  // and a k7Q board traps at 10.9 and not at 11.5.
  struct row {
    const char* revision;
    bool stricter;
    const char* vur;
    bool dtrap;
  } rows[] = {
      {"k7L", false, "7.5", true},  {"k7L", false, "8.5", false}, {"k7L", true, "10.5", true},
      {"k7L", true, "9.5", false},  {"k7Q", false, "10.9", true}, {"k7Q", false, "11.5", false},
  };
  start();
  for (auto& r : rows) {
    board.revision = r.revision;
    board.options["sysmon.stricter_voltage_check"] = r.stricter;
    ctl.values["VUR"] = r.vur;
    // The traps pile up over the rows, so each row checks only how many it added.
    size_t before = host_dtraps().size();
    sysmon_waiter w;
    ASSERT_EQ(sysmon_waiter_init(&w, nullptr), 0);
    // The read succeeds even when the voltage is too low. The trap is looked up right after it
    // without a wait, so it has to be raised before the get returns.
    EXPECT_EQ(sysmon_get_wait("VUR", kSysmonFloat, &w), 0);
    sysmon_waiter_destroy(&w);
    auto dtraps = host_dtraps();
    EXPECT_EQ(dtraps.size(), before + (r.dtrap ? 1 : 0)) << r.revision << " " << r.vur;
    if (r.dtrap && !dtraps.empty()) {
      // std::to_string() prints six decimals, so "7.5" is expected as "Vunreg = 7.500000".
      EXPECT_EQ(dtraps.back(), "pb_sysmon: Vunreg = " + std::to_string(double(std::stof(r.vur))) +
                                   ", which is too low");
    }
  }
}

TEST_F(Sysmon, PollTaskPushesThenPollsAndDropsTheNeverAnswered) {
  // A value other than the default 0 shows that the pushed mode comes from the board.
  board.fan_mode = 2;
  ctl.unknown.insert("VTg2");
  start(true);
  // Two full rounds: the last polled entity twice after the first VTg2.
  host_wait_requests([](const std::vector<std::string>& r) {
    return std::count(r.begin(), r.end(), "<TEMP2") >= 2;
  });
  auto r = host_requests();
  ASSERT_GE(r.size(), 3u);
  // The opening order is fixed: synchronise, push the fan mode, then start polling at VUR.
  EXPECT_EQ(r[0], "$1");
  EXPECT_EQ(r[1], ">FAN_CONTROL_MODE=2");
  EXPECT_EQ(r[2], "<VUR");
  // Two rounds have passed, so a single request shows that an entity that has given no value yet
  // is dropped after its first failure.
  EXPECT_EQ(std::count(r.begin(), r.end(), "<VTg2"), 1);
  EXPECT_EQ(std::count(r.begin(), r.end(), "<CPUID"), 0);
  // This board has no event connection, so the booted state is not sent; the next test turns it
  // on.
  EXPECT_EQ(std::count(r.begin(), r.end(), ">BOOTED=1"), 0);
  auto p = host_prints();
  EXPECT_NE(std::find(p.begin(), p.end(), "Sysmon: Error reading VTg2: Error; unknown\n"), p.end());
}

TEST_F(Sysmon, PollTaskResumesAfterSilenceAndSendsBootedOncePerSync) {
  board.event_connection = true;
  ctl.silent = "<VTIO";
  // One silence only: the second "<VTIO" gets its answer, and polling can go on.
  ctl.silent_once = true;
  start(true);
  host_wait_requests([](const std::vector<std::string>& r) {
    return std::count(r.begin(), r.end(), "<VTIO") >= 2;
  });
  auto r = host_requests();
  // After the silence: a new sync, the fan mode and the booted state again, then polling on.
  auto first_vtio = std::find(r.begin(), r.end(), "<VTIO");
  // Searching from the first "<VTIO" skips the sync made at the start, so this finds the one after
  // the silence.
  auto resync = std::find_if(first_vtio, r.end(), [](const std::string& l) { return l[0] == '$'; });
  ASSERT_NE(resync, r.end());
  // One for each of the two syncs, at the start and after the silence.
  EXPECT_EQ(std::count(r.begin(), r.end(), ">BOOTED=1"), 2);
  EXPECT_EQ(std::count(r.begin(), r.end(), ">FAN_CONTROL_MODE=0"), 2);
  EXPECT_NE(std::find(resync, r.end(), "<VTIO"), r.end());
}

// The pause between polling rounds, after the round's last entity and before the next one's
// first: 0.1 s with "sysmon.poll_10Hz" on, else 0.5 s.
struct RoundPause {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* what;
  bool ten_hz;
  uint32_t pause_ms;
};
struct SysmonRoundPause : Sysmon, ::testing::WithParamInterface<RoundPause> {};

TEST_P(SysmonRoundPause, FollowsPoll10Hz) {
  // The default row leaves the option unset instead of false, so it also checks the fallback.
  if (GetParam().ten_hz) board.options["sysmon.poll_10Hz"] = true;
  start(true);
  // VUR opens each round, so its third request means that two pauses between rounds are already on
  // record.
  host_wait_requests([](const std::vector<std::string>& q) {
    return std::count(q.begin(), q.end(), "<VUR") >= 3;
  });
  auto q = host_requests();
  std::vector<uint32_t> between_rounds;
  for (const host_sleep& s : host_sleeps()) {
    // The count is used as an index less one below, so zero has to be ruled out first.
    ASSERT_GT(s.requests_seen, 0u);
    ASSERT_LE(s.requests_seen, q.size());
    // Only the pause after a round: the sync retries' pauses follow a "$" request.
    if (q[s.requests_seen - 1] == "<TEMP2") between_rounds.push_back(s.ms);
  }
  ASSERT_GE(between_rounds.size(), 2u);
  for (uint32_t ms : between_rounds) EXPECT_EQ(ms, GetParam().pause_ms);
}

INSTANTIATE_TEST_SUITE_P(Rows, SysmonRoundPause,
                         ::testing::Values(RoundPause{"default", false, 500},
                                           RoundPause{"poll_10Hz", true, 100}),
                         [](const ::testing::TestParamInfo<RoundPause>& i) {
                           // Gives names such as Rows/SysmonRoundPause.FollowsPoll10Hz/poll_10Hz.
                           return std::string(i.param.what);
                         });

TEST_F(Sysmon, PodTemperaturesAfterTheSensorSetUpFirstFails) {
  board.pod = true;
  // The first two set-up calls fail and the third succeeds, so the poll task has to try again
  // before it has a temperature to push.
  board.tmp421_setup_failures = 2;
  start(true);
  host_wait_requests([](const std::vector<std::string>& r) {
    return std::count(r.begin(), r.end(), ">HSST_U118_TEMP=31.500") >= 1;
  });
  auto r = host_requests();
  // The list is read after the wait for the U118 value, so the FPGA value must have been sent by
  // then.
  EXPECT_NE(std::find(r.begin(), r.end(), ">HSST_FPGA_TEMP=25.500"), r.end());
  // Two failures and one success: once the sensor is set up, it is not set up again.
  EXPECT_EQ(board.tmp421_setups, 3);
}

TEST_F(Sysmon, TargetValues) {
  start();
  // These two entities stand behind "tpower" and "tadapt"; VUD keeps the 12.000 from SetUp().
  ctl.values["VTg1"] = "3.300";
  ctl.values["LCA"] = "1.250";
  // The accepted size depends on the name: "tpower" takes 8 bytes and refuses 2, while "VUD" takes
  // 4 and refuses 8.
  struct row {
    const char* name;
    uint32_t size;
    int32_t status;
    float value;
  } rows[] = {{"tpower", 8, 0, 3.3f}, {"tadapt", 4, 0, 1.25f}, {"VUD", 4, 0, 12.0f},
              {"VUD", 8, 1, 0}, {"tpower", 2, 1, 0}};
  for (auto& r : rows) {
    char result[8] = {};
    EXPECT_EQ(sysmon_target_value(r.name, result, r.size), r.status) << r.name;
    float v;
    // Copies the first four bytes, so for the 8-byte "tpower" only the leading float is checked.
    // The buffer starts zeroed, so the copy is defined for refused rows too.
    memcpy(&v, result, 4);
    if (r.status == 0) {
      EXPECT_FLOAT_EQ(v, r.value) << r.name;
    }
  }
}

}  // namespace
