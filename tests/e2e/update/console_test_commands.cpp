// The console-shell test image's further command: "sleep N" takes N seconds of the board's
// clock, so that the shell's timing line can be seen on either side of its 30-s threshold.
#include <stdlib.h>

#include "oslib/time/waiting.h"
#include "probe/supervisor/console_shell.h"

namespace {

int32_t sleep_command(int32_t argc, char** argv) {
  if (argc != 2) return 1;
  SleepSeconds(atoi(argv[1]));
  return 0;
}

const shell_command kSleep = {".sleep", sleep_command};

}  // namespace

extern const shell_command* const shell_extra_commands[];
const shell_command* const shell_extra_commands[] = {&kSleep, nullptr};
