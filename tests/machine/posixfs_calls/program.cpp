// The scenario's program: it reads the differential script from the host's files, runs it once
// with no file system (every path goes to the host) and once on the fixture file system, and
// prints one line per call on the kernel console for the test's runner to compare with Linux.
// assert stays in this program whatever the builds NDEBUG.
#undef NDEBUG
#include <assert.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "libc/c_library.h"
#include "oslib/memory/heap.h"
#include "oslib/posix/heap_break.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/exit_handlers.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_system_switch.h"
#include "oslib/posix/path_calls.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/posixfs_calls/program_layout.h"
#include "tests/machine/posixfs_common/fixture_fs.h"
#include "tests/machine/posixfs_common/script_runner.h"

namespace {

// The results lie at a fixed address that the kernel side reads too, so what is written here
// outlasts the program's own end, even one by a failed assertion.
ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Print(const char* text) { fputs(text, stdout); }

// Every failure is counted but only the first one's text is kept, since later ones often follow
// from it. Failures must be 0 at the start for that, and at most 63 characters are copied, so the
// last byte of FirstFailure is not written here.
void Fail(const char* what) {
  if (R.Failures++ == 0) strncpy(R.FirstFailure, what, sizeof R.FirstFailure - 1);
}

char script[kPosixScriptBytes];

bool ReadScript() {
  int32_t d = open("script.txt", int32_t(kOpenReadOnly), 0);
  if (d < 0) return false;
  // A read may give less than was asked for, so the pieces are gathered until one gives nothing or
  // fails. Each request leaves one byte over for the terminator; a script longer than the buffer
  // is cut to what fits.
  uint32_t have = 0;
  for (;;) {
    int32_t got = read(d, script + have, kPosixScriptBytes - 1 - have);
    if (got <= 0) break;
    have += uint32_t(got);
  }
  script[have] = 0;
  close(d);
  return have > 0;
}

// The null ends the list. Both modes install this same table, each in its own AddressSpace.
FileSystemEntry* file_systems[2] = {&FixtureFileSystem, nullptr};

void Expect(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The C library's streams on the fixture file system, its conversions, heap and environment.
void CLibraryChecks() {
  FILE* f = fopen("/lib.txt", "w+");
  Expect(f != nullptr, "fopen w+");
  // The stream checks need f, so a failed fopen also skips everything after them in this function.
  if (!f) return;
  // "42 text beef" and its newline are 13 characters; the 12 of the second line bring ftell to 25
  // below.
  Expect(fprintf(f, "%d %s %x\n", 42, "text", 0xbeef) == 13, "fprintf's count");
  Expect(fputs("second line\n", f) == 0, "fputs");
  Expect(ftell(f) == 25, "ftell after buffered writes");
  rewind(f);
  char line[64] = {};
  Expect(fgets(line, sizeof line, f) && strcmp(line, "42 text beef\n") == 0, "fgets of the first line");
  int number = 0;
  unsigned hex = 0;
  char word[16] = {};
  Expect(sscanf(line, "%d %15s %x", &number, word, &hex) == 3 && number == 42 &&
             strcmp(word, "text") == 0 && hex == 0xbeef,
         "sscanf");
  char rest[32] = {};
  // Asking for 32 bytes when 12 are left makes the read run into the end, which is what sets feof.
  Expect(fread(rest, 1, sizeof rest, f) == 12 && memcmp(rest, "second line\n", 12) == 0 && feof(f),
         "fread to the end");
  // Offset 3 is the 't' of "42 text", and reading it moves the position to 4.
  Expect(fseek(f, 3, SEEK_SET) == 0 && fgetc(f) == 't' && ftell(f) == 4, "fseek, fgetc, ftell");
  Expect(fclose(f) == 0, "fclose");
  Expect(fclose(f) == EOF && GetErrno() == kEBADF, "a second fclose");
  f = fopen("/lib.txt", "a");
  Expect(f && fputs("end", f) == 0 && fflush(f) == 0 && fclose(f) == 0, "append");
  f = fopen("/lib.txt", "r");
  char all[64] = {};
  // The 25 bytes from before and the 3 appended make 28, so "end" has to begin at index 25.
  Expect(f && fread(all, 1, sizeof all, f) == 28 && memcmp(all + 25, "end", 3) == 0, "appended at the end");
  if (f) fclose(f);
  SetErrno(0);
  Expect(fopen("/lib.txt", "wx") == nullptr && GetErrno() == kEEXIST, "fopen wx of an existing file");
  Expect(fopen("/missing", "r") == nullptr && GetErrno() == kENOENT, "fopen of a missing file: 2");
  Expect(fopen("/lib.txt", "q") == nullptr && GetErrno() == kEINVAL, "a bad mode");
  FILE* many[20] = {};
  uint32_t opened = 0;
  while (opened < 20 && (many[opened] = fopen("/lib.txt", "r")) != nullptr) opened++;
  Expect(opened == 15 && GetErrno() == kEMFILE, "15 streams beside the five first ones");
  // Only the streams that did open are closed; the entry where the loop stopped holds null.
  for (uint32_t i = 0; i < opened; i++) fclose(many[i]);
  Expect(unlink("/lib.txt") == 0, "the C library's file goes again");
  char* end = nullptr;
  // Base 0 takes the base from the prefix, so 0x1f is 16 + 15 = 31; in base 8, 777 is 448 + 56 + 7
  // = 511.
  Expect(strtoul("0x1f", &end, 0) == 31 && *end == 0 && strtoul("777", nullptr, 8) == 511,
         "strtoul");
  // The heap starts empty and grows through sbrk in 64 KB steps.
  void* first_break = sbrk(0);
  // Ten blocks of 20000 bytes are 200000 in all, just over three steps of 65536 (196608), so the
  // break must have moved at least that far.
  void* blocks[10];
  bool all_there = true;
  for (auto& b : blocks) {
    b = malloc(20000);
    if (!b) all_there = false;
    else memset(b, 0x5a, 20000);
  }
  Expect(all_there && uintptr_t(sbrk(0)) - uintptr_t(first_break) >= 3 * 65536,
         "malloc grows the heap through sbrk");
  for (auto& b : blocks) free(b);
  // The break range is 24 pages of 0x4000, or 393216 bytes, so a block of 1048576 cannot fit even
  // with everything freed.
  Expect(malloc(1u << 20) == nullptr, "a heap that cannot grow refuses a block");
  // Static, because environ still points at these strings after this function returns.
  static char home[] = "HOME=/", term[] = "TERM=probe";
  static char* environment[] = {home, term, nullptr};
  environ = environment;
  const char* t = getenv("TERM");
  // "TER" is only the beginning of a name that is there, so getenv must compare whole names to
  // refuse it.
  Expect(t && strcmp(t, "probe") == 0 && getenv("TER") == nullptr && getenv("X") == nullptr,
         "getenv");
  Expect(time(nullptr) != time_t(-1), "time");
  fprintf(stderr, "a line on stderr\n");
}

// The switch's prefix rule, the "/dev" paths, the table's growth and fcntl's search, in this
// image's own copy of the layer.
void LayerTables() {
  Expect(AddFileSystemPrefix("fixture", "//fx") == FixtureFileSystem.Ops &&
             AddFileSystemPrefix("fixture", "//fx/sub") == FixtureFileSystem.Ops,
         "AddFileSystemPrefix");
  // A prefix matches only when the path ends there or goes on with a slash of either kind: "//fxa"
  // shares the letters of "//fx" but is another name.
  const struct { const char* path; bool matches; } prefixes[] = {
      {"//fx", true}, {"//fx/a", true}, {"//fx\\a", true}, {"//fxa", false}, {"//f", false},
  };
  for (const auto& row : prefixes)
    Expect((FindFileSystemForPath(row.path) == &FixtureFileSystem) == row.matches, row.path);
  // A value that none of these calls would set by itself, so that the "/dev/tty" check can tell an
  // untouched errno from a cleared one.
  SetErrno(33);
  int32_t null_device = open("/dev/null", 0, 0);
  Expect(null_device >= 0 && GetDescriptorFile(null_device) == &NullConsoleFileOps, "/dev/null");
  Expect(open("/dev/tty", 0, 0) == -1 && GetErrno() == 33, "/dev/tty leaves errno");
  Expect(open("/dev/unavail", 0, 0) == -1 && GetErrno() == kENXIO, "/dev/unavail gives 6");
  close(null_device);
  // Every descriptor up to 256: the 33rd of the table grows it, the 257th fails.
  int32_t taken[256];
  uint32_t count = 0;
  int32_t d;
  while (count < 256 && (d = AllocateDescriptor()) >= 0) taken[count++] = d;
  // Descriptors 0 to 4 are in use from the start, which leaves 251 to take. The check counts on
  // nothing else being open, hence the close of null_device before it.
  Expect(Descriptors.Capacity == 256 && count == 256 - 5 && AllocateDescriptor() == -1,
         "the table grows by 32 to 256");
  for (uint32_t i = 0; i < count; i++) FreeDescriptor(taken[i]);
  // With 250 to 255 all taken, a search from 250 finds nothing, although lower descriptors are
  // free.
  for (int32_t n = 250; n < 256; n++) dup2(4, n);
  SetErrno(0);
  Expect(fcntl(4, kFcntlDuplicate, 250) == -1 && GetErrno() == kEMFILE, "fcntl (d, 0, 250)");
  for (int32_t n = 250; n < 256; n++) close(n);
  Expect(fcntl(4, kFcntlDuplicate, -1) == -1 && GetErrno() == kEINVAL, "fcntl (d, 0, -1)");
}

void FirstHandler() { printf("exit handler registered first\n"); }
void SecondHandler() {
  printf("exit handler registered second\n");
  // Without a newline this text can stay in the stream's buffer, so it tests that output made
  // inside a handler is still flushed.
  printf("and its own unflushed line");
}
// Registered by address, so they are static and still there when exit runs them.
ExitHandler handlers[2] = {{FirstHandler, nullptr}, {SecondHandler, nullptr}};


void MarkHandler() { R.HandlerRan = 1; }
ExitHandler never_run = {MarkHandler, nullptr};

// The second AddressSpace: its own descriptors, current directory and heap, then the abnormal
// end of a failed assertion (no exit handler runs).
[[noreturn]] void AssertionRun() {
  InitializeFixtureFileSystem();
  InstallFileSystems(file_systems);
  // A failed open would show here as 0xFFFFFFFF.
  R.OwnDescriptor = uint32_t(open("/second.txt", int32_t(kOpenWriteOnly | kOpenCreate), 0644));
  if (chdir("/") != 0) Fail("chdir in the second space");
  RegisterExitHandler(&never_run);
  printf("second space: descriptor %u\n", R.OwnDescriptor);
  // Set before the assertion, as nothing after it is reached.
  R.Done = 1;
  assert(1 + 1 == 3);
  // Keeps the promise of [[noreturn]] should the assertion ever come back.
  for (;;) {
  }
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  // The heap's range must be known before the C library starts, since malloc grows through sbrk.
  SetBreakRange(kHeapVa, kHeapVa + kHeapPages * 0x4000);
  if (InitializeCLibrary() != 0) Fail("the C library's start-up");
  if (R.Mode == 1) AssertionRun();
  // The script must be read before InstallFileSystems: after it, the relative path would be looked
  // up in the fixture file system.
  if (!ReadScript()) Fail("the script from the host's files");
  Print("=== host\n");
  R.ScriptLines[0] = RunPosixScript(script, Print, Fail);
  InitializeFixtureFileSystem();
  InstallFileSystems(file_systems);
  Print("=== fixture\n");
  // The same buffer serves both runs, because the runner cuts up a copy of each line and leaves
  // the script whole.
  R.ScriptLines[1] = RunPosixScript(script, Print, Fail);
  Print("=== end\n");
  CLibraryChecks();
  LayerTables();
  // Says that the checks are through, not that the exit went well; the handlers and the last flush
  // come after it and show only on the console.
  R.Done = 1;
  for (auto& h : handlers) RegisterExitHandler(&h);
  printf("an unflushed last line");
  exit(0);
}
