// The monitor's port over pipes to a controller thread, with the OS pieces from the standard
// library.  Bounded waits end only when the controller has declared a request unanswered, so a
// slow host never turns an answer into a time-out.
#include "tests/unit/sysmon/host_port.h"
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include "probe/supervisor/sysmon.h"
#include "probe/supervisor/sysmon_port.h"

namespace {

std::mutex mu;  // guards everything below
std::condition_variable cv;
host_monitor* current;
int to_ctl[2] = {-1, -1}, from_ctl[2] = {-1, -1};
FILE* engine_in;
std::vector<std::string> requests, prints, dtraps;
std::vector<int> events;
int silences;
bool stopping;
std::deque<sysmon_request> queue;
std::thread reader, poller, controller;
std::mutex send_lock;

struct semaphore {
  int count = 0;
};

void controller_loop(int fd) {
  FILE* in = fdopen(fd, "r");
  char line[1024];
  while (fgets(line, sizeof line, in)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    {
      std::lock_guard<std::mutex> g(mu);
      requests.push_back(text);
    }
    cv.notify_all();
    if (current->handler) current->handler(text);
  }
  fclose(in);
}

}  // namespace

void host_start(host_monitor* monitor, bool poll_task) {
  current = monitor;
  requests.clear();
  prints.clear();
  dtraps.clear();
  events.clear();
  queue.clear();
  silences = 0;
  stopping = false;
  if (pipe(to_ctl) != 0 || pipe(from_ctl) != 0) abort();
  engine_in = fdopen(from_ctl[0], "r");
  sysmon_engine_init();
  controller = std::thread(controller_loop, to_ctl[0]);
  reader = std::thread(sysmon_reader_run);
  if (poll_task) poller = std::thread(sysmon_poll_run);
}

void host_stop() {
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
  close(to_ctl[1]);
  controller.join();
  fclose(engine_in);
}

void host_reply(const std::string& text) {
  // Once the test stops, the line is gone and late replies are dropped.
  if (from_ctl[1] >= 0 && write(from_ctl[1], text.data(), text.size()) != ssize_t(text.size()))
    abort();
}

void host_silence() {
  {
    std::lock_guard<std::mutex> g(mu);
    ++silences;
  }
  cv.notify_all();
}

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
std::vector<int> host_events() {
  std::lock_guard<std::mutex> g(mu);
  return events;
}

void host_wait_requests(const std::function<bool(const std::vector<std::string>&)>& pred) {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return pred(requests); });
}

void host_wait_prints(const std::function<bool(const std::vector<std::string>&)>& pred) {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return pred(prints); });
}

int32_t sysmon_port_write(const char* line, uint32_t len) {
  return write(to_ctl[1], line, len) == ssize_t(len) ? 0 : 1;
}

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
int32_t sysmon_port_sem_wait(void* sem) {
  auto* s = static_cast<semaphore*>(sem);
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return s->count > 0 || stopping; });
  if (s->count == 0) return 209;
  s->count--;
  return 0;
}
int32_t sysmon_port_sem_wait_ms(void* sem, uint32_t) {
  auto* s = static_cast<semaphore*>(sem);
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return s->count > 0 || silences > 0 || stopping; });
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
    if (queue.size() >= 16) return 1;
    queue.push_back(*request);
  }
  cv.notify_all();
  return 0;
}
int32_t sysmon_port_queue_receive(sysmon_request* request, bool wait) {
  std::unique_lock<std::mutex> g(mu);
  if (wait) cv.wait(g, [&] { return !queue.empty() || stopping; });
  if (queue.empty()) return 1;
  *request = queue.front();
  queue.pop_front();
  return 0;
}

void sysmon_port_sleep_ms(uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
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

bool sysmon_port_option(const char* name) {
  auto it = current->options.find(name);
  if (it != current->options.end()) return it->second;
  return strcmp(name, "sysmon.voltage_check") == 0;
}
int32_t sysmon_port_fan_mode(void) { return current->fan_mode; }
const char* sysmon_port_board_revision(void) { return current->revision.c_str(); }
bool sysmon_port_has_pod_identity(void) { return current->pod; }
int32_t sysmon_port_tmp421_setup(void) {
  current->tmp421_setups++;
  if (current->tmp421_setup_failures > 0) {
    current->tmp421_setup_failures--;
    return 3;
  }
  return 0;
}
int32_t sysmon_port_tmp421_read(float* local, float* remote) {
  *local = 31.5f;
  *remote = 25.5f;
  return 0;
}

bool sysmon_port_has_event_connection(void) { return current->event_connection; }
void sysmon_port_button_event(uint32_t pressed) {
  std::lock_guard<std::mutex> g(mu);
  events.push_back(int(pressed));
}
void sysmon_port_overheat_event(void) {
  std::lock_guard<std::mutex> g(mu);
  events.push_back(2);
}
void sysmon_port_dtrap(const char* source, const char* text) {
  {
    std::lock_guard<std::mutex> g(mu);
    dtraps.push_back(std::string(source) + ": " + text);
  }
  cv.notify_all();
}
int32_t sysmon_port_travik(uint32_t on) { return on ? 0 : 0; }
int32_t sysmon_port_update(const char* text, char* out, uint32_t size) {
  snprintf(out, size, "updated %s", text);
  return 0;
}
