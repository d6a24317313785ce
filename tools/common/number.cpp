/*
 * Reads one argument in a single left-to-right pass: an optional minus, an optional hex prefix,
 * then digits to the very end. The magnitude is gathered unsigned, sign and limits are applied
 * afterwards, and *out is written only on success.
 */
#include "tools/common/number.h"

namespace tools {

bool ParseNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* out,
                 std::string* error) {
  auto limits = [&] {
    return " (" + std::to_string(lo) + " to " + std::to_string(hi) +
           ", decimal or hexadecimal after 0x)";
  };
  size_t at = 0;
  bool negative = lo < 0 && !text.empty() && text[0] == '-';
  if (negative) at = 1;
  bool hex = text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0;
  if (hex) at += 2;
  if (at >= text.size()) {
    *error = "'" + text + "' is not a number" + limits();
    return false;
  }
  // Accumulated as unsigned; anything past 2^63 is out of every field's range.
  uint64_t v = 0;
  bool over = false;
  for (size_t i = at; i < text.size(); i++) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else {
      *error = "'" + text + "' is not a number" + limits();
      return false;
    }
    unsigned base = hex ? 16 : 10;
    // The limit is divided rather than v multiplied, so the test itself cannot wrap. The loop goes
    // on after an overflow, so a bad character later in the text is still reported as not a
    // number.
    if (v > (UINT64_MAX - digit) / base) over = true;
    else v = v * base + digit;
  }
  if (over || v > uint64_t(INT64_MAX) ||
      (negative ? -int64_t(v) < lo : int64_t(v) > hi) || (!negative && int64_t(v) < lo)) {
    *error = text + " is out of range" + limits();
    return false;
  }
  *out = negative ? -int64_t(v) : int64_t(v);
  return true;
}

}  // namespace tools
