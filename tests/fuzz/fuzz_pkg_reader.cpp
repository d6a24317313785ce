// Fuzz target: the firmware package reader on arbitrary bytes.
//
// Besides memory safety it checks what the installer relies on: every byte handed to a sink lies
// inside the package, a package that verifies is installed by the walk without a bad file, and
// the walk frees everything it allocates; and what the checker relies on: a walk that fails
// says where, and every place it reports lies inside the package.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "probe/lib/mem_stream.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pkg_reader.h"

namespace {

const uint8_t* input_begin;
const uint8_t* input_end;
int sink_token;
bool refuse_files;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_pkg_reader: %s\n", what);
    abort();
  }
}

// The texts are formatted as the installer's output buffer would format them.
void text(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
}
void* open_ini() { return &sink_token; }
void* open_file(const char* name, uint32_t length) {
  check(pkg_name_is_safe(name), "an unsafe name reached the installer");
  check(length <= static_cast<size_t>(input_end - input_begin), "a file longer than the package");
  return refuse_files ? nullptr : &sink_token;
}
int32_t close_file(void* sink) {
  check(sink == &sink_token, "close of an unknown sink");
  return 0;
}
int32_t write(void* sink, const void* bytes, uint32_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  check(sink == &sink_token, "write to an unknown sink");
  check(count <= 4096, "a block larger than 4096 bytes");
  check(p >= input_begin && p + count <= input_end, "data handed on from outside the package");
  return static_cast<int32_t>(count);
}
int32_t ini_done() { return 0; }
int32_t file_done(pkg_file* f) {
  check(f->name != nullptr, "a finished file without a name");
  return 0;
}

const pkg_ops kInstaller = {text, text, open_ini, open_file, close_file, write, ini_done, file_done};

void skipped(iff_watch*, uint32_t, int32_t offset, uint32_t) {
  check(offset >= 0 && offset + 8 <= input_end - input_begin, "a skipped chunk outside the package");
}

int32_t run(const uint8_t* data, size_t size, bool verify) {
  mem_stream s;
  mem_stream_init(&s, data, static_cast<int32_t>(size));
  pkg_report report = {};
  report.watch.skipped = skipped;
  int32_t result = verify ? pkg_verify(&s, &kInstaller, &report) : pkg_read(&s, &kInstaller, &report);
  if (result < 0)
    check(report.watch.fault < IFF_END, "a failed walk noted no fault");
  if (report.watch.fault != 0)
    check(report.watch.fault_offset >= 0 &&
              static_cast<size_t>(report.watch.fault_offset) <= size,
          "a fault noted outside the package");
  if (report.ini_offset >= 0)
    check(static_cast<size_t>(report.ini_offset) + static_cast<size_t>(report.ini_length) <= size,
          "the INI reported outside the package");
  return result;
}

}  // namespace

extern bool pb_host_port_quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb_host_port_quiet = true;
  if (size > 1 << 20)
    return 0;
  input_begin = data;
  input_end = data + size;
  int32_t before = malloc_bytes_allocated;
  int32_t verified = run(data, size, true);
  refuse_files = false;
  int32_t installed = run(data, size, false);
  if (verified == 0)
    check(installed == 0, "a verified package failed to install");
  refuse_files = true;
  run(data, size, false);
  check(malloc_bytes_allocated == before, "the reader leaked accounted memory");
  return 0;
}
