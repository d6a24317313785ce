// The shell's text helpers (shell_text.h).
#include "kernel_services/shell/shell_text.h"

namespace {

// Builds and reads the shell's text in buffers the caller owns, and keeps no state between calls.
// The append functions format into small local arrays and end in AppendPartToLine, which finds the
// end of the content by scanning for its NUL, so a fresh line must start with one. For input,
// ShellToken cuts words off a line, and the number parsers strip a sign or prefix, choose a base
// and leave the digits to ParseDigits.
uint32_t Used(const char* buffer, uint32_t size) {
  uint32_t n = 0;
  while (n < size && buffer[n]) n++;
  return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// 99 lies above the bases used here, so the one comparison in ParseDigits refuses foreign
// characters as well as digits too large for the base, such as '8' in octal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Digits of one base to their end; false when one is outside it or there are none.
bool ParseDigits(const char* text, uint32_t base, uint32_t* value) {
  if (!*text) return false;
  uint32_t v = 0;
  for (; *text; text++) {
    int d = DigitValue(*text);
    if (d >= int(base)) return false;
    v = v * base + uint32_t(d);
  }
  *value = v;
  return true;
}

}  // namespace

uint32_t TextLength(const char* text) {
  uint32_t n = 0;
  while (text && text[n]) n++;
  return n;
}

void AppendPartToLine(char* buffer, const char* text, uint32_t count, uint32_t size) {
  if (!buffer || size == 0) return;
  if (!text) text = "(null)";
  uint32_t n = Used(buffer, size);
  // With no NUL inside size there is no room left: the last character gives way to the NUL and
  // nothing is appended.
  if (n >= size) {
    buffer[size - 1] = 0;
    return;
  }
  // count is tested before *text, so a text without a NUL is not read past count.
  for (; count && *text && n + 1 < size; count--) buffer[n++] = *text++;
  buffer[n] = 0;
}

void AppendToLine(char* buffer, const char* text, uint32_t size) {
  AppendPartToLine(buffer, text, 0xffffffffu, size);
}

void AppendHexToLine(char* buffer, uint32_t value, uint32_t width, uint32_t size) {
  char digits[9];
  uint32_t n = 0;
  // The digits come out lowest first and are reversed below; do-while gives 0 its one digit. 0x1f
  // with width 4 becomes "001f".
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value && n < 8);
  char text[9];
  uint32_t t = 0;
  for (uint32_t pad = n; pad < width && t < 8; pad++) text[t++] = '0';
  while (n) text[t++] = digits[--n];
  text[t] = 0;
  AppendToLine(buffer, text, size);
}

void AppendFormatHex(char* buffer, uint32_t value, uint32_t size) {
  AppendToLine(buffer, "0x", size);
  AppendHexToLine(buffer, value, 1, size);
}

void AppendDecimalToLine(char* buffer, int64_t value, uint32_t width, uint32_t size) {
  char digits[24];
  uint32_t n = 0;
  bool negative = value < 0;
  // Negating as unsigned also holds for the smallest int64_t, which has no positive counterpart.
  uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  // Stored last, the sign comes out first and counts towards width.
  if (negative) digits[n++] = '-';
  char text[48];
  uint32_t t = 0;
  for (uint32_t pad = n; pad < width && t < 24; pad++) text[t++] = ' ';
  while (n) text[t++] = digits[--n];
  text[t] = 0;
  AppendToLine(buffer, text, size);
}

void AppendShareToLine(char* buffer, uint64_t counter, uint64_t total, uint32_t size) {
  if (total < counter) {
    AppendToLine(buffer, " ???", size);
    return;
  }
  // 64-bit products: with 32 bits, counter x 100 wraps once the counters pass 2^32 / 100
  // ticks, about eight days of run time.
  uint64_t whole = total ? counter * 100 / total : 0;
  // The remainder of the whole percent is scaled again and truncated: 2 of 3 gives 66, remainder
  // 2, then 200 / 3 = 66, so " 66.66%".
  uint64_t hundredths = total ? (counter * 100 % total) * 100 / total : 0;
  AppendDecimalToLine(buffer, int64_t(whole), 3, size);
  // AppendDecimalToLine pads with blanks, so a single digit needs its zero here.
  AppendToLine(buffer, hundredths < 10 ? ".0" : ".", size);
  AppendDecimalToLine(buffer, int64_t(hundredths), 0, size);
  AppendToLine(buffer, "%", size);
}

bool ShellToken(const char** cursor, char* token, uint32_t size) {
  const char* at = *cursor;
  while (IsBlank(*at)) at++;
  uint32_t n = 0;
  if (size) token[0] = 0;
  if (!*at) {
    *cursor = at;
    return false;
  }
  if (*at == '"') {
    at++;
    while (*at && *at != '"') {
      // An overlong token is cut, but the cursor still passes all of it, so the next call starts
      // at the following token.
      if (n + 1 < size) token[n++] = *at;
      at++;
    }
    if (*at == '"') at++;
  } else {
    while (*at && !IsBlank(*at)) {
      if (n + 1 < size) token[n++] = *at;
      at++;
    }
  }
  if (size) token[n] = 0;
  *cursor = at;
  return true;
}

bool ParseShellNumber(const char* text, uint32_t* value) {
  if (!text || !*text) return false;
  if (text[0] == 'x' || text[0] == 'X') return ParseDigits(text + 1, 16, value);
  // A leading 0 without x stays decimal: "010" is 10 here but 8 in ParsePrefixedNumber.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseDigits(text + 2, 16, value);
  return ParseDigits(text, 10, value);
}

bool ParsePrefixedNumber(const char* text, int32_t* value) {
  if (!text || !*text) return false;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  uint32_t v = 0;
  bool ok;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ok = ParseDigits(text + 2, 16, &v);
  else if (text[0] == '0' && text[1]) ok = ParseDigits(text + 1, 8, &v);
  else ok = ParseDigits(text, 10, &v);
  if (!ok) return false;
  *value = negative ? int32_t(0u - v) : int32_t(v);
  return true;
}

bool ParseHexIdentifier(const char* text, uint32_t* value) {
  if (!text || !*text) return false;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  uint32_t digits = 0;
  for (const char* p = text; *p; p++) digits++;
  // Eight digits fill 32 bits; leading zeros count towards them.
  return digits <= 8 && ParseDigits(text, 16, value);
}

const char* TextAfterLast(const char* text, uint32_t length, const char* separators,
                          uint32_t* rest_length) {
  // Without a separator start stays 0 and the whole text is returned.
  uint32_t start = 0;
  for (uint32_t i = 0; i < length; i++)
    for (const char* s = separators; *s; s++)
      if (text[i] == *s) start = i + 1;
  *rest_length = length - start;
  return text + start;
}

bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix; prefix++, text++)
    if (*text != *prefix) return false;
  return true;
}
