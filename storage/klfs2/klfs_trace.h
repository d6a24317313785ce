// Messages of the block store.  Visible lines go through klfs_log_print (the format client when
// one listens, else the console); trace lines are formatted and dropped.
#pragma once

#include <stdint.h>

void klfs_trace(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
void klfs_log_print(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
// Prints on the console directly (configuration errors of the back-end).
void klfs_console_print(const char* format, ...) __attribute__((format(__printf__, 1, 2)));

// The format service hands log lines of its task to its client; until it exists the hook is
// empty and every line goes to the console.  The hook answers 1 when it took the line.
typedef int (*KlfsLogForward)(const char* text);
void klfs_set_log_forward(KlfsLogForward forward);
int klfs_log_forward(const char* text);
