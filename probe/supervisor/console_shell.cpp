// The console shell's editor, parser, history, commands and loop, over console_shell_port.h.
#include "probe/supervisor/console_shell.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "probe/supervisor/console_shell_port.h"
#include "probe/supervisor/module_mgr.h"

// A test image's further commands (null-terminated), looked up after the table's: bound
// weakly, so that the production image has exactly the table's.
extern const shell_command* const shell_extra_commands[] __attribute__((weak));

namespace {

constexpr char kBackspace = 0x08, kDelete = 0x7f, kEscape = 0x1b, kFormFeed = 0x0c,
               kCtrlC = 0x03;
// Also handed to error_name as an error number, so a failed parse prints a name just as a failed
// read does.
constexpr int32_t kParseFailure = 1;
constexpr uint32_t kDebugAnswerBytes = 4096;

// Formats into a stack buffer and, when vsnprintf reports 512 characters or more, once more into a
// heap buffer of the exact size. Without heap the first 511 characters are written.
void shell_printf(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
void shell_printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // A longer text (a long argument echoed back) is written in full from the heap.
  if (size_t(n) >= sizeof text) {
    char* big = static_cast<char*>(shell_port_alloc(size_t(n) + 1));
    if (big) {
      // The first pass used up the argument list, so it has to be started again.
      va_start(args, format);
      vsnprintf(big, size_t(n) + 1, format, args);
      va_end(args);
      shell_port_write(big, uint32_t(n));
      shell_port_free(big);
      return;
    }
    n = int(sizeof text) - 1;
  }
  shell_port_write(text, uint32_t(n));
}

void put(const char* text) { shell_port_write(text, uint32_t(strlen(text))); }

// Never null, so the result can go straight to a %s.
const char* error_name(int32_t e) {
  const char* name = shell_port_error_name(e);
  return name ? name : "unknown";
}

// The characters that separate words.
bool separator(char c) {
  // The editor stores only 0x20 to 0x7e, so in a typed line just the space separates; the others
  // matter for text given to shell_run_line.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == kFormFeed || c == kBackspace;
}

// The caller owns the copy and frees it with shell_port_free; null when the allocation fails.
char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(shell_port_alloc(n + 1));
  if (copy) memcpy(copy, text, n + 1);
  return copy;
}

// --- commands -----------------------------------------------------------------------------

int32_t cmd_ignore(int32_t argc, char** argv) {
  // The remaining words run as a command of their own and its status is dropped: "ignore echo hi"
  // executes "echo hi" and returns 0 whatever came of it.
  if (argc > 1) shell_execute(argc - 1, argv + 1);
  return 0;
}

int32_t cmd_date(int32_t argc, char** argv) {
  if (argc > 1) {
    shell_printf("%s: this command takes no arguments.\n", argv[0]);
    return 1;
  }
  int64_t now = 0;
  if (!shell_port_calendar(&now)) {
    put("The system time has not been set.\n");
    return 0;
  }
  char text[64];
  shell_calendar_text(now, text, sizeof text);
  // The calendar text brings its own newline, so the format has none.
  shell_printf("The current system time is: %s", text);
  return 0;
}

// The loop calls this directly for a typed "reboot"; the table row serves shell_run_line and
// "ignore".
int32_t cmd_reboot(int32_t argc, char** argv) {
  if (argc == 1) {
    put("Reboot not implemented for console.\n");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "-f") == 0) {
    put("Reboot (forced) not implemented for console.\n");
    return 0;
  }
  put("Usage: reboot [-f]\n");
  return 1;
}

// Takes exactly one word, so a text with blanks must be quoted: echo "a b" prints a b, while echo
// a b prints the usage.
int32_t cmd_echo(int32_t argc, char** argv) {
  if (argc == 2) {
    shell_printf("%s\n", argv[1]);
    return 0;
  }
  shell_printf("Usage: %s \"<string>\"\n\n", argv[0]);
  return 1;
}

const shell_command kIgnore = {"ignore", cmd_ignore};
const shell_command kDate = {"date", cmd_date};
const shell_command kReboot = {"reboot", cmd_reboot};
const shell_command kEcho = {"echo", cmd_echo};
const shell_command kShell = {"shell", shell_loop};

// --- extensions ---------------------------------------------------------------------------

void modules_help() { module_mgr_shell_list(); }

int32_t modules_run(int32_t argc, char** argv, int32_t* status) {
  return module_mgr_shell_run(argc, argv, status);
}

void debug_help() {
  // A handler's argv is not const, so the word lives in a writable array.
  char word[] = "dbghelp";
  char* argv[] = {word, nullptr};
  shell_debug_command(1, argv);
}

int32_t debug_run(int32_t argc, char** argv, int32_t* status) {
  *status = 0;
  // A refusal by the debug shell becomes "not handled", which lets shell_execute go on to its
  // "Command not found" message.
  return shell_debug_command(argc, argv) == 0 ? 0 : -1;
}

const shell_extension kModules = {modules_help, modules_run};
const shell_extension kDebug = {debug_help, debug_run};

const char* command_name(const shell_command* c) {
  // The dot only hides a row from the help list; the word typed is the name without it.
  return c->name[0] == '.' ? c->name + 1 : c->name;
}

const shell_command* find_command(const shell_command* const* list, const char* word) {
  for (const shell_command* const* c = list; c && *c; c++)
    if (strcmp(command_name(*c), word) == 0) return *c;
  return nullptr;
}

// --- the line editor ----------------------------------------------------------------------

void erase_shown(uint32_t n) {
  // Back, a blank over the character, back again: one column cleared per character.
  for (uint32_t i = 0; i < n; i++) put("\b \b");
}

// Replaces the edited line both in the buffer and on the screen. The old length says how many
// columns to erase, so erasing comes before the length changes; a text too long for the buffer is
// cut to capacity - 1.
void show(shell_line* line, const char* text) {
  erase_shown(line->length);
  size_t n = strlen(text);
  if (n > line->capacity - 1) n = line->capacity - 1;
  memcpy(line->buffer, text, n);
  line->buffer[n] = 0;
  line->length = uint32_t(n);
  shell_port_write(line->buffer, line->length);
}

// A clock reading in 1/65536 s: its seconds and the top 16 bits of its fraction.
int64_t in_units(int32_t seconds, uint32_t fraction) {
  // Widened before the multiplication, so large second counts do not overflow. 2 s with fraction
  // 0x80000000 gives 131072 + 32768 = 163840.
  return int64_t(seconds) * 65536 + int64_t(fraction >> 16);
}

}  // namespace

// The null ends each walk over the table. "quit", "exit", "help" and "history" have no row:
// shell_loop handles them itself.
const shell_command* const shell_commands[] = {&kIgnore, &kDate, &kReboot, &kEcho, &kShell,
                                                nullptr};
// The order decides who gets a word first: the debug extension hands on whatever it is given, so
// it comes after the modules.
const shell_extension* const shell_extensions[] = {&kModules, &kDebug, nullptr};

// Needs a capacity and an argv_size of at least 1, since the first entry of both arrays is
// written. On failure nothing stays allocated.
int32_t shell_line_init(shell_line* line, uint32_t capacity, uint32_t argv_size) {
  memset(line, 0, sizeof *line);
  line->buffer = static_cast<char*>(shell_port_alloc(capacity));
  line->argv = static_cast<char**>(shell_port_alloc(argv_size * sizeof(char*)));
  if (!line->buffer || !line->argv) {
    // One of the two allocations may have succeeded; the memset above made the other pointer
    // fields null.
    shell_line_free(line);
    return 1;
  }
  line->buffer[0] = 0;
  line->argv[0] = nullptr;
  line->capacity = capacity;
  line->argv_size = argv_size;
  return 0;
}

// The pointers are cleared so that a second call finds only nulls.
void shell_line_free(shell_line* line) {
  shell_port_free(line->buffer);
  shell_port_free(line->argv);
  line->buffer = nullptr;
  line->argv = nullptr;
}

// r reads and w writes in the same buffer; dropped quotes and backslashes only make w lag behind
// r, so no unread character is overwritten. The argv entries point into line->buffer and last only
// until it is edited or freed. A quote opens a quoted word only at the word's start: a"b stays as
// it is.
int32_t shell_parse_line(shell_line* line, uint32_t argv_size) {
  if (argv_size > line->argv_size) argv_size = line->argv_size;
  // One entry is kept for the final null: 128 entries hold 127 words.
  uint32_t room = argv_size > 0 ? argv_size - 1 : 0;
  if (room > kShellMaxWords) room = kShellMaxWords;
  char** argv = line->argv;
  char* r = line->buffer;
  int32_t argc = 0, result = 0;
  line->argc = 0;
  if (argv_size > 0) argv[0] = nullptr;
  for (;;) {
    while (*r && separator(*r)) r++;
    if (!*r) break;
    if (uint32_t(argc) >= room) {
      // More words than argv holds: refused whole, nothing half-split is handed on.
      if (argv_size > 0) argv[0] = nullptr;
      return kParseFailure;
    }
    // For a quoted word w stays on the opening quote while r steps past it, so the first character
    // kept overwrites the quote.
    char* w = r;
    argv[argc++] = w;
    if (*r == '"') {
      r++;
      bool closed = false, escaped_end = false;
      while (*r) {
        if (*r == '"') {
          // The closing quote ends the word even with no separator after it: "ab"cd becomes the
          // two words ab and cd.
          closed = true;
          r++;
          break;
        }
        if (*r == '\\') {
          r++;
          if (!*r) {
            escaped_end = true;
            break;
          }
        }
        *w++ = *r++;
      }
      *w = 0;
      // Running out of line inside quotes is a failure unless the last character was a backslash,
      // which is dropped and the word kept.
      if (!closed && !escaped_end) result = kParseFailure;
    } else {
      while (*r && !separator(*r)) {
        if (*r == '\\') {
          r++;
          if (!*r) {
            result = kParseFailure;
            break;
          }
        }
        *w++ = *r++;
      }
      // Must be read before the NUL is stored: in a word without backslashes w equals r, so the
      // NUL lands on the separator and *r would look like the end of the line. For "ab cd" both
      // stand at index 2.
      bool more = *r != 0;  // r stands on the separator that ended the word
      *w = 0;
      if (more) r++;
    }
  }
  // argc is at most room, which is below argv_size, so the null has its place.
  argv[argc] = nullptr;
  line->argc = argc;
  return result;
}

// The cursor is the number of the history line on show, or count + 1 for the line being typed.
// saved keeps the typed line while older ones are shown, and every return frees it.
int32_t shell_read_line(shell_line* line, shell_history* history, bool echo) {
  line->length = 0;
  line->buffer[0] = 0;
  uint32_t cursor = history->count + 1;  // one past the newest line
  char* saved = nullptr;
  char host[kShellHostNameBytes];
  for (;;) {
    int32_t error = 0;
    int32_t c = shell_port_read_char(&error);
    if (c == -1) {
      shell_port_free(saved);
      return kShellEndOfInput;
    }
    if (c < 0) {
      shell_port_free(saved);
      // A failure that left no error number still returns non-zero, so it cannot pass for a line.
      return error ? error : 1;
    }
    switch (c) {
      case kDelete:
      case kBackspace:
        if (line->length > 0) {
          line->buffer[--line->length] = 0;
          if (echo) put("\b \b");
        }
        break;
      case kEscape: {
        int32_t a = shell_port_read_char(&error);
        // An arrow key arrives as ESC [ A or ESC [ B, so two more bytes are taken; the second read
        // is skipped when the first gave no byte.
        int32_t b = a >= 0 ? shell_port_read_char(&error) : a;
        if (a == -1 || b == -1) {
          shell_port_free(saved);
          return kShellEndOfInput;
        }
        if (a != '[') break;
        if (b == 'A') {
          const char* older = cursor > 1 ? history_get(history, cursor - 1) : nullptr;
          if (!older) break;
          if (!saved) {
            saved = copy_text(line->buffer);
            if (!saved) break;  // without the copy the typed line could not come back
          }
          show(line, older);
          cursor--;
        } else if (b == 'B') {
          const char* newer = history_get(history, cursor + 1);
          if (newer) {
            show(line, newer);
            cursor++;
          } else if (saved && cursor <= history->count) {
            show(line, saved);
            shell_port_free(saved);
            saved = nullptr;
            cursor = history->count + 1;
          }
        }
        break;
      }
      case '\r':
        // Only the newline ends a line, so a CR LF pair ends it once.
        break;
      case kFormFeed:
        // Shows the prompt and the unfinished line again on a new row; the buffer is untouched.
        shell_port_host_name(host, sizeof host);
        shell_printf("\n%s> %s", host, line->buffer);
        break;
      case '\n':
        if (echo) put("\n");
        // Stored before shell_parse_line cuts the buffer up in place, so the history keeps the
        // full text, even of a line that fails to parse.
        if (line->length > 0) history_add(history, line->buffer);
        shell_port_free(saved);
        return 0;
      case kCtrlC:
        // The caller gets an empty line, which parses to no words and leads to a new prompt; the
        // history does not see it.
        put("\n");
        line->length = 0;
        line->buffer[0] = 0;
        shell_port_free(saved);
        return 0;
      default:
        // One byte stays free for the NUL, so 276 bytes hold 275 characters. What is not stored is
        // not echoed either, which keeps screen and buffer alike.
        if (c >= 0x20 && c <= 0x7e && line->length + 1 < line->capacity) {
          line->buffer[line->length++] = char(c);
          line->buffer[line->length] = 0;
          if (echo) {
            char ch = char(c);
            shell_port_write(&ch, 1);
          }
        }
        break;
    }
  }
}

int32_t history_init(shell_history* history, uint32_t capacity) {
  history->entries = static_cast<char**>(shell_port_alloc(capacity * sizeof(char*)));
  // Capacity 0 after a failed allocation makes history_add refuse and history_free skip its loop.
  history->capacity = history->entries ? capacity : 0;
  history->count = 0;
  if (!history->entries) return 1;
  // history_add frees a slot before filling it, so unused slots must be null.
  for (uint32_t i = 0; i < capacity; i++) history->entries[i] = nullptr;
  return 0;
}

void history_free(shell_history* history) {
  for (uint32_t i = 0; i < history->capacity; i++) shell_port_free(history->entries[i]);
  shell_port_free(history->entries);
  history->entries = nullptr;
  history->capacity = 0;
}

int32_t history_add(shell_history* history, const char* text) {
  if (history->capacity == 0) return 1;
  char* copy = copy_text(text);
  if (!copy) return 1;
  uint32_t slot = history->count % history->capacity;
  shell_port_free(history->entries[slot]);
  history->entries[slot] = copy;
  history->count++;
  return 0;
}

const char* history_get(const shell_history* history, uint32_t n) {
  if (n == 0 || n > history->count || history->count - n >= history->capacity) return nullptr;
  return history->entries[(n - 1) % history->capacity];
}

void history_list(const shell_history* history) {
  // The oldest line still kept: 150 lines in 100 slots start at 51.
  uint32_t first = history->count > history->capacity ? history->count - history->capacity + 1
                                                      : 1;
  for (uint32_t n = first; n <= history->count; n++)
    shell_printf("%5d  %s\n", int(n), history_get(history, n));
}

void shell_help(void) {
  put("\nCommands:\n");
  for (const shell_command* const* c = shell_commands; *c; c++)
    if ((*c)->name[0] != '.') shell_printf("\t%s\n", (*c)->name);
  for (const shell_extension* const* e = shell_extensions; *e; e++) (*e)->help();
  put("\n");
}

// Tries the table, then the extra commands, then the extensions, and returns the status of the
// first that takes the word; -1 when none does.
int32_t shell_execute(int32_t argc, char** argv) {
  if (argc == 0) return 0;
  const shell_command* c = find_command(shell_commands, argv[0]);
  // The weak array has a null address when no image defines it.
  if (!c && shell_extra_commands) c = find_command(shell_extra_commands, argv[0]);
  if (c) return c->handler(argc, argv);
  for (const shell_extension* const* e = shell_extensions; *e; e++) {
    int32_t status = 0;
    if ((*e)->run(argc, argv, &status) == 0) return status;
  }
  shell_printf("%s: Command not found.\n", argv[0]);
  return -1;
}

// The text is cut at each ";" before quotes are looked at. Commands ahead of a part that fails to
// parse have already run, and an empty part sets *status to 0.
int32_t shell_run_line(const char* text, int32_t* status) {
  const char* part = text;
  for (;;) {
    const char* end = strchr(part, ';');
    size_t n = end ? size_t(end - part) : strlen(part);
    // Every separator can end a word, so the words are at most the separators plus one; the
    // argv array gets room for them and its null (and the word limit refuses more).
    uint32_t separators = 0;
    for (size_t i = 0; i < n; i++) separators += separator(part[i]) ? 1 : 0;
    shell_line line;
    if (shell_line_init(&line, uint32_t(n) + 1, separators + 2) != 0) return 1;
    // The parser writes into its buffer, so each part is copied out of the constant text.
    memcpy(line.buffer, part, n);
    line.buffer[n] = 0;
    line.length = uint32_t(n);
    if (shell_parse_line(&line, separators + 2) != 0) {
      shell_line_free(&line);
      return kParseFailure;
    }
    int32_t s = shell_execute(line.argc, line.argv);
    if (status) *status = s;
    shell_line_free(&line);
    if (!end) return 0;
    part = end + 1;
  }
}

// Also the handler of the "shell" row, so a typed "shell" nests a loop with its own line and
// history, and "quit" there returns to the outer one.
int32_t shell_loop(int32_t argc, char** argv) {
  bool echo = false;
  for (int32_t i = 1; i < argc; i++) {
    if (strcmp(argv[i], "echo") == 0) {
      echo = true;
      continue;
    }
    shell_printf("Unrecognized argument: %s\n", argv[i]);
    shell_printf("Usage: %s [echo]\n\n", argv[0]);
    return 0;
  }
  char host[kShellHostNameBytes];
  // Read once for all prompts of this loop; only the form feed key asks for it again.
  shell_port_host_name(host, sizeof host);
  shell_history history;
  shell_line line;
  if (history_init(&history, kShellHistoryLines) != 0) return 0;
  if (shell_line_init(&line, kShellLineBytes, kShellArgvEntries) != 0) {
    history_free(&history);
    return 0;
  }
  for (;;) {
    shell_printf("%s> ", host);
    int32_t r = shell_read_line(&line, &history, echo);
    if (r == kShellEndOfInput) break;
    if (r != 0) {
      shell_printf("Failed to read command. (%s)\n", error_name(r));
      continue;
    }
    if (shell_parse_line(&line, kShellArgvEntries) != 0) {
      shell_printf("Failed to parse command. (%s)\n", error_name(kParseFailure));
      continue;
    }
    if (line.argc == 0) continue;
    const char* word = line.argv[0];
    // These words come before the table because they act on the loop itself or its history.
    if (strcmp(word, "quit") == 0 || strcmp(word, "exit") == 0) break;
    // The console cannot reboot the board: the handler says so, and the shell stays.
    if (strcmp(word, "reboot") == 0) {
      cmd_reboot(line.argc, line.argv);
      continue;
    }
    if (strcmp(word, "help") == 0) {
      shell_help();
      continue;
    }
    if (strcmp(word, "history") == 0) {
      // The list includes the "history" line just typed, since the editor has already added it.
      history_list(&history);
      continue;
    }
    int32_t s0 = 0, s1 = 0;
    uint32_t f0 = 0, f1 = 0;
    bool before = shell_port_now(&s0, &f0) == 0;
    shell_execute(line.argc, line.argv);
    bool after = shell_port_now(&s1, &f1) == 0;
    if (before && after) {
      int64_t took = in_units(s1, f1) - in_units(s0, f0);
      // Only a span above 30 s (1966080 units) is reported, and only when both clock readings
      // succeeded.
      if (took > 30 * int64_t(65536)) {
        char text[32];
        shell_seconds_text(took, text, sizeof text);
        shell_printf("Command took %s seconds.\n", text);
      }
    }
  }
  shell_line_free(&line);
  history_free(&history);
  return 0;
}

void shell_seconds_text(int64_t units, char* text, uint32_t size) {
  // Four decimals, rounded as printf rounds ("%0.4f"): to nearest, a tie to the even digit.
  // Done in integers because the C library's floating-point conversion takes more than 7 KB
  // of stack, most of the shell task's 8 KB, and an overflow there runs into the heap below.
  bool negative = units < 0;
  // Negated as unsigned, because the most negative int64_t has no positive counterpart.
  uint64_t magnitude = negative ? uint64_t(0) - uint64_t(units) : uint64_t(units);
  uint64_t whole = magnitude >> 16;
  // At most 65535 * 10000, far inside 64 bits. A fraction of 7 gives 70000, so 1 ten-thousandth
  // with rest 4464: .0001.
  uint64_t scaled = (magnitude & 0xFFFF) * 10000;
  uint64_t ten_thousandths = scaled >> 16, rest = scaled & 0xFFFF;
  // A fraction of 2048 is exactly 312.5 ten-thousandths and stays at the even 312; 6144 is 937.5
  // and goes up to 938.
  if (rest > 0x8000 || (rest == 0x8000 && (ten_thousandths & 1))) ten_thousandths++;
  // A fraction of 65535 rounds up to 10000, which must carry into the seconds.
  if (ten_thousandths == 10000) {
    whole++;
    ten_thousandths = 0;
  }
  snprintf(text, size, "%s%llu.%04u", negative ? "-" : "", static_cast<unsigned long long>(whole),
           unsigned(ten_thousandths));
}

void shell_calendar_text(int64_t seconds, char* text, uint32_t size) {
  static const char kDays[] = "ThuFriSatSunMonTueWed";  // 1 January 1970 was a Thursday
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t days = seconds / 86400, rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step down: -1 becomes day -1,
  // second 86399, shown as Wed Dec 31 23:59:59 1969.
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  int weekday = int(((days % 7) + 7) % 7);
  // The civil date of a day number (days since 1970-01-01), in 400-year eras from 0000-03-01.
  int64_t z = days + 719468;
  // Rounds down for negative z too, so that doe stays within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For 1 January 1970, doe is 135080, which gives
  // yoe 369 and doy 306.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years run from March here, so the leap day falls at the end and five months from March span
  // 153 days. doy 306 gives mp 10, day 1, month 1.
  int64_t mp = (5 * doy + 2) / 153;
  int day = int(doy - (153 * mp + 2) / 5 + 1);
  int month = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before: 369 + 1600 + 1 = 1970.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  snprintf(text, size, "%.3s %.3s %2d %02d:%02d:%02d %lld\n", kDays + 3 * weekday,
           kMonths + 3 * (month - 1), day, int(rest / 3600), int(rest / 60 % 60),
           int(rest % 60), static_cast<long long>(year));
}

// Joins the words with single blanks, the parser having removed quotes and backslashes already.
// Only a set-up failure is printed here; any other just returns its error.
int32_t shell_debug_command(int32_t argc, char** argv) {
  size_t n = 0;
  for (int32_t i = 0; i < argc; i++) n += strlen(argv[i]) + 1;
  char* text = static_cast<char*>(shell_port_alloc(n + 1));
  char* answer = static_cast<char*>(shell_port_alloc(kDebugAnswerBytes + 1));
  if (!text || !answer) {
    shell_port_free(text);
    shell_port_free(answer);
    return 1;
  }
  text[0] = 0;
  for (int32_t i = 0; i < argc; i++) {
    if (i) strcat(text, " ");
    strcat(text, argv[i]);
  }
  bool setup = false;
  answer[0] = 0;
  int32_t e = shell_port_debug(text, answer, kDebugAnswerBytes, &setup);
  if (e == 0) {
    // The buffer has one byte more than the size passed on, so this index is valid.
    answer[kDebugAnswerBytes] = 0;
    shell_printf("%s", answer);
  } else if (setup) {
    shell_printf("Debug command failed to initialize because (%s).\n", error_name(e));
  }
  shell_port_free(text);
  shell_port_free(answer);
  return e;
}
