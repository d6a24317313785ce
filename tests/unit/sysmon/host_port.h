#pragma once
// The monitor's port on the host: the line is a pair of pipes to a scripted controller thread;
// the bounded waits end when the controller declares it will not answer (never by host time).
#include <functional>
#include <map>
#include <string>
#include <vector>

struct host_monitor {
  // The controller's side: each request line (without newline) goes to this handler, which
  // answers with reply(); silence() lets one pending bounded wait run out.
  std::function<void(const std::string&)> handler;
  std::map<std::string, bool> options;
  int fan_mode = 0;
  std::string revision = "k7L";
  bool pod = false;
  bool event_connection = false;
  int tmp421_setup_failures = 0;
  int tmp421_setups = 0;
};

void host_start(host_monitor* monitor, bool poll_task);
// The same engine on a tty to the controller stand-in (sysmon_sim.py): requests are what its log
// holds, and a request it swallows in silence lets one bounded wait run out.
void host_start_sim(host_monitor* monitor, bool poll_task);
// A command on the stand-in's control FIFO; returns once its log holds it.
void host_sim_control(const std::string& command);
void host_stop();
void host_reply(const std::string& text);  // written as it stands (add the newline yourself)
void host_silence();
std::vector<std::string> host_requests();  // every request line so far
std::vector<std::string> host_prints();
std::vector<std::string> host_dtraps();
std::vector<int> host_events();
// Every pause the engine asked for: its length and how many requests the controller had seen.
struct host_sleep {
  size_t requests_seen;
  uint32_t ms;
};
std::vector<host_sleep> host_sleeps();  // 1/0 button, 2 overheat
void host_wait_events(size_t count);
// Waits (by state) until pred holds of the requests seen so far.
void host_wait_requests(const std::function<bool(const std::vector<std::string>&)>& pred);
void host_wait_prints(const std::function<bool(const std::vector<std::string>&)>& pred);
