// The monitor's port over pipes to a controller thread, with the OS services from the standard
// library.  Bounded waits end only when the controller has declared a request unanswered, so a
// slow host never turns an answer into a time-out.
#include "tests/unit/sysmon/host_port.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include "probe/supervisor/sysmon.h"
#include "probe/supervisor/sysmon_port.h"

namespace {

// Plays the monitor's hardware and OS services for the tests. In scripted mode the engine's writes
// go through to_ctl to controller_loop(), and the handler's answers come back through from_ctl to
// the reader thread. In simulator mode both directions share one tty, and watch_log() fills the
// same records from the simulator's log. Blocking calls wait on one condition variable under this
// mutex, and a change that could end a wait is followed by notify_all(). A start function comes
// first and host_stop() last, which ends the threads in a set order.
std::mutex mu;  // guards everything below
// Shared by waits with different conditions: semaphores, queue, requests, prints and events.
// Waking just one thread could pick one whose condition is still false and leave the right one
// asleep.
std::condition_variable cv;
// Not owned: the test's host_monitor has to outlive the threads, so until host_stop() returns.
host_monitor* current;
// Index 0 is the read end and 1 the write end. A -1 in from_ctl[1] tells host_reply() that the
// line is closed.
int to_ctl[2] = {-1, -1}, from_ctl[2] = {-1, -1};
FILE* engine_in;
std::vector<std::string> requests, prints, dtraps;
std::vector<int> events;
std::vector<host_sleep> sleeps;
// Silences declared but not yet used up; each one lets a single bounded wait end with 209.
int silences;
bool stopping;
std::deque<sysmon_request> queue;
std::thread reader, poller, controller;
// Kept apart from mu because the engine holds it across its own work: if it were mu, a port call
// that locks mu in between would deadlock.
std::mutex send_lock;
// The write end of to_ctl in scripted mode, the tty in simulator mode.
int engine_out = -1;
// The stand-in's side.
bool sim_mode;
pid_t sim_pid;
std::string sim_dir, sim_log, sim_ctl;
// Texts of the log's "ctl" lines, by which a sender learns that its command was taken.
std::vector<std::string> ctl_seen;
std::thread watcher;

struct semaphore {
  int count = 0;
};

// Runs until host_stop() closes the write end of to_ctl and fgets() meets the end of the pipe.
void controller_loop(int fd) {
  FILE* in = fdopen(fd, "r");
  char line[1024];
  while (fgets(line, sizeof line, in)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    {
      std::lock_guard<std::mutex> g(mu);
      // Recorded before the handler answers, so a test that has seen the reply also finds the
      // request in the list.
      requests.push_back(text);
    }
    cv.notify_all();
    // Called without mu, since a handler may call host_silence(), which locks it.
    if (current->handler) current->handler(text);
  }
  fclose(in);
}

}  // namespace

// Works without the lock, which holds only because both start functions call it before they create
// their threads.
void reset_records(host_monitor* monitor) {
  current = monitor;
  requests.clear();
  prints.clear();
  dtraps.clear();
  events.clear();
  sleeps.clear();
  queue.clear();
  silences = 0;
  ctl_seen.clear();
  stopping = false;
}

void host_start(host_monitor* monitor, bool poll_task) {
  reset_records(monitor);
  sim_mode = false;
  if (pipe(to_ctl) != 0 || pipe(from_ctl) != 0) abort();
  engine_in = fdopen(from_ctl[0], "r");
  engine_out = to_ctl[1];
  sysmon_engine_init();
  controller = std::thread(controller_loop, to_ctl[0]);
  reader = std::thread(sysmon_reader_run);
  // Without a poll task the thread object stays empty, so the stop functions ask joinable() first.
  if (poll_task) poller = std::thread(sysmon_poll_run);
}

// Follows the stand-in's log: its received lines are the requests, its silences end waits.
void watch_log() {
  std::ifstream in;
  std::string pending;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (stopping) return;
    }
    // The log may not exist yet when this thread starts, so opening is tried again on each round.
    if (!in.is_open()) in.open(sim_log);
    std::string chunk;
    if (in.is_open()) {
      char buf[4096];
      in.read(buf, sizeof buf);
      chunk.assign(buf, size_t(in.gcount()));
      // Reading up to the end of the file sets the stream's end and fail bits; without this, later
      // reads would return nothing even after the log has grown.
      in.clear();
    }
    if (chunk.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    pending += chunk;
    size_t nl;
    // An unfinished line stays in pending until the rest of it has been read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // The first field is skipped, the second is the kind and the rest, spaces included, is the
      // text: "0.5 rx <VUR" gives "rx" and "<VUR". Lines with fewer than two spaces are ignored.
      size_t a = line.find(' ');
      size_t b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string kind = line.substr(a + 1, b - a - 1), text = line.substr(b + 1);
      {
        std::lock_guard<std::mutex> g(mu);
        if (kind == "rx") requests.push_back(text);
        else if (kind == "silent") ++silences;
        else if (kind == "ctl") ctl_seen.push_back(text);
      }
      cv.notify_all();
    }
  }
}

void host_start_sim(host_monitor* monitor, bool poll_task) {
  reset_records(monitor);
  sim_mode = true;
  // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal.
  char tmpl[] = "/tmp/sysmon_sim_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  sim_dir = tmpl;
  sim_log = sim_dir + "/log";
  sim_ctl = sim_dir + "/ctl";
  std::string link = sim_dir + "/line";
  if (mkfifo(sim_ctl.c_str(), 0600) != 0) abort();
  const char* argv[] = {SYSMON_PYTHON3, SYSMON_SIM, "--pty-link", link.c_str(), "--control",
                        sim_ctl.c_str(), "--log", sim_log.c_str(), nullptr};
  if (posix_spawn(&sim_pid, SYSMON_PYTHON3, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    abort();
  // Has to run before the wait below, because this thread is what puts "ready" into ctl_seen. The
  // line is opened only after that.
  watcher = std::thread(watch_log);
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [] { return std::find(ctl_seen.begin(), ctl_seen.end(), "ready") != ctl_seen.end(); });
  }
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) abort();
  termios t;
  tcgetattr(fd, &t);
  // A tty's default settings would echo bytes back and translate line ends; raw mode passes
  // requests and replies unchanged.
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  engine_out = fd;
  // The duplicate gives the stream a descriptor of its own, so stop_sim() can close engine_out and
  // engine_in separately.
  engine_in = fdopen(dup(fd), "r");
  sysmon_engine_init();
  reader = std::thread(sysmon_reader_run);
  if (poll_task) poller = std::thread(sysmon_poll_run);
}

void host_sim_control(const std::string& command) {
  size_t before;
  {
    std::lock_guard<std::mutex> g(mu);
    // A command may be sent more than once, so the wait is for its count to grow. Counting after
    // the write could already include this command, and the wait would then not end.
    before = size_t(std::count(ctl_seen.begin(), ctl_seen.end(), command));
  }
  // Opening a FIFO for writing blocks until some process has it open for reading.
  int fd = open(sim_ctl.c_str(), O_WRONLY);
  std::string line = command + "\n";
  if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size())) abort();
  close(fd);
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return size_t(std::count(ctl_seen.begin(), ctl_seen.end(), command)) > before; });
}

void stop_sim() {
  sysmon_engine_stop();
  {
    std::lock_guard<std::mutex> g(mu);
    // Releases threads blocked on a semaphore or the queue, and ends watch_log().
    stopping = true;
  }
  cv.notify_all();
  int fd = open(sim_ctl.c_str(), O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "quit\n", 5) != 5) abort();
    close(fd);
  }
  int status;
  waitpid(sim_pid, &status, 0);
  // With the far end gone the line reads an error; the reader then finds the queue shut.
  if (poller.joinable()) poller.join();
  reader.join();
  watcher.join();
  // The descriptors are closed after the joins, since the reader and poll threads use them until
  // then.
  close(engine_out);
  fclose(engine_in);
  unlink(sim_ctl.c_str());
  unlink(sim_log.c_str());
  unlink((sim_dir + "/line").c_str());
  // rmdir() needs an empty directory, so the three entries go first.
  rmdir(sim_dir.c_str());
}

void host_stop() {
  if (sim_mode) return stop_sim();
  sysmon_engine_stop();
  {
    std::lock_guard<std::mutex> g(mu);
    stopping = true;
  }
  cv.notify_all();
  // The reader first (its line ends), so that no reply reaches a waiter the poll task has
  // given up; then the poll task, then the controller.
  int line = from_ctl[1];
  from_ctl[1] = -1;
  close(line);
  reader.join();
  if (poller.joinable()) poller.join();
  // Gives controller_loop() its end of input; joining the controller before this would hang. The
  // poll task has ended by now, so it no longer writes here.
  close(to_ctl[1]);
  controller.join();
  fclose(engine_in);
}

void host_reply(const std::string& text) {
  // Once the test stops, the line is gone and late replies are dropped.
  if (from_ctl[1] >= 0 && write(from_ctl[1], text.data(), text.size()) != ssize_t(text.size()))
    abort();
}

// The silence is counted, so one declared before the engine starts its wait still ends that wait.
void host_silence() {
  {
    std::lock_guard<std::mutex> g(mu);
    ++silences;
  }
  cv.notify_all();
}

// Returns a copy taken under the lock, so the caller can walk it while other threads append.
std::vector<std::string> host_requests() {
  std::lock_guard<std::mutex> g(mu);
  return requests;
}
std::vector<std::string> host_prints() {
  std::lock_guard<std::mutex> g(mu);
  return prints;
}
std::vector<std::string> host_dtraps() {
  std::lock_guard<std::mutex> g(mu);
  return dtraps;
}
std::vector<host_sleep> host_sleeps() {
  std::lock_guard<std::mutex> g(mu);
  return sleeps;
}
std::vector<int> host_events() {
  std::lock_guard<std::mutex> g(mu);
  return events;
}

// The predicate runs with mu held, so it must not call host_requests() or another function that
// locks mu. There is no time limit: a condition that stays false hangs the test.
void host_wait_requests(const std::function<bool(const std::vector<std::string>&)>& pred) {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return pred(requests); });
}

void host_wait_prints(const std::function<bool(const std::vector<std::string>&)>& pred) {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return pred(prints); });
}

int32_t sysmon_port_write(const char* line, uint32_t len) {
  return write(engine_out, line, len) == ssize_t(len) ? 0 : 1;
}

// Returns the length with its newline, 0 at the end of input, or -1 with *error set. A line longer
// than capacity - 1 comes back without a newline, and its rest follows on the next call.
int32_t sysmon_port_read_line(char* buf, uint32_t capacity, int32_t* error) {
  if (!fgets(buf, int(capacity), engine_in)) {
    if (ferror(engine_in)) {
      *error = 5;
      return -1;
    }
    return 0;
  }
  return int32_t(strlen(buf));
}

int32_t sysmon_port_sem_create(void** sem) {
  *sem = new semaphore;
  return 0;
}
void sysmon_port_sem_destroy(void* sem) { delete static_cast<semaphore*>(sem); }
void sysmon_port_sem_clear(void* sem) {
  std::lock_guard<std::mutex> g(mu);
  static_cast<semaphore*>(sem)->count = 0;
}
void sysmon_port_sem_release(void* sem) {
  {
    std::lock_guard<std::mutex> g(mu);
    static_cast<semaphore*>(sem)->count++;
  }
  cv.notify_all();
}
// A pending release is taken even while stopping; 209 comes back only when the count is zero.
int32_t sysmon_port_sem_wait(void* sem) {
  auto* s = static_cast<semaphore*>(sem);
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return s->count > 0 || stopping; });
  if (s->count == 0) return 209;
  s->count--;
  return 0;
}
// The time is ignored: a release, a declared silence or the stop ends the wait.
int32_t sysmon_port_sem_wait_ms(void* sem, uint32_t) {
  auto* s = static_cast<semaphore*>(sem);
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return s->count > 0 || silences > 0 || stopping; });
  // A release wins over a silence, which then stays counted for a later wait.
  if (s->count > 0) {
    s->count--;
    return 0;
  }
  if (silences > 0) --silences;
  return 209;
}

void sysmon_port_lock(void) { send_lock.lock(); }
void sysmon_port_unlock(void) { send_lock.unlock(); }

int32_t sysmon_port_queue_send(const sysmon_request* request) {
  {
    std::lock_guard<std::mutex> g(mu);
    // A full queue refuses the request at once instead of blocking the sender.
    if (queue.size() >= 16) return 1;
    queue.push_back(*request);
  }
  cv.notify_all();
  return 0;
}
// Entries still queued are handed out even after the stop; 1 means that the queue is empty.
int32_t sysmon_port_queue_receive(sysmon_request* request, bool wait) {
  std::unique_lock<std::mutex> g(mu);
  if (wait) cv.wait(g, [&] { return !queue.empty() || stopping; });
  if (queue.empty()) return 1;
  *request = queue.front();
  queue.pop_front();
  return 0;
}

// The engine's pauses are recorded, not waited out: the tests read their lengths.
void sysmon_port_sleep_ms(uint32_t ms) {
  {
    std::lock_guard<std::mutex> g(mu);
    // The request count places the pause: with a count of 3, it followed requests[2].
    sleeps.push_back({requests.size(), ms});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void sysmon_port_print(const char* text) {
  {
    std::lock_guard<std::mutex> g(mu);
    prints.push_back(text);
  }
  cv.notify_all();
}
const char* sysmon_port_error_name(int32_t status) {
  switch (status) {
    case 0: return "Success";
    case 1: return "Error";
    case 133: return "InvalidParameter";
    case 209: return "OperationTimedOut";
  }
  return nullptr;
}

// An entry in the test's map wins, even a false one. Other options are off, except the voltage
// check.
bool sysmon_port_option(const char* name) {
  auto it = current->options.find(name);
  if (it != current->options.end()) return it->second;
  return strcmp(name, "sysmon.voltage_check") == 0;
}
int32_t sysmon_port_fan_mode(void) { return current->fan_mode; }
// The pointer is good only until the test assigns a new revision.
const char* sysmon_port_board_revision(void) { return current->revision.c_str(); }
bool sysmon_port_has_pod_identity(void) { return current->pod; }
// Failing calls are counted too: with two failures asked for, the results are 3, 3, 0 and
// tmp421_setups ends at 3.
int32_t sysmon_port_tmp421_setup(void) {
  current->tmp421_setups++;
  if (current->tmp421_setup_failures > 0) {
    current->tmp421_setup_failures--;
    return 3;
  }
  return 0;
}
// Fixed, distinct readings let a test tell the local value from the remote one in the requests
// that follow.
int32_t sysmon_port_tmp421_read(float* local, float* remote) {
  *local = 31.5f;
  *remote = 25.5f;
  return 0;
}

bool sysmon_port_has_event_connection(void) { return current->event_connection; }
void sysmon_port_button_event(uint32_t pressed) {
  {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(int(pressed));
  }
  cv.notify_all();
}
// Shares one list with the button events, so a test can check their order.
void sysmon_port_overheat_event(void) {
  {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(2);
  }
  cv.notify_all();
}
void host_wait_events(size_t count) {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return events.size() >= count; });
}
void sysmon_port_dtrap(const char* source, const char* text) {
  {
    std::lock_guard<std::mutex> g(mu);
    dtraps.push_back(std::string(source) + ": " + text);
  }
  cv.notify_all();
}
int32_t sysmon_port_travik(uint32_t on) { return on ? 0 : 0; }
// Echoes its argument, so "update now" is expected to answer "updated now".
int32_t sysmon_port_update(const char* text, char* out, uint32_t size) {
  snprintf(out, size, "updated %s", text);
  return 0;
}
