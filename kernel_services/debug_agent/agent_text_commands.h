// The agent's text commands: console lines that are no monitor command go to the kernel debug
// shell, "sp" asks the Dynamic Loader for a load, unload or patch through host I/O, and the
// string helpers the shell and the DebugSnoop device share.
#pragma once

#include <stdint.h>

#include "kernel_services/debug_agent/agent_operations.h"

// A console line: at most 79 characters and its NUL.
constexpr uint32_t kTextCommandBytes = 80;

// 1 when the word at the start of text is word: compared up to text's end or a blank, and word
// must end there too (at its NUL or a blank).  ignore_case ORs 0x20 into both characters.
uint32_t MatchCommandWord(const char* text, const char* word, uint32_t ignore_case);
// At most size - 1 characters and always a NUL; a null source copies "(null)".
void CopyBoundedString(char* destination, const char* source, uint32_t size);
// The difference of the first unequal bytes, 0 when the strings are equal.
int32_t CompareStrings(const char* a, const char* b);

// The kernel debug shell, which a later part provides (bound weakly): 1 when the line was one
// of its commands.
uint32_t DebugShellCommand(const char* line, uint32_t size, void (*print)(const char* text))
    __attribute__((weak));
