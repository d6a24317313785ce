// The kernel debug shell's text: the output lines it builds, the numbers it prints and the
// tokens and numbers it reads.  Plain code over characters, the same on the host.
#pragma once

#include <stdint.h>

// The shell's own output line: every append is cut at 79 characters.
constexpr uint32_t kShellLineBytes = 80;
// The network commands' (and the worker's) line buffer.
constexpr uint32_t kShellWideLineBytes = 256;
// The longest command line the shell keeps a copy of (the worker's command buffer holds it).
constexpr uint32_t kShellCommandBytes = 80;

// Appends text (a null text appends "(null)") after the buffer's NUL-terminated content,
// stopping so that content and NUL never exceed size.
void AppendToLine(char* buffer, const char* text, uint32_t size);
// The same with at most count characters of text (names kept in records without their NUL).
void AppendPartToLine(char* buffer, const char* text, uint32_t count, uint32_t size);
// value in lower-case hexadecimal, zero-padded to width digits (no "0x").
void AppendHexToLine(char* buffer, uint32_t value, uint32_t width, uint32_t size);
// "0x" and the minimal digits.
void AppendFormatHex(char* buffer, uint32_t value, uint32_t size);
// Decimal, right-aligned in blanks to width; negative values get their '-'.
void AppendDecimalToLine(char* buffer, int64_t value, uint32_t width, uint32_t size);

// A task's share of all run time: whole percent in width 3, ".", two digits of hundredths and
// "%"; " ???" when total is smaller than counter; "  0.00%" when both are 0.
void AppendShareToLine(char* buffer, uint64_t counter, uint64_t total, uint32_t size);

// The next blank-delimited token from *cursor into token (at most size - 1 characters); a
// token that starts with a double quote runs to the next one and may hold blanks.  *cursor
// moves past it.  false when only blanks were left.
bool ShellToken(const char** cursor, char* token, uint32_t size);
// The numbers of "mr", "mw" and the worker: decimal, or hexadecimal when an x or X comes first
// or after a leading 0.  false for an empty text or any other character.
bool ParseShellNumber(const char* text, uint32_t* value);
// Numbers with base prefixes: 0x hexadecimal, a leading 0 octal, else decimal; an optional
// sign.  false for an empty text or a character outside the base.
bool ParsePrefixedNumber(const char* text, int32_t* value);
// Hexadecimal identifiers, with or without 0x.
bool ParseHexIdentifier(const char* text, uint32_t* value);

// The text after the last of the given separator characters.
const char* TextAfterLast(const char* text, uint32_t length, const char* separators,
                          uint32_t* rest_length);
// 1 when text begins with prefix (case-sensitive).
bool StartsWith(const char* text, const char* prefix);
uint32_t TextLength(const char* text);
