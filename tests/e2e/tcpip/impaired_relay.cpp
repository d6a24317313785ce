// An impaired wire between two taps: copies frames both ways and, at rates set on the command
// line and from a seed, drops, duplicates, reorders (holds a frame back behind the next one of
// its direction) and delays them, as a lossy lab network would; this kernel has no netem.
// ARP goes through untouched, so that the ends find each other whatever the rates.  Every
// decision comes from one generator per direction seeded from --seed, so a run can be repeated;
// with --log each action is written as "<direction> <frame> <action>", and the counts per
// direction go to standard error at the end.  With --control the rates can change while the
// relay runs (taps moved to other namespaces after the relay attached cannot be attached
// again): each line "set LOSS DUPLICATE REORDER DELAY_MS SEED" on standard input takes effect
// for the frames after it, reseeds both generators and is answered "set" with the counts so far.
// With --drop-reopen N the first N window updates that reopen a closed TCP window (a bare ACK
// with the same acknowledgement as the last segment of its connection, which offered a window
// of 0) are dropped, as a lossy wire may lose them: the sender must find the window open with
// its own probes.  "zero window" and "dropped window update" lines on standard output say when
// that happens.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/tcpip/tap_driver.h"

namespace {
volatile sig_atomic_t g_stop;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tcpip_impaired_relay --a TAP --b TAP [--loss PCT] [--duplicate PCT]\n"
               "                            [--reorder PCT] [--delay-ms MS] [--seed N] [--log FILE]\n"
               "                            [--control 1] [--drop-reopen N]\n"
               "Copies every frame between the two taps (made beforehand) until SIGINT or SIGTERM,\n"
               "dropping, duplicating and reordering non-ARP frames at the given percentages (each\n"
               "direction on its own, both at the same rates) and delaying every frame by MS.\n"
               "Prints 'ready' once both taps are attached; the counts go to standard error.\n"
               "--control 1: lines 'set LOSS DUPLICATE REORDER DELAY_MS SEED' on standard input\n"
               "change the rates while it runs; each is answered 'set' and the counts so far.\n"
               "--drop-reopen N: drop the first N bare ACKs that reopen a TCP window closed to 0.\n");
}

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// xorshift64*: small, and the same stream for the same seed on every host.
struct Random {
  uint64_t state;
  double next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<double>((state * 2685821657736338717ull) >> 11) / 9007199254740992.0;
  }
};

struct Frame {
  uint64_t due;
  std::vector<uint8_t> bytes;
};

struct Direction {
  const char* name = nullptr;
  int in = -1, out = -1;
  Random random{1};
  std::deque<Frame> delayed;  // in order of due time (one delay for all)
  bool holding = false;       // a frame held back until the next one has gone
  Frame held;
  uint64_t frames = 0, dropped = 0, duplicated = 0, reordered = 0, written = 0;
};

double g_loss, g_duplicate, g_reorder;
uint64_t g_drop_reopen;  // window updates still to drop
struct FlowState {
  uint16_t window;
  uint32_t ack;
};
std::map<std::string, FlowState> g_flows;  // by addresses and ports, one direction each
uint64_t g_delay_us;
FILE* g_log;
bool g_control;

void log_action(const Direction& d, const char* action) {
  if (g_log) std::fprintf(g_log, "%s %llu %s\n", d.name, static_cast<unsigned long long>(d.frames), action);
}

void emit(Direction& d, const std::vector<uint8_t>& bytes) {
  if (write(d.out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) ++d.written;
}

// A frame whose delay is over goes out, and a held one after it.
void release(Direction& d, Frame& f) {
  emit(d, f.bytes);
  if (d.holding) {
    emit(d, d.held.bytes);
    d.holding = false;
  }
}

// Whether the frame is a window update reopening a closed window that is to be dropped; keeps
// each TCP connection's last window and acknowledgement.
bool drop_reopen(const uint8_t* bytes, size_t n) {
  if (n < 14 + 20 || bytes[12] != 0x08 || bytes[13] != 0x00) return false;
  const uint8_t* ip = bytes + 14;
  size_t ihl = (ip[0] & 0x0F) * 4u, total = static_cast<size_t>(ip[2] << 8 | ip[3]);
  if (ip[9] != 6 || ihl < 20 || total > n - 14 || total < ihl + 20) return false;
  const uint8_t* t = ip + ihl;
  size_t thl = (t[12] >> 4) * 4u;
  if (thl < 20 || ihl + thl > total) return false;
  std::string key(reinterpret_cast<const char*>(ip + 12), 8);
  key.append(reinterpret_cast<const char*>(t), 4);
  uint32_t ack = static_cast<uint32_t>(t[8]) << 24 | t[9] << 16 | t[10] << 8 | t[11];
  uint16_t window = static_cast<uint16_t>(t[14] << 8 | t[15]);
  bool bare = total == ihl + thl && (t[13] & 0x17) == 0x10;
  auto it = g_flows.find(key);
  if (bare && it != g_flows.end() && it->second.window == 0 && window != 0 && it->second.ack == ack &&
      g_drop_reopen) {
    --g_drop_reopen;
    std::printf("dropped window update\n");
    std::fflush(stdout);
    return true;
  }
  if (window == 0 && (it == g_flows.end() || it->second.window != 0)) {
    std::printf("zero window\n");
    std::fflush(stdout);
  }
  g_flows[key] = {window, ack};
  return false;
}

void take(Direction& d, const uint8_t* bytes, size_t n) {
  ++d.frames;
  Frame f{now_us() + g_delay_us, std::vector<uint8_t>(bytes, bytes + n)};
  bool arp = n >= 14 && bytes[12] == 0x08 && bytes[13] == 0x06;
  if (g_drop_reopen && drop_reopen(bytes, n)) {
    ++d.dropped;
    log_action(d, "drop window update");
    return;
  }
  if (!arp) {
    if (d.random.next() * 100.0 < g_loss) {
      ++d.dropped;
      log_action(d, "drop");
      return;
    }
    if (d.random.next() * 100.0 < g_duplicate) {
      ++d.duplicated;
      log_action(d, "duplicate");
      d.delayed.push_back(f);
    }
    if (!d.holding && d.random.next() * 100.0 < g_reorder) {
      ++d.reordered;
      log_action(d, "reorder");
      d.held = f;
      d.holding = true;
      return;
    }
  }
  d.delayed.push_back(std::move(f));
}

// Frames due by `now` go out; a frame held back with nothing after it goes once its own delay
// and one more are over, so that the last frame of a burst is late, not lost.
void flush(Direction& d, uint64_t now) {
  while (!d.delayed.empty() && d.delayed.front().due <= now) {
    release(d, d.delayed.front());
    d.delayed.pop_front();
  }
  if (d.holding && d.delayed.empty() && d.held.due + g_delay_us + 2000 <= now) {
    emit(d, d.held.bytes);
    d.holding = false;
  }
}

bool parse(int argc, char** argv, std::string* a, std::string* b, uint64_t* seed, std::string* log) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    char* end = nullptr;
    double x = std::strtod(v.c_str(), &end);
    bool number = end && *end == 0 && x >= 0;
    if (k == "--a") *a = v;
    else if (k == "--b") *b = v;
    else if (k == "--log") *log = v;
    else if (k == "--loss" && number && x <= 100) g_loss = x;
    else if (k == "--duplicate" && number && x <= 100) g_duplicate = x;
    else if (k == "--reorder" && number && x <= 100) g_reorder = x;
    else if (k == "--delay-ms" && number && x <= 10000) g_delay_us = static_cast<uint64_t>(x * 1000);
    else if (k == "--seed" && number) *seed = static_cast<uint64_t>(x);
    else if (k == "--control" && number) g_control = x != 0;
    else if (k == "--drop-reopen" && number) g_drop_reopen = static_cast<uint64_t>(x);
    else return false;
  }
  return !a->empty() && !b->empty();
}
}  // namespace

// One line of standard input: new rates and a new seed for both directions.
void control(Direction* dirs) {
  static std::string pending;
  char buffer[256];
  ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    g_control = false;  // the controller went away: the rates stay
    return;
  }
  pending.append(buffer, static_cast<size_t>(got));
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    double loss, duplicate, reorder, delay;
    unsigned long long seed;
    if (std::sscanf(line.c_str(), "set %lf %lf %lf %lf %llu", &loss, &duplicate, &reorder, &delay, &seed) == 5 &&
        loss >= 0 && loss <= 100 && duplicate >= 0 && duplicate <= 100 && reorder >= 0 && reorder <= 100 &&
        delay >= 0 && delay <= 10000) {
      g_loss = loss;
      g_duplicate = duplicate;
      g_reorder = reorder;
      g_delay_us = static_cast<uint64_t>(delay * 1000);
      for (int i = 0; i < 2; ++i) dirs[i].random.state = seed * 2 + static_cast<uint64_t>(i) + 0x9E3779B97F4A7C15ull;
      std::printf("set");
      for (int i = 0; i < 2; ++i) {
        std::printf(" %s frames %llu dropped %llu", dirs[i].name, static_cast<unsigned long long>(dirs[i].frames),
                    static_cast<unsigned long long>(dirs[i].dropped));
      }
      std::printf("\n");
    } else {
      std::printf("bad control line: %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  std::string a, b, log;
  uint64_t seed = 1;
  if (!parse(argc, argv, &a, &b, &seed, &log)) {
    usage(stderr);
    return 2;
  }
  if (!log.empty() && !(g_log = std::fopen(log.c_str(), "w"))) {
    std::perror("tcpip_impaired_relay: cannot write the log");
    return 1;
  }
  int fa = tapOpen(a.c_str()), fb = tapOpen(b.c_str());
  if (fa < 0 || fb < 0) {
    std::perror("tcpip_impaired_relay: cannot attach to the taps");
    return 1;
  }
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  Direction dirs[2];
  const char* names[2] = {"a>b", "b>a"};
  for (int i = 0; i < 2; ++i) {
    dirs[i].name = names[i];
    dirs[i].in = i == 0 ? fa : fb;
    dirs[i].out = i == 0 ? fb : fa;
    dirs[i].random.state = seed * 2 + static_cast<uint64_t>(i) + 0x9E3779B97F4A7C15ull;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  static uint8_t frame[65536];
  while (!g_stop) {
    uint64_t now = now_us();
    int wait = 10;
    for (auto& d : dirs) {
      if (!d.delayed.empty()) {
        uint64_t due = d.delayed.front().due;
        int ms = due <= now ? 0 : static_cast<int>((due - now + 999) / 1000);
        if (ms < wait) wait = ms;
      } else if (d.holding) {
        wait = wait < 2 ? wait : 2;
      }
    }
    pollfd fds[3] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, g_control ? 3 : 2, wait);
    if (n > 0 && g_control && (fds[2].revents & (POLLIN | POLLHUP))) control(dirs);
    for (int side = 0; n > 0 && side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      ssize_t got;
      while ((got = read(dirs[side].in, frame, sizeof frame)) >= 0) {
        if (got > 1514) continue;
        take(dirs[side], frame, static_cast<size_t>(got));
      }
    }
    now = now_us();
    for (auto& d : dirs) flush(d, now);
  }
  for (auto& d : dirs) {
    std::fprintf(stderr, "tcpip_impaired_relay %s: frames %llu dropped %llu duplicated %llu reordered %llu written %llu\n",
                 d.name, static_cast<unsigned long long>(d.frames), static_cast<unsigned long long>(d.dropped),
                 static_cast<unsigned long long>(d.duplicated), static_cast<unsigned long long>(d.reordered),
                 static_cast<unsigned long long>(d.written));
  }
  if (g_log) std::fclose(g_log);
  return 0;
}
