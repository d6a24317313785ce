#pragma once
// The console shell: an interactive command line on the console line ("SerialDev0") with a
// prompt naming the host, line editing with a history, a small command table, built-in words,
// and two extensions: the module manager (a word naming a Program module runs it) and the
// kernel debug shell (through "DebugSnoopDev").
//
// The editor, parser, history, commands and loop (console_shell.cpp) stand on the port of
// console_shell_port.h, so that they build for the host tests too; the task, the console
// line and the debug device are the board's (console_shell_firmware.cpp).
#include <stdint.h>

struct shell_command {
  const char* name;  // a leading "." leaves the row out of the help list
  int32_t (*handler)(int32_t argc, char** argv);
};

struct shell_extension {
  void (*help)(void);
  // 0 when it handled the command (its status through *status).
  int32_t (*run)(int32_t argc, char** argv, int32_t* status);
};

struct shell_line {
  char* buffer;
  uint32_t length;
  uint32_t capacity;  // bytes, its NUL included
  int32_t argc;
  char** argv;
  uint32_t argv_size;  // entries, the final null included
};

struct shell_history {
  char** entries;
  uint32_t capacity;
  uint32_t count;  // lines ever added
};

constexpr uint32_t kShellLineBytes = 276;
constexpr uint32_t kShellArgvEntries = 128;
// A line of more than this many words is refused: the argv array holds them and its null.
constexpr uint32_t kShellMaxWords = kShellArgvEntries - 1;
constexpr uint32_t kShellHistoryLines = 100;
constexpr uint32_t kShellHostNameBytes = 128;
// The line editor's result at the end of input.
constexpr int32_t kShellEndOfInput = 48;

extern const shell_command* const shell_commands[];
extern const shell_extension* const shell_extensions[];

int32_t shell_execute(int32_t argc, char** argv);
// Runs a text of commands separated by ";": 0, or the parse failure that stopped it; each
// command's status goes to *status.
int32_t shell_run_line(const char* text, int32_t* status);
int32_t shell_loop(int32_t argc, char** argv);
void shell_help(void);

// Lines and their parse.  shell_parse_line splits the line in place into line->argv: 0, or 1
// when the line ends inside a quoted word or after a '\' in a plain word, or holds more words
// than argv has room for.
int32_t shell_line_init(shell_line* line, uint32_t capacity, uint32_t argv_size);
void shell_line_free(shell_line* line);
int32_t shell_parse_line(shell_line* line, uint32_t argv_size);
// The line editor: 0 with a line (perhaps empty), kShellEndOfInput at the end of input, or the
// read's failure.
int32_t shell_read_line(shell_line* line, shell_history* history, bool echo);

int32_t history_init(shell_history* history, uint32_t capacity);
void history_free(shell_history* history);
int32_t history_add(shell_history* history, const char* text);
// Line n (1-based) while it is kept, else null.
const char* history_get(const shell_history* history, uint32_t n);
void history_list(const shell_history* history);

// A span in 1/65536 s as seconds with four decimals, as "%0.4f" shows it ("31.0001").
void shell_seconds_text(int64_t units, char* text, uint32_t size);

// The calendar text of a time in seconds since 1970, as "Thu Jan  1 00:00:00 1970\n".
void shell_calendar_text(int64_t seconds, char* text, uint32_t size);

// The debug extension's run hook body: 0 when the kernel debug shell's answer was printed.
int32_t shell_debug_command(int32_t argc, char** argv);

// The shell's task: "ConsoleShell" running shell_main; the creation's or the run's Error.
int32_t shell_start(void);
void shell_main(void);
