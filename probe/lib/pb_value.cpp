#include "probe/lib/pb_value.h"

#include <stdio.h>
#include <string.h>

#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_vantorius.h"

namespace {

const err_location kNullValue = {"pb_value.c", __LINE__, "Assertion failed: val != NULL"};
const err_location kBadIndex = {"pb_value.c", __LINE__,
                                "Assertion failed: val->elm_count > index"};
const err_location kBadLength = {"pb_value.c", __LINE__, "Assertion failed: 0"};

const char kHex[] = "0123456789abcdef";

// Copies as much of the text as fits and terminates; gives the characters written including
// the NUL.
int put_cut(char* buffer, size_t capacity, const char* text) {
  if (capacity == 0)
    return 0;
  size_t n = strlen(text);
  if (n > capacity - 1)
    n = capacity - 1;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n + 1);
}

// Eight bits of an element starting at an arbitrary bit position (0 beyond elm_bits).
unsigned bits_at(const pb_value* v, unsigned index, unsigned bit) {
  unsigned byte = bit / 8, shift = bit % 8;
  unsigned b = val_get_byte(v, index, byte) >> shift;
  if (shift)
    b |= val_get_byte(v, index, byte + 1) << (8 - shift);
  return b & 0xFF;
}

// Hex digits and ':' separators that n bits need.
long digits_needed(long n) { return n <= 0 ? 0 : (n + 3) / 4 + (n - 1) / 32; }

// Appends text to the output being built, cut at the buffer's end.
struct out_buffer {
  char* buffer;
  size_t size;  // including the NUL
  size_t used;  // characters stored, without the NUL
  size_t room() const { return size - used; }  // bytes left, the NUL's included
  void put(const char* text, size_t n) {
    size_t fit = room() > 0 ? room() - 1 : 0;
    if (n > fit)
      n = fit;
    memcpy(buffer + used, text, n);
    used += n;
    buffer[used] = '\0';
  }
  void put(const char* text) { put(text, strlen(text)); }
};

// The %v conversion: "{", "...", up to four elements from `start`, ", ...", "}".
void format_value(out_buffer& out, const pb_value* v, int start) {
  if (!v) {
    out.put("NULL");
    return;
  }
  bool vector = v->elm_count > 1;
  if (vector)
    out.put("{");
  if (start > 0)
    out.put("...");
  if (start < 0)
    start = 0;
  int shown = 0;
  for (unsigned i = static_cast<unsigned>(start); i < v->elm_count; i++) {
    if (shown == 4) {
      out.put(", ...");
      break;
    }
    if (i > 0)
      out.put(", ");
    int n = val_format_element(v, i, 0, out.buffer + out.used, static_cast<int>(out.room()));
    if (n > 0)
      out.used += static_cast<size_t>(n) - 1;
    shown++;
  }
  if (vector)
    out.put("}");
}

// One conversion of the format, as far as the argument walk needs it.
struct conversion {
  int stars = 0;         // '*' width and precision, each an int argument
  int length = 0;        // h and l counted down and up
  char wide = 0;         // 'L', 'j', 'z', 't' (sizes of their own)
  char kind = 0;         // the conversion character, 0 when the conversion is incomplete
  const char* end = nullptr;  // just past the conversion character
};

conversion parse_conversion(const char* p) {  // p points just past the '%'
  conversion c;
  while (*p && strchr("-+ #0'I", *p))
    p++;
  if (*p == '*') {
    c.stars++;
    p++;
  } else {
    while (*p >= '0' && *p <= '9')
      p++;
  }
  if (*p == '.') {
    p++;
    if (*p == '*') {
      c.stars++;
      p++;
    } else {
      while (*p >= '0' && *p <= '9')
        p++;
    }
  }
  for (;; p++) {
    if (*p == 'h')
      c.length--;
    else if (*p == 'l')
      c.length++;
    else if (*p == 'q')
      c.length += 2;
    else if (*p == 'L' || *p == 'j' || *p == 'z' || *p == 't')
      c.wide = *p;
    else
      break;
  }
  if (*p && strchr("diouxXcCeEfFgGaAsSpnv%", *p)) {
    c.kind = *p;
    c.end = p + 1;
  }
  return c;
}

// Takes the arguments of one conversion off the list.  va_list is passed by value on i386, so
// a vsnprintf over a copy never advances the caller's list; the walk must do it by type.
void skip_arguments(const conversion& c, va_list* ap) {
  for (int i = 0; i < c.stars; i++)
    (void)va_arg(*ap, int);
  switch (c.kind) {
    case '%':
      return;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (c.wide == 'L')
        (void)va_arg(*ap, long double);
      else
        (void)va_arg(*ap, double);
      return;
    case 's': case 'S': case 'p': case 'n': case 'v':
      (void)va_arg(*ap, void*);
      return;
    default:
      break;
  }
  if (c.wide == 'j')
    (void)va_arg(*ap, long long);
  else if (c.wide == 'z')
    (void)va_arg(*ap, size_t);
  else if (c.wide == 't')
    (void)va_arg(*ap, ptrdiff_t);
  else if (c.length >= 2)
    (void)va_arg(*ap, long long);
  else if (c.length == 1)
    (void)va_arg(*ap, long);
  else
    (void)va_arg(*ap, int);
}

// %n stores the count of the whole text so far, not of the piece that vsnprintf sees.
void store_count(const conversion& c, va_list* ap, size_t count) {
  for (int i = 0; i < c.stars; i++)
    (void)va_arg(*ap, int);
  void* target = va_arg(*ap, void*);
  if (!target)
    return;
  if (c.wide == 'j' || c.length >= 2)
    *static_cast<long long*>(target) = static_cast<long long>(count);
  else if (c.wide == 'z')
    *static_cast<size_t*>(target) = count;
  else if (c.wide == 't')
    *static_cast<ptrdiff_t*>(target) = static_cast<ptrdiff_t>(count);
  else if (c.length == 1)
    *static_cast<long*>(target) = static_cast<long>(count);
  else if (c.length == -1)
    *static_cast<short*>(target) = static_cast<short>(count);
  else if (c.length == -2)
    *static_cast<signed char*>(target) = static_cast<signed char>(count);
  else
    *static_cast<int*>(target) = static_cast<int>(count);
}

}  // namespace

uint8_t val_get_byte(const pb_value* v, unsigned index, unsigned byte) {
  if (!v) {
    dtrap(&kNullValue);
    return 0;
  }
  if (index >= v->elm_count) {
    dtrap(&kBadIndex);
    return 0;
  }
  unsigned significant = (v->elm_bits + 7u) / 8u;
  if (byte >= v->elm_size || byte >= significant)
    return 0;
  size_t at = static_cast<size_t>(index) * v->elm_size +
              ((v->elm_flags & VAL_BIG_ENDIAN) ? v->elm_size - 1u - byte : byte);
  uint8_t b = v->data[at];
  if (byte == significant - 1 && v->elm_bits % 8)
    b &= static_cast<uint8_t>((1u << (v->elm_bits % 8)) - 1);
  return b;
}

int val_format_element(const pb_value* v, unsigned index, unsigned bit_offset, char* buffer,
                       int size) {
  size_t capacity = size < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(size);
  if (!v)
    return put_cut(buffer, capacity, "NULL");
  if (index >= v->elm_count)
    return put_cut(buffer, capacity, "empty");
  if (size >= 0 && size < 3) {
    if (size)
      buffer[0] = '\0';
    return 0;
  }
  char pv = 0;
  if ((v->elm_flags & VAL_TRANSLATED_MASK) == VAL_TRANSLATED_P)
    pv = 'p';
  else if ((v->elm_flags & VAL_TRANSLATED_MASK) == VAL_TRANSLATED_V)
    pv = 'v';
  bool r = v->elm_flags & VAL_TAG_R, i = v->elm_flags & VAL_TAG_I;
  long room = size < 0 ? 0x7FFFFFFF : size - 3 - (pv ? 1 : 0) - (r ? 1 : 0) - (i ? 1 : 0);
  buffer[0] = '0';
  buffer[1] = 'x';
  if (room <= 0) {
    buffer[2] = '\0';
    return 3;
  }
  long n = static_cast<long>(v->elm_bits) - static_cast<long>(bit_offset);
  unsigned dropped = 0;  // least significant bytes left out
  while (n > 0 && digits_needed(n) > room) {
    n -= 8;
    dropped++;
  }
  long need = digits_needed(n);
  long pos = 2 + need - 1;  // digits are written from the least significant end backwards
  long left = n;
  for (unsigned k = 0; left > 0; k++) {
    if (k > 0 && k % 4 == 0)
      buffer[pos--] = ':';
    unsigned b = bits_at(v, index, bit_offset + (dropped + k) * 8);
    if (left < 8)
      b &= (1u << left) - 1;
    buffer[pos--] = kHex[b & 0xF];
    if (left > 4)
      buffer[pos--] = kHex[b >> 4];
    left -= 8;
  }
  long end = 2 + need;
  if (pv)
    buffer[end++] = pv;
  if (r)
    buffer[end++] = 'r';
  if (i)
    buffer[end++] = 'i';
  buffer[end] = '\0';
  return static_cast<int>(end + 1);
}

int pb_vsnprintf(char* buffer, int size, const char* format, va_list args) {
  if (size <= 0)
    return -1;
  out_buffer out{buffer, static_cast<size_t>(size), 0};
  buffer[0] = '\0';
  char* copy = format ? pb_strdup(format) : nullptr;
  if (!copy) {
    out.put("(null)");
    return -1;
  }
  va_list ap;
  va_copy(ap, args);
  // Text before the first conversion is printed as it is.
  char* p = strchr(copy, '%');
  out.put(copy, p ? static_cast<size_t>(p - copy) : strlen(copy));
  while (p) {
    conversion c = parse_conversion(p + 1);
    if (!c.kind) {  // an incomplete conversion is printed as text
      out.put(p);
      break;
    }
    if (c.length < -2 || c.length > 2) {
      dtrap(&kBadLength);
      break;  // the arguments can no longer be told apart
    }
    char* next = strchr(p + (c.end - p), '%');
    char saved = next ? *next : '\0';
    if (next)
      *next = '\0';
    if (c.kind == 'v') {
      int start = c.stars ? va_arg(ap, int) : 0;
      const pb_value* v = va_arg(ap, const pb_value*);
      format_value(out, v, start);
      out.put(c.end);
    } else if (c.kind == 'n') {
      store_count(c, &ap, out.used);
      out.put(c.end);
    } else {
      va_list piece;
      va_copy(piece, ap);
      int n = vsnprintf(buffer + out.used, out.room(), p, piece);
      va_end(piece);
      if (n > 0)
        out.used += static_cast<size_t>(n) < out.room() ? static_cast<size_t>(n) : out.room() - 1;
      skip_arguments(c, &ap);
    }
    if (next)
      *next = saved;
    p = next;
  }
  va_end(ap);
  buffer[out.used] = '\0';
  buffer[size - 1] = '\0';
  global_free(copy);
  return static_cast<int>(out.used);
}

int pb_snprintf(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = pb_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}
