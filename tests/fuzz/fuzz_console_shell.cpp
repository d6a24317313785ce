// The console shell's input paths: the bytes typed at the console go through the shell's loop
// (the line editor with its history keys, the parser, the built-in words, the commands and both
// extensions), and the same bytes as a line go through shell_parse_line and shell_run_line.
// The port is a scripted one: input from the fuzzer's bytes, output counted and dropped, a clock
// that moves by the first byte's seconds per reading, a module manager that knows one Program
// and a kernel debug shell that answers with a fixed text.  Nothing may read or write outside
// a buffer, whatever the bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "probe/supervisor/console_shell.h"
#include "probe/supervisor/console_shell_port.h"
#include "probe/supervisor/module_mgr.h"

namespace {

const uint8_t* input;
size_t input_size, input_at;
size_t output_bytes;
int32_t clock_seconds, clock_step;
uint32_t clock_fraction;

}  // namespace

void module_mgr_shell_list(void) { shell_port_write("Program modules:\n  runprog\n", 27); }
int32_t module_mgr_shell_run(int argc, char** argv, int32_t* status) {
  if (argc < 1 || strcmp(argv[0], "runprog") != 0) return -1;
  *status = argc;
  return 0;
}

int32_t shell_port_read_char(int32_t* error) {
  if (input_at >= input_size) return -1;
  uint8_t c = input[input_at++];
  // A byte the console never sends stands for a failed read here.
  if (c == 0xFF) {
    *error = 5;
    return -2;
  }
  return c;
}
void shell_port_write(const char*, uint32_t length) { output_bytes += length; }
void* shell_port_alloc(size_t size) { return malloc(size); }
void shell_port_free(void* memory) { free(memory); }
int32_t shell_port_now(int32_t* seconds, uint32_t* fraction) {
  clock_seconds += clock_step;
  clock_fraction += 0x9E3779B9u;
  *seconds = clock_seconds;
  *fraction = clock_fraction;
  return 0;
}
bool shell_port_calendar(int64_t* seconds) {
  *seconds = int64_t(clock_seconds) * 97;
  return (clock_seconds & 1) != 0;
}
void shell_port_host_name(char* name, uint32_t size) {
  strncpy(name, "fuzzprobe", size - 1);
  name[size - 1] = 0;
}
const char* shell_port_error_name(int32_t error) { return error == 1 ? "Failure" : nullptr; }
int32_t shell_port_debug(const char* text, char* answer, uint32_t size, bool* setup) {
  if (text[0] == 'z') {
    *setup = text[1] == 'z';
    return 138;
  }
  strncpy(answer, "kernel shell answer\n", size - 1);
  answer[size - 1] = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input = data;
  input_size = size;
  input_at = 0;
  output_bytes = 0;
  clock_seconds = 1000;
  clock_step = size ? int32_t(data[0]) : 0;
  clock_fraction = 0;

  // The bytes as typed at the console.
  char shell[] = "shell", echo[] = "echo";
  char* argv[] = {shell, echo, nullptr};
  shell_execute(2, argv);

  // The bytes as one line (up to a NUL), parsed into an argv of a size the second byte picks,
  // and run as commands separated by ";".
  size_t n = strnlen(reinterpret_cast<const char*>(data), size);
  uint32_t argv_size = size > 1 ? uint32_t(data[1]) : kShellArgvEntries;
  shell_line line;
  if (shell_line_init(&line, uint32_t(n) + 1, argv_size ? argv_size : 1) == 0) {
    memcpy(line.buffer, data, n);
    line.buffer[n] = 0;
    line.length = uint32_t(n);
    if (shell_parse_line(&line, argv_size) == 0) {
      for (int32_t i = 0; i < line.argc; i++)
        if (!line.argv[i]) abort();
      if (line.argv[line.argc]) abort();
    }
    shell_line_free(&line);
  }
  char* text = static_cast<char*>(malloc(n + 1));
  if (text) {
    memcpy(text, data, n);
    text[n] = 0;
    int32_t status = 0;
    input_at = input_size;  // a nested shell finds its input at an end
    shell_run_line(text, &status);
    free(text);
  }
  return 0;
}
