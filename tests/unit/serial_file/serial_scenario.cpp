// The serial files against a host peer on "SerialDev1" (serial_peer.py), run at the
// supervisor's place: each case of the tables below prints "serial file: <case> ok" or a FAIL
// line on the console, and the bytes the cases write go to the peer, which checks them.  The
// peer sends data only when a cue line ("CUE n") asks for it, so a quiet line stays quiet.
#include <stdio.h>
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/time/waiting.h"
#include "probe/supervisor/serial_file.h"

namespace {

int failures;

// Declared ahead of its definition because GCC does not take an attribute after the declarator of
// a definition. The attribute lets the compiler check the arguments against the format.
void say(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
void say(const char* format, ...) {
  char text[256];
  __builtin_va_list args;
  __builtin_va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  __builtin_va_end(args);
  WriteConsoleString(text);
}

void check(bool ok, const char* name, const char* detail) {
  if (ok) {
    say("serial file: %s ok\n", name);
  } else {
    failures++;
    say("FAIL serial file: %s: %s\n", name, detail);
  }
}

// Each byte takes three characters, and a byte is written only if it fits whole along with the
// closing NUL, so a room of 64 holds 21 bytes. A negative n, as a failed read gives, leaves an
// empty text.
void hex(const char* data, int32_t n, char* out, uint32_t room) {
  out[0] = 0;
  for (int32_t i = 0; i < n && uint32_t(3 * i + 3) < room; i++)
    snprintf(out + 3 * i, room - 3 * i, "%02x ", unsigned(uint8_t(data[i])));
}

// Reading the current settings first lets callers change one member and leave the rest of the line
// as it is.
serial_termios settings(int32_t fd) {
  serial_termios t = {};
  tcgetattr(fd, &t);
  return t;
}

bool set(int32_t fd, const serial_termios& t) { return tcsetattr(fd, kSerialSetNow, &t) == 0; }

// Takes away translation in both directions and makes a read wait for at least one byte; speeds,
// control flags and local flags are kept.
void raw(int32_t fd) {
  serial_termios t = settings(fd);
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.vmin = 1;
  t.vtime = 0;
  set(fd, t);
}

// raw() comes first so that the newline ending the cue goes out as a single byte, whatever output
// flags were set before. It also resets the input flags and VMIN, so callers set their own after
// the cue.
void cue(int32_t fd, int n) {
  char line[16];
  int len = snprintf(line, sizeof line, "CUE %d\n", n);
  raw(fd);
  write(fd, line, uint32_t(len));
}

// Reads until want bytes are in (VMIN 1: each read blocks for at least one).
int32_t read_all(int32_t fd, char* out, int32_t want) {
  int32_t got = 0;
  while (got < want) {
    int32_t n = read(fd, out + got, uint32_t(want - got));
    // A read of 0 ends early with the short count, while an error is passed on as a negative
    // result in place of the count.
    if (n <= 0) return n < 0 ? n : got;
    got += n;
  }
  return got;
}

// Has to run before the first cue, while the peer still sends nothing. VTIME counts tenths of a
// second, so 5 waits for half a second. VMIN is left at 0 here; the next raw() sets it back to 1.
void quiet_reads(int32_t fd) {
  struct row {
    const char* name;
    uint8_t vmin, vtime;
  } rows[] = {
      {"VMIN 0 VTIME 0 on a quiet line returns at once with nothing", 0, 0},
      {"VMIN 0 VTIME 5 on a quiet line returns nothing once the time is up", 0, 5},
  };
  for (const row& r : rows) {
    serial_termios t = settings(fd);
    t.vmin = r.vmin;
    t.vtime = r.vtime;
    set(fd, t);
    char buf[16];
    SetErrno(0);
    int32_t n = read(fd, buf, sizeof buf);
    char detail[64];
    snprintf(detail, sizeof detail, "read gave %d (errno %d)", int(n), int(GetErrno()));
    check(n == 0, r.name, detail);
  }
}

// The peer answers every input cue with "a\r\nb\n.": the dot, which no flag changes, ends it,
// so that each case reads the whole answer and leaves nothing for the next.
void input_translation(int32_t fd) {
  // The combined rows fix the order in which the flags act: a LF turned into CR by 0x20 is still
  // dropped by 0x08, which gives "ab.", and a CR is dropped before 0x02 could make a LF of it.
  struct row {
    const char* name;
    uint32_t iflag;
    const char* expect;
  } rows[] = {
      {"no input flags keep CR LF", 0, "a\r\nb\n."},
      {"0x08 reads CR LF as LF", kSerialInDropCr, "a\nb\n."},
      {"0x02 reads CR LF as LF LF", kSerialInCrToLf, "a\n\nb\n."},
      {"0x20 reads LF as CR", kSerialInLfToCr, "a\r\rb\r."},
      {"0x20 with 0x08 drops both", kSerialInLfToCr | kSerialInDropCr, "ab."},
      {"0x08 wins over 0x02", kSerialInDropCr | kSerialInCrToLf, "a\nb\n."},
  };
  int n = 0;
  for (const row& r : rows) {
    cue(fd, n++);
    serial_termios t = settings(fd);
    t.c_iflag = r.iflag;
    set(fd, t);
    char buf[16] = {};
    // Counted after translation: a row that drops CR expects fewer bytes than the peer sends. If
    // still fewer arrived, read_all would block, since the peer sends nothing more until the next
    // cue.
    int32_t want = int32_t(strlen(r.expect));
    int32_t got = read_all(fd, buf, want);
    char seen[64], detail[96];
    hex(buf, got, seen, sizeof seen);
    snprintf(detail, sizeof detail, "read %d bytes: %s", int(got), seen);
    check(got == want && memcmp(buf, r.expect, size_t(want)) == 0, r.name, detail);
  }
}

// The peer checks the bytes: each row's data, then "|" from the next row.
void output_translation(int32_t fd) {
  struct row {
    const char* name;
    uint32_t oflag;
    const char* data;
    uint32_t writes;
  } rows[] = {
      {"0x04 sends letter LF letter as three writes", kSerialOutLfToCrLf, "a\nb", 3},
      {"0x04 sends data holding CR LF in one piece", kSerialOutLfToCrLf, "a\r\nb", 1},
      {"0x04 gives a leading LF its CR", kSerialOutLfToCrLf, "\nc", 2},
      {"0x04 gives each of two LFs its CR", kSerialOutLfToCrLf, "d\n\n", 5},
      {"without 0x04 the data go as they stand", 0, "e\nf", 1},
      {"0x01 alone is only stored", kSerialOutPost, "g\nh", 1},
  };
  raw(fd);
  for (const row& r : rows) {
    serial_termios t = settings(fd);
    t.c_oflag = r.oflag;
    set(fd, t);
    uint32_t before = serial_file_write_requests(fd);
    uint32_t len = uint32_t(strlen(r.data));
    int32_t n = write(fd, r.data, len);
    // Read before the "|" goes out, since that write would be counted too.
    uint32_t writes = serial_file_write_requests(fd) - before;
    raw(fd);
    write(fd, "|", 1);
    char detail[96];
    snprintf(detail, sizeof detail, "write gave %d of %u in %u requests", int(n), unsigned(len),
             unsigned(writes));
    // The result counts the caller's bytes, not the CRs added on the way: a, LF, b must give 3
    // although four bytes go out on the line.
    check(n == int32_t(len) && writes == r.writes, r.name, detail);
  }
  write(fd, "\n", 1);
}

void terminal_settings(int32_t fd) {
  raw(fd);
  serial_termios t = settings(fd);
  char detail[128];
  snprintf(detail, sizeof detail, "cflag %#x speeds %u %u vmin %u vtime %u lflag %u",
           unsigned(t.c_cflag), unsigned(t.c_ispeed), unsigned(t.c_ospeed), t.vmin, t.vtime,
           unsigned(t.c_lflag));
  check(t.c_cflag == 0x33 && t.c_ispeed == 115200 && t.c_ospeed == 115200 && t.vmin == 1 &&
            t.vtime == 0 && t.c_lflag == 0,
        "the monitor line starts 8N1 at 115200", detail);

  // Each row starts from what the row before left on the line, so the order counts: 57600 from the
  // third row stays to the end, and a row that leaves the settings alone, whether taken or
  // refused, must read back those same values. Nothing is written to the peer meanwhile, as it
  // listens at 115200.
  struct row {
    const char* name;
    void (*change)(serial_termios* t);
    int32_t result, error;  // tcsetattr's result and errno
    uint32_t cflag, speed;  // what tcgetattr reads back then
    uint8_t vtime;
  } rows[] = {
      {"9600 on both speeds", [](serial_termios* s) { s->c_ispeed = s->c_ospeed = 9600; }, 0,
       0, 0x33, 9600, 0},
      {"115200 on a line at 9600", [](serial_termios* s) { s->c_ispeed = s->c_ospeed = 115200; },
       0, 0, 0x33, 115200, 0},
      {"an input speed with output speed 0",
       [](serial_termios* s) { s->c_ispeed = 57600; s->c_ospeed = 0; }, 0, 0, 0x33, 57600, 0},
      {"a speed above 230400 leaves the line",
       [](serial_termios* s) { s->c_ispeed = s->c_ospeed = 460800; }, 0, 0, 0x33, 57600, 0},
      {"differing speeds change nothing",
       [](serial_termios* s) { s->c_ispeed = 9600; s->c_ospeed = 19200; }, 0, 0, 0x33, 57600, 0},
      {"seven data bits", [](serial_termios* s) { s->c_cflag = 0x23; }, 0, 0, 0x23, 57600, 0},
      {"two stop bits", [](serial_termios* s) { s->c_cflag = 0x133; }, 0, 0, 0x133, 57600, 0},
      {"odd parity", [](serial_termios* s) { s->c_cflag = 0x3033; }, 0, 0, 0x3033, 57600, 0},
      {"even parity", [](serial_termios* s) { s->c_cflag = 0x1033; }, 0, 0, 0x1033, 57600, 0},
      {"no parity, 8N1 again", [](serial_termios* s) { s->c_cflag = 0x33; }, 0, 0, 0x33, 57600,
       0},
      {"VTIME 25 is 2.5 s", [](serial_termios* s) { s->vtime = 25; }, 0, 0, 0x33, 57600, 25},
      {"unchanged settings are taken", [](serial_termios*) {}, 0, 0, 0x33, 57600, 25},
      {"an unsupported input bit alone is refused",
       [](serial_termios* s) { s->c_iflag = 0x100; }, -1, 22, 0x33, 57600, 25},
      {"local flags are refused", [](serial_termios* s) { s->c_lflag = 1; }, -1, 22, 0x33, 57600,
       25},
      {"control bits 0-1 must be set", [](serial_termios* s) { s->c_cflag = 0x30; }, -1, 22, 0x33,
       57600, 25},
  };
  for (const row& r : rows) {
    serial_termios s = settings(fd);
    r.change(&s);
    SetErrno(0);
    int32_t result = tcsetattr(fd, kSerialSetNow, &s);
    int32_t error = GetErrno();
    serial_termios back = settings(fd);
    snprintf(detail, sizeof detail, "result %d errno %d, then cflag %#x speed %u vtime %u",
             int(result), int(error), unsigned(back.c_cflag), unsigned(back.c_ispeed),
             back.vtime);
    // errno is compared only for rows that expect a failure; the settings read back are compared
    // for all of them, so a refused change must have had no effect.
    check(result == r.result && (r.result == 0 || error == r.error) && back.c_cflag == r.cflag &&
              back.c_ispeed == r.speed && back.c_ospeed == r.speed && back.vtime == r.vtime,
          r.name, detail);
  }
  serial_termios s = settings(fd);
  SetErrno(0);
  // The settings are valid and unchanged here, so only the second argument, 3, can be the reason
  // for the refusal.
  int32_t result = tcsetattr(fd, 3, &s);
  snprintf(detail, sizeof detail, "result %d errno %d", int(result), int(GetErrno()));
  check(result == -1 && GetErrno() == 22, "a when above 2 is refused", detail);
  // Back to the line the peer reads.
  s.c_ispeed = s.c_ospeed = 115200;
  s.vtime = 0;
  set(fd, s);
}

// Takes a pointer because the caller's descriptor is closed here and replaced by that of the
// reopened file, which main goes on using.
void duplicates(int32_t* fd) {
  int32_t copy = dup(*fd);
  char detail[96];
  int32_t first = close(*fd);
  int32_t n = write(copy, "DUP\n", 4);
  snprintf(detail, sizeof detail, "dup %d, close %d, write %d", int(copy), int(first), int(n));
  check(copy >= 0 && first == 0 && n == 4, "closing the first of two dups only drops the count",
        detail);
  int32_t last = close(copy);
  SetErrno(0);
  int32_t again = write(copy, "X", 1);
  // Saved at once, because the reopening below may change errno before it is reported.
  int32_t error = GetErrno();
  *fd = serial_open("SerialDev1");
  serial_termios t = settings(*fd);
  snprintf(detail, sizeof detail, "close %d, write after %d (errno %d), reopened %d vmin %u",
           int(last), int(again), int(error), int(*fd), t.vmin);
  check(last == 0 && again == -1 && error == 9 && *fd >= 0 && t.vmin == 1,
        "closing the last dup closes the file; it opens afresh", detail);
  write(*fd, "REOPEN\n", 7);
}

}  // namespace

int main() {
  SetErrno(0);
  int32_t missing = serial_open("NoSuchSerialDev");
  char detail[64];
  snprintf(detail, sizeof detail, "gave %d errno %d", int(missing), int(GetErrno()));
  check(missing == -1 && GetErrno() == 2, "an unknown name gives errno 2", detail);
  int32_t fd = serial_open("SerialDev1");
  if (fd < 0) {
    say("FAIL serial file: open SerialDev1: errno %d\n", int(GetErrno()));
    return 1;
  }
  write(fd, "HELLO\n", 6);
  quiet_reads(fd);
  input_translation(fd);
  output_translation(fd);
  terminal_settings(fd);
  duplicates(&fd);
  raw(fd);
  write(fd, "END\n", 4);
  say("serial file: %s\n", failures ? "FAILED" : "all cases passed");
  // main does not return after a run: it stands in the supervisor's place, so it sleeps on in
  // steps of a minute.
  for (;;) SleepSeconds(60);
}
