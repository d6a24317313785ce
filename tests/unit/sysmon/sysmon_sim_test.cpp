// The system monitor's engine on a pty against the controller stand-in (sysmon_sim.py): the
// command table, refused injections, bounded waits and the controller's faults.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "probe/supervisor/sysmon.h"
#include "tests/unit/sysmon/host_port.h"

namespace {

struct SysmonSim : ::testing::Test {
  host_monitor board;
  void TearDown() override { host_stop(); }
  std::string command(const char* text, int32_t* status) {
    char out[2048];
    *status = sysmon_command(text, out, sizeof out);
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  void wait_print(const std::string& text) {
    host_wait_prints([&](const std::vector<std::string>& p) { return has(p, text); });
  }
};

TEST_F(SysmonSim, CommandTable) {
  host_start_sim(&board, false);
  struct row {
    const char* command;
    int32_t status;
    const char* request;
    const char* output;
  } rows[] = {
      {"fan -3", 0, ">FAN=0", "Result: Success"},
      {"read adc", 0, "<PTIOA", "VUR=12.0000\nIUR=1.0000\n"},
      {"readhsst", 0, nullptr, "HSST_FPGA_Temp=nan\nHSST_U118_Temp=nan\nhsst_push_error=0\n"},
      {"read VUR", 0, "<VUR", "VUR=12.000\n"},
      {"write LOCATE 1", 0, ">LOCATE=1", "Result: Success"},
      {"what is this", 1, nullptr, "Result: Error"},
      {"write RLED 1\n<VUR", 1, nullptr, "Result: Error"},
      {"write A=B 1", 1, nullptr, "Result: Error"},
  };
  for (auto& r : rows) {
    size_t before = host_requests().size();
    int32_t status;
    std::string out = command(r.command, &status);
    EXPECT_EQ(status, r.status) << r.command;
    EXPECT_NE(out.find(r.output), std::string::npos) << r.command << " gave " << out;
    if (r.request) {
      // The stand-in's log is followed apart from the line: wait for the request to show.
      host_wait_requests([&](const std::vector<std::string>& q) {
        return q.size() > before && has(std::vector<std::string>(q.begin() + long(before), q.end()), r.request);
      });
    } else {
      // Whatever the refused command was, a request after it is the next line the stand-in saw.
      ASSERT_EQ(sysmon_command("write GLED 0", nullptr, 0), 0);
      host_wait_requests([&](const std::vector<std::string>& q) { return has(q, ">GLED=0") && q.back() == ">GLED=0"; });
      auto q = host_requests();
      for (size_t i = before; i + 1 < q.size(); ++i) EXPECT_EQ(q[i][0], '$') << r.command << ": " << q[i];
      host_sim_control("set GLED 1");
    }
  }
}

TEST_F(SysmonSim, SilenceCostsOneBoundedWaitThenResynchronises) {
  host_start_sim(&board, false);
  int32_t status;
  command("read SS", &status);
  ASSERT_EQ(status, 0);
  host_sim_control("silence on");
  std::string out = command("read SS", &status);
  EXPECT_EQ(status, 209);
  EXPECT_EQ(out, "Result: OperationTimedOut");
  host_sim_control("silence off");
  size_t before = host_requests().size();
  out = command("read SS", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "SS=0\n");
  host_wait_requests([&](const std::vector<std::string>& q) { return q.size() >= before + 2 && q.back() == "<SS"; });
  EXPECT_EQ(host_requests()[before][0], '$');
}

TEST_F(SysmonSim, ControllerFaults) {
  host_start_sim(&board, true);
  host_wait_requests([](const std::vector<std::string>& q) { return has(q, "<TEMP2"); });
  host_sim_control("forget VTg2");
  host_sim_control("badvur");
  wait_print("Sysmon: Error reading VUR: Error; Error parsing Sysmon output\n");
  wait_print("Sysmon: Error reading VTg2: Error; unknown\n");
  host_sim_control("badvur off");
  // VTg2 answered once, so each failure clears only its valid flag: it stays polled, however
  // often it fails.
  wait_print("Sysmon: Error reading VTg2: Error; unknown\n");
  host_wait_prints([](const std::vector<std::string>& p) {
    return std::count(p.begin(), p.end(), "Sysmon: Error reading VTg2: Error; unknown\n") >= 2;
  });
  auto rounds = [](const std::vector<std::string>& q) { return std::count(q.begin(), q.end(), "<TEMP2"); };
  auto asked = [](const std::vector<std::string>& q) { return std::count(q.begin(), q.end(), "<VTg2"); };
  std::vector<std::string> earlier = host_requests();
  long seen = rounds(earlier), asked_before = asked(earlier);
  host_wait_requests([&](const std::vector<std::string>& q) { return rounds(q) >= seen + 3; });
  auto q = host_requests();
  EXPECT_GE(asked(q), asked_before + 2);
  EXPECT_GE(std::count(q.begin() + long(earlier.size()), q.end(), "<VUR"), 2);

  // Notifications while synchronised reach the supervisor in order.
  host_sim_control("event UBD");
  host_sim_control("event UBU");
  host_sim_control("event OHEAT");
  host_wait_events(3);
  EXPECT_EQ(host_events(), (std::vector<int>{1, 0, 2}));

  // Garbage, a line too long for the reader and a stale echo: the monitor resynchronises and
  // polls on.
  for (const char* fault : {"garbage", "longline", "stale"}) host_sim_control(fault);
  wait_print("WARNING: Sysmon read didn't get newline.\n");
  size_t before = host_requests().size();
  host_wait_requests([&](const std::vector<std::string>& r) {
    return std::count(r.begin() + long(before), r.end(), "<TEMP2") >= 2;
  });
}

}  // namespace
