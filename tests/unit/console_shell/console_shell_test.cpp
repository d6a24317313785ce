// The console shell's editor, parser, history, commands and loop over a scripted port: the
// input is a byte string, the output is collected, the clock moves only when a command moves
// it, and the kernel debug shell answers as each test says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe/supervisor/console_shell.h"
#include "probe/supervisor/console_shell_port.h"

namespace {

std::string input, output;
size_t input_at;
int64_t clock_seconds;
uint32_t clock_fraction;
bool clock_fails, calendar_set;
int64_t calendar_now;
// The debug shell: its answer, or the failure and whether it is the set-up's.
std::string debug_answer;
int32_t debug_failure;
bool debug_setup_failure;
std::vector<std::string> debug_lines;

void reset(const std::string& in) {
  input = in;
  input_at = 0;
  output.clear();
  clock_seconds = 1000;
  clock_fraction = 0x80000000u;
  clock_fails = false;
  calendar_set = false;
  debug_answer.clear();
  debug_failure = 138;
  debug_setup_failure = true;
  debug_lines.clear();
}

// A test command that takes the given number of seconds of the shell's clock, and with a
// second argument moves the clock's fraction to that many 1/65536 s.
int32_t wait_command(int32_t argc, char** argv) {
  if (argc >= 2) clock_seconds += atoi(argv[1]);
  if (argc == 3) clock_fraction = uint32_t(atoi(argv[2])) << 16;
  return 0;
}
const shell_command kWait = {".wait", wait_command};

}  // namespace

// Declared extern: a namespace-scope const would stay internal and leave the shell's weak
// reference unbound.
extern const shell_command* const shell_extra_commands[];
const shell_command* const shell_extra_commands[] = {&kWait, nullptr};

// The module manager's hooks: "runprog" names a Program here.
std::vector<std::string> module_runs;
void module_mgr_shell_list(void) { shell_port_write("\trunprog\n", 9); }
int32_t module_mgr_shell_run(int argc, char** argv, int32_t* status) {
  if (strcmp(argv[0], "runprog") != 0) return -1;
  module_runs.push_back(std::to_string(argc));
  *status = 5;
  return 0;
}

int32_t shell_port_read_char(int32_t*) {
  if (input_at >= input.size()) return -1;
  return static_cast<unsigned char>(input[input_at++]);
}
void shell_port_write(const char* text, uint32_t length) { output.append(text, length); }
void* shell_port_alloc(size_t size) { return malloc(size); }
void shell_port_free(void* memory) { free(memory); }
int32_t shell_port_now(int32_t* seconds, uint32_t* fraction) {
  if (clock_fails) return 1;
  *seconds = int32_t(clock_seconds);
  *fraction = clock_fraction;
  return 0;
}
bool shell_port_calendar(int64_t* seconds) {
  *seconds = calendar_now;
  return calendar_set;
}
void shell_port_host_name(char* name, uint32_t size) { snprintf(name, size, "probe7"); }
const char* shell_port_error_name(int32_t error) {
  return error == 1 ? "Failure" : error == 138 ? "ResourceNotAvailable" : nullptr;
}
int32_t shell_port_debug(const char* text, char* answer, uint32_t size, bool* setup) {
  debug_lines.push_back(text);
  if (debug_failure) {
    *setup = debug_setup_failure;
    return debug_failure;
  }
  snprintf(answer, size, "%s", debug_answer.c_str());
  return 0;
}

namespace {

std::string run_shell(const std::string& in) {
  reset(in);
  char shell[] = "shell", echo[] = "echo";
  char* argv[] = {shell, echo, nullptr};
  EXPECT_EQ(shell_execute(2, argv), 0);
  return output;
}

struct parsed {
  int32_t result;
  std::vector<std::string> words;
};

parsed parse(const std::string& text, uint32_t argv_size = kShellArgvEntries) {
  shell_line line;
  EXPECT_EQ(shell_line_init(&line, uint32_t(text.size()) + 1, argv_size), 0);
  memcpy(line.buffer, text.c_str(), text.size() + 1);
  line.length = uint32_t(text.size());
  parsed p;
  p.result = shell_parse_line(&line, argv_size);
  for (int32_t i = 0; i < line.argc; i++) p.words.push_back(line.argv[i]);
  EXPECT_EQ(line.argv[line.argc], nullptr);
  shell_line_free(&line);
  return p;
}

std::string words(int n, const char* between) {
  std::string text;
  for (int i = 0; i < n; i++) text += std::string(i ? between : "") + "w";
  return text;
}

TEST(ConsoleShellParse, Words) {
  struct row {
    const char* text;
    int32_t result;
    std::vector<std::string> words;
  } rows[] = {
      {"echo hello", 0, {"echo", "hello"}},
      {"  a\t b\r\n\f\bc  ", 0, {"a", "b", "c"}},
      {"", 0, {}},
      {"   \t ", 0, {}},
      {"\"quoted word\" x", 0, {"quoted word", "x"}},
      {"\"\"", 0, {""}},
      {"\"ab\"cd", 0, {"ab", "cd"}},
      {"a\\ b", 0, {"a b"}},
      {"\\x y", 0, {"x", "y"}},
      {"\"a\\\"b\"", 0, {"a\"b"}},
      {"pl\"ain x\"", 0, {"pl\"ain", "x\""}},
      {"\"open quote", 1, {"open quote"}},
      {"ends\\", 1, {"ends"}},
      {"\"escape at the end\\", 0, {"escape at the end"}},
  };
  for (const row& r : rows) {
    parsed p = parse(r.text);
    EXPECT_EQ(p.result, r.result) << r.text;
    EXPECT_EQ(p.words, r.words) << r.text;
  }
}

TEST(ConsoleShellParse, WordLimit) {
  struct row {
    int words;
    const char* between;
    int32_t result;
  } rows[] = {{127, " ", 0}, {128, " ", 1}, {200, "\t", 1}, {127, "\t\n", 0}};
  for (const row& r : rows) {
    parsed p = parse(words(r.words, r.between));
    EXPECT_EQ(p.result, r.result) << r.words;
    EXPECT_EQ(p.words.size(), r.result == 0 ? size_t(r.words) : 0u) << r.words;
  }
}

TEST(ConsoleShellRunLine, CommandsSeparatedBySemicolons) {
  reset("");
  int32_t status = 7;
  EXPECT_EQ(shell_run_line("echo a;echo\tb; reboot x", &status), 0);
  EXPECT_EQ(output, "a\nb\nUsage: reboot [-f]\n");
  EXPECT_EQ(status, 1);
  // Tabs split words as blanks do: the argv array is sized for every separator.
  reset("");
  EXPECT_EQ(shell_run_line("echo\tx", &status), 0);
  EXPECT_EQ(output, "x\n");
  EXPECT_EQ(status, 0);
  // A part that does not parse stops the text.
  reset("");
  EXPECT_EQ(shell_run_line("echo one;echo \"two;echo three", &status), 1);
  EXPECT_EQ(output, "one\n");
  reset("");
  EXPECT_EQ(shell_run_line(words(200, "\t").c_str(), &status), 1);
  EXPECT_EQ(output, "");
}

// The line the editor hands back, and its output, for input bytes (with the history given).
struct edit_row {
  const char* name;
  std::vector<std::string> history;
  std::string keys;
  int32_t result;
  std::string line;
};

TEST(ConsoleShellEditor, Keys) {
  const std::string up = "\x1b[A", down = "\x1b[B";
  edit_row rows[] = {
      {"plain", {}, "hello\n", 0, "hello"},
      {"up on an empty history keeps the line", {}, "ab" + up + "\n", 0, "ab"},
      {"up shows the newest", {"one", "two"}, "x" + up + "\n", 0, "two"},
      {"up twice the older", {"one", "two"}, up + up + "\n", 0, "one"},
      {"up past the oldest stays", {"one", "two"}, up + up + up + "\n", 0, "one"},
      {"down past the newest brings the typed line back", {"one", "two"},
       "typed" + up + up + down + down + "\n", 0, "typed"},
      {"down without up does nothing", {"one"}, "x" + down + "\n", 0, "x"},
      {"delete and backspace", {}, "abc\x7f\x08" "d\n", 0, "ad"},
      {"backspace on an empty line", {}, "\x08\x7f" "a\n", 0, "a"},
      {"CR is passed over", {}, "a\rb\r\n", 0, "ab"},
      {"another escape sequence is passed over", {}, "\x1b[Cx\n", 0, "x"},
      {"control characters are passed over", {}, "a\tb\x01\n", 0, "ab"},
      {"ctrl-C empties the line", {}, "abc\x03", 0, ""},
      {"the end of input", {}, "abc", kShellEndOfInput, "abc"},
      {"the end of input inside an escape", {}, "a\x1b[", kShellEndOfInput, "a"},
  };
  for (const edit_row& r : rows) {
    reset(r.keys);
    shell_history h;
    ASSERT_EQ(history_init(&h, kShellHistoryLines), 0);
    for (const std::string& l : r.history) history_add(&h, l.c_str());
    shell_line line;
    ASSERT_EQ(shell_line_init(&line, kShellLineBytes, kShellArgvEntries), 0);
    EXPECT_EQ(shell_read_line(&line, &h, true), r.result) << r.name;
    EXPECT_EQ(std::string(line.buffer, line.length), r.line) << r.name;
    EXPECT_EQ(strlen(line.buffer), line.length) << r.name;
    shell_line_free(&line);
    history_free(&h);
  }
}

TEST(ConsoleShellEditor, EchoAndRedraw) {
  reset("ab\x08" "c\x0c\x03");
  shell_history h;
  ASSERT_EQ(history_init(&h, kShellHistoryLines), 0);
  history_add(&h, "older");
  shell_line line;
  ASSERT_EQ(shell_line_init(&line, kShellLineBytes, kShellArgvEntries), 0);
  EXPECT_EQ(shell_read_line(&line, &h, true), 0);
  EXPECT_EQ(output, "ab\b \bc\nprobe7> ac\n");
  // A history line replaces the shown characters one by one.
  reset("xy\x1b[A\n");
  EXPECT_EQ(shell_read_line(&line, &h, true), 0);
  EXPECT_EQ(output, "xy\b \b\b \bolder\n");
  // Without echo only the redraws are written.
  reset("ab\n");
  EXPECT_EQ(shell_read_line(&line, &h, false), 0);
  EXPECT_EQ(output, "");
  shell_line_free(&line);
  history_free(&h);
}

TEST(ConsoleShellEditor, LineHoldsItsCapacity) {
  reset(std::string(300, 'a') + "\n");
  shell_history h;
  ASSERT_EQ(history_init(&h, kShellHistoryLines), 0);
  shell_line line;
  ASSERT_EQ(shell_line_init(&line, kShellLineBytes, kShellArgvEntries), 0);
  EXPECT_EQ(shell_read_line(&line, &h, true), 0);
  EXPECT_EQ(std::string(line.buffer), std::string(kShellLineBytes - 1, 'a'));
  // A history line longer than a smaller line's room is cut to it.
  history_add(&h, std::string(200, 'b').c_str());
  shell_line small;
  ASSERT_EQ(shell_line_init(&small, 16, 4), 0);
  reset("\x1b[A\n");
  EXPECT_EQ(shell_read_line(&small, &h, true), 0);
  EXPECT_EQ(std::string(small.buffer), std::string(15, 'b'));
  shell_line_free(&small);
  shell_line_free(&line);
  history_free(&h);
}

// 105 commands, the last of them "history": it lists lines 6 to 105 (itself the last).
TEST(ConsoleShellHistory, KeepsTheLastHundred) {
  std::string in;
  for (int i = 1; i <= 104; i++) in += "echo " + std::to_string(i) + "\n";
  std::string out = run_shell(in + "history\n");
  size_t at = out.rfind("probe7> history\n");
  ASSERT_NE(at, std::string::npos);
  std::string listed;
  for (int i = 6; i <= 104; i++) {
    char l[32];
    snprintf(l, sizeof l, "%5d  echo %d\n", i, i);
    listed += l;
  }
  EXPECT_EQ(out.substr(at + strlen("probe7> history\n")), listed + "  105  history\nprobe7> ");
  shell_history h;
  ASSERT_EQ(history_init(&h, kShellHistoryLines), 0);
  for (int i = 1; i <= 105; i++) history_add(&h, std::to_string(i).c_str());
  EXPECT_EQ(history_get(&h, 5), nullptr);
  EXPECT_STREQ(history_get(&h, 6), "6");
  EXPECT_STREQ(history_get(&h, 105), "105");
  EXPECT_EQ(history_get(&h, 106), nullptr);
  EXPECT_EQ(history_get(&h, 0), nullptr);
  history_free(&h);
}

TEST(ConsoleShellLoop, BuiltInsAndCommands) {
  struct row {
    const char* name;
    std::string in;
    std::vector<std::string> present, absent;
  } rows[] = {
      {"reboot says so and the shell goes on", "reboot\necho after\n",
       {"Reboot not implemented for console.\n", "after\n"}, {}},
      {"reboot -f", "reboot -f\n", {"Reboot (forced) not implemented for console.\n"}, {}},
      {"reboot with another argument", "reboot now\necho after\n",
       {"Usage: reboot [-f]\n", "after\n"}, {}},
      {"quit ends the loop", "quit\necho after\n", {}, {"after\n"}},
      {"exit ends the loop", "exit\necho after\n", {}, {"after\n"}},
      {"blanks only run nothing", "   \t \n", {}, {"Command not found", "Debug command"}},
      {"echo with one argument", "echo \"two words\"\n", {"two words\n"}, {}},
      {"echo usage", "echo\n", {"Usage: echo \"<string>\"\n\n"}, {}},
      {"ignore runs the rest", "ignore echo hi\n", {"hi\n"}, {}},
      {"a parse failure", "echo \"open\n", {"Failed to parse command. (Failure)\n"}, {}},
      {"more than 127 words", words(130, " ") + "\n", {"Failed to parse command. (Failure)\n"},
       {"Command not found"}},
      {"a nested shell and its argument check", "shell loud\n",
       {"Unrecognized argument: loud\n", "Usage: shell [echo]\n\n"}, {}},
      {"an unknown word without a debug shell", "frobnicate now\n",
       {"Debug command failed to initialize because (ResourceNotAvailable).\n",
        "frobnicate: Command not found.\n"}, {}},
      {"help", "help\n",
       {"\nCommands:\n\tignore\n\tdate\n\treboot\n\techo\n\tshell\n\trunprog\n"}, {"\twait\n"}},
      {"a Program module runs by name", "runprog a b\n", {}, {"Command not found", "Debug command"}},
  };
  for (const row& r : rows) {
    std::string out = run_shell(r.in);
    for (const std::string& p : r.present) EXPECT_NE(out.find(p), std::string::npos) << r.name;
    for (const std::string& a : r.absent) EXPECT_EQ(out.find(a), std::string::npos) << r.name;
    bool ends = r.in.find("quit") != std::string::npos || r.in.find("exit") != std::string::npos;
    bool prompt_last = out.size() >= 8 && out.substr(out.size() - 8) == "probe7> ";
    if (!ends) {
      EXPECT_TRUE(prompt_last) << r.name << ": the loop prompts until the input ends";
    }
  }
}

TEST(ConsoleShellLoop, TimingLine) {
  struct row {
    const char* in;
    bool clock_fails;
    const char* line;
  } rows[] = {
      {"wait 31\n", false, "Command took 31.0000 seconds.\n"},
      {"wait 30\n", false, nullptr},
      {"wait 2\n", false, nullptr},
      {"wait 31\n", true, nullptr},
  };
  for (const row& r : rows) {
    reset(r.in);
    clock_fails = r.clock_fails;
    char shell[] = "shell";
    char* argv[] = {shell, nullptr};
    shell_loop(1, argv);
    if (r.line) EXPECT_NE(output.find(r.line), std::string::npos) << r.in;
    else EXPECT_EQ(output.find("Command took"), std::string::npos) << r.in;
  }
}

// The timing line's seconds read as "%0.4f" shows them, ties to the even digit included,
// though the shell formats them without floating point (the C library's conversion needs more
// stack than the board gives the shell's task).
TEST(ConsoleShellLoop, TimingLineDigits) {
  struct row {
    int32_t seconds;
    int32_t units;  // the fraction after the command, in 1/65536 s (before: 0x8000)
  } rows[] = {
      {31, 0x8000},  // exactly 31 s
      {31, 0x8007},  // 31.0001068...: rounds down
      {31, 0x8000 + 3},  // 31.0000457...: rounds down to 31.0000
      {31, 0x8000 + 4},  // 31.0000610...: rounds up to 31.0001
      {30, 0x8000 + 1},  // just above the threshold
      {31, 0xFFFF},  // 31.4999847...
      {31, 0x0000},  // a fraction below the first reading's: 30.5
      {100000, 0xFFFF},
  };
  for (const row& r : rows) {
    reset("wait " + std::to_string(r.seconds) + " " + std::to_string(r.units) + "\n");
    char shell[] = "shell";
    char* argv[] = {shell, nullptr};
    shell_loop(1, argv);
    double took = double(r.seconds) + (double(r.units) - 0x8000) / 65536.0;
    char line[64];
    snprintf(line, sizeof line, "Command took %0.4f seconds.\n", took);
    EXPECT_NE(output.find(line), std::string::npos) << r.seconds << " " << r.units << ": "
                                                    << output;
  }
  // Every fraction, and the ties among them (n * 10000 / 65536 with a remainder of exactly a
  // half, which "%0.4f" rounds to the even digit), against the C library's own conversion.
  for (int64_t units = 0; units < 2 * 65536; units++) {
    char ours[32], theirs[32];
    shell_seconds_text(units, ours, sizeof ours);
    snprintf(theirs, sizeof theirs, "%0.4f", double(units) / 65536.0);
    ASSERT_STREQ(ours, theirs) << units;
  }
}

TEST(ConsoleShellLoop, DebugShell) {
  reset("");
  debug_failure = 0;
  debug_answer = "task list\n";
  char a[] = "lt", b[] = "-v";
  char* argv[] = {a, b, nullptr};
  EXPECT_EQ(shell_execute(2, argv), 0);
  EXPECT_EQ(output, "task list\n");
  ASSERT_EQ(debug_lines.size(), 1u);
  EXPECT_EQ(debug_lines[0], "lt -v");
  // A command the debug shell does not know: no set-up failure text, "Command not found".
  reset("");
  debug_failure = 1;
  debug_setup_failure = false;
  EXPECT_EQ(shell_execute(2, argv), -1);
  EXPECT_EQ(output, "lt: Command not found.\n");
  // Help runs the debug shell's own help after the commands.
  reset("");
  debug_failure = 0;
  debug_answer = "\tlt   - list tasks\n";
  shell_help();
  EXPECT_EQ(output, "\nCommands:\n\tignore\n\tdate\n\treboot\n\techo\n\tshell\n\trunprog\n"
                    "\tlt   - list tasks\n\n");
  ASSERT_EQ(debug_lines.size(), 1u);
  EXPECT_EQ(debug_lines[0], "dbghelp");
}

TEST(ConsoleShellCommands, Date) {
  struct row {
    bool set;
    int64_t now;
    const char* argument;
    int32_t status;
    const char* text;
  } rows[] = {
      {false, 0, nullptr, 0, "The system time has not been set.\n"},
      {true, 0, nullptr, 0, "The current system time is: Thu Jan  1 00:00:00 1970\n"},
      {true, 951782400, nullptr, 0, "The current system time is: Tue Feb 29 00:00:00 2000\n"},
      {true, 1798416000 + 3 * 3600 + 4 * 60 + 5, nullptr, 0,
       "The current system time is: Mon Dec 28 03:04:05 2026\n"},
      {true, 0, "now", 1, "date: this command takes no arguments.\n"},
  };
  for (const row& r : rows) {
    reset("");
    calendar_set = r.set;
    calendar_now = r.now;
    char date[] = "date";
    char* argv[] = {date, const_cast<char*>(r.argument), nullptr};
    EXPECT_EQ(shell_execute(r.argument ? 2 : 1, argv), r.status);
    EXPECT_EQ(output, r.text);
  }
}

}  // namespace
