// The bridge image's xswitch manager stops between a save's new file and its rename when the
// flash holds "//f/sys/xswitch_hook" beginning "stop": it says so on the console and halts,
// so that the test can cut the board there and show that the old file survives.
#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"

extern "C" int XswitchBeforeReplaceHook(const char* new_path) {
  char word[8] = {};
  FILE* f = fopen("//f/sys/xswitch_hook", "r");
  if (!f) return 0;
  bool stop = fgets(word, sizeof word, f) && strncmp(word, "stop", 4) == 0;
  fclose(f);
  if (!stop) return 0;
  char line[160];
  snprintf(line, sizeof line, "xswitch hook: stopped before replacing with %s\n", new_path);
  WriteConsoleString(line);
  for (;;) HaltTask(CurrentTask());
}
