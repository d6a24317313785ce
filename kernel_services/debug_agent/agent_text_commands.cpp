// Text commands, the loader command and the string helpers (agent_text_commands.h).
#include "kernel_services/debug_agent/agent_text_commands.h"

#include "kernel/scheduling/scheduler.h"

// The loader's requests and its no-network switch (kernel_services/loader), bound weakly: an
// image without the loader refuses "sp".
uint32_t RequestDebugHostLoad(const char* name) __attribute__((weak));
uint32_t RequestAgentUnload(const char* name) __attribute__((weak));
uint32_t RequestPatchLoad(const char* name) __attribute__((weak));
extern volatile uint8_t NoNetworkLoad __attribute__((weak));

namespace {

bool EndsWord(char c) { return c == 0 || c == ' '; }

char Fold(char c, uint32_t ignore_case) { return ignore_case ? char(c | 0x20) : c; }

// AgentTextCommand and AgentTextHelp both overwrite this one buffer, so a line lasts only until
// the next call of either.
char TextLine[kTextCommandBytes];

}  // namespace

uint32_t MatchCommandWord(const char* text, const char* word, uint32_t ignore_case) {
  uint32_t i = 0;
  // Testing word's end first keeps i from passing its NUL: "helpx" against "help" fails at i = 4.
  for (; !EndsWord(text[i]); i++)
    if (EndsWord(word[i]) || Fold(text[i], ignore_case) != Fold(word[i], ignore_case)) return 0;
  // A mere prefix fails here: "he" against "help" stops at i = 2, where word still has 'l'.
  return EndsWord(word[i]) ? 1 : 0;
}

void CopyBoundedString(char* destination, const char* source, uint32_t size) {
  if (size == 0) return;
  if (!source) source = "(null)";
  uint32_t i = 0;
  // The bound reserves the NUL's place: size 4 and "abcdef" store "abc", then the NUL at index 3.
  for (; i + 1 < size && source[i]; i++) destination[i] = source[i];
  destination[i] = 0;
}

int32_t CompareStrings(const char* a, const char* b) {
  for (;; a++, b++) {
    // The uint8_t casts order bytes above 0x7F after ASCII even where char is signed.
    if (*a != *b) return int32_t(uint8_t(*a)) - int32_t(uint8_t(*b));
    if (!*a) return 0;
  }
}

uint32_t AgentTextCommand() {
  uint32_t length = 0;
  const uint8_t* line = AgentTextLine(&length);
  if (!line) return 0;
  // At 80 characters the NUL below would land past the buffer's end.
  if (length >= kTextCommandBytes) {
    AgentPrintLine("\r\nCommand too long");
    return 0;
  }
  for (uint32_t i = 0; i < length; i++) TextLine[i] = char(line[i]);
  TextLine[length] = 0;
  if (!DebugShellCommand) return 0;
  return DebugShellCommand(TextLine, kTextCommandBytes, AgentPrintLine);
}

uint32_t AgentTextHelp() {
  if (DebugShellCommand) {
    CopyBoundedString(TextLine, "dbghelp", kTextCommandBytes);
    DebugShellCommand(TextLine, kTextCommandBytes, AgentPrintLine);
  }
  return 0;
}

uint32_t AgentLoaderCommand(uint32_t, const char* name, const char* command) {
  if (SystemHalted || !name || !command) return 0;
  // A leading 'n' is a modifier: "npatch" becomes "patch" with no_network set.
  bool no_network = command[0] == 'n';
  if (no_network) command++;
  uint32_t (*request)(const char*) = nullptr;
  if (CompareStrings(command, "kernelspace") == 0) request = RequestDebugHostLoad;
  else if (CompareStrings(command, "unload") == 0) request = RequestAgentUnload;
  else if (CompareStrings(command, "patch") == 0) request = RequestPatchLoad;
  // Catches both an unknown word and a request function the image does not link.
  if (!request) return 0;
  // Set before the request runs, and rewritten each time so an earlier 'n' does not carry over.
  if (&NoNetworkLoad) NoNetworkLoad = no_network ? 1 : 0;
  return request(name) == 0 ? 1 : 0;
}
