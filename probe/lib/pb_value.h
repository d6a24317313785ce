#pragma once
// Values of any bit width, or vectors of them, with tags that say how to read them, and the
// library's formatter: the standard formatted printing plus the conversion %v (and %*v, whose
// int argument is the first element to print) for a `pb_value` pointer.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum : uint16_t {
  VAL_BIG_ENDIAN = 0x0001,       // an element's bytes are stored most significant first
  VAL_TRANSLATED_MASK = 0x000C,  // 4 prints the tag 'p', 8 the tag 'v'
  VAL_TRANSLATED_P = 0x0004,
  VAL_TRANSLATED_V = 0x0008,
  VAL_TAG_R = 0x0010,
  VAL_TAG_I = 0x0020,
};

struct pb_value {
  uint32_t size;      // bytes of the whole record, header and data
  uint16_t elm_bits;  // significant bits per element
  uint16_t elm_size;  // bytes per element (elm_size * 8 >= elm_bits)
  uint16_t elm_count;
  uint16_t elm_flags;
  uint8_t data[];     // element i at byte i * elm_size
};
static_assert(offsetof(pb_value, data) == 12, "pb_value header layout");

// Byte `byte` of element `index`, byte 0 the least significant, with the bits beyond elm_bits
// cleared; 0 for a byte number not below elm_size.
uint8_t val_get_byte(const pb_value* value, unsigned index, unsigned byte);

// Formats one element as lower-case hexadecimal "0x..." with a ':' between groups of 32 bits
// and the tag letters; a value that does not fit shows its most significant part.  Returns the
// characters written including the NUL (0 when size is below 3).  A negative size is unlimited.
int val_format_element(const pb_value* value, unsigned index, unsigned bit_offset, char* buffer,
                       int size);

// Returns the number of characters written (the buffer is always terminated), or -1 for a size
// of 0 or less (buffer untouched) and when the format cannot be copied.
int pb_vsnprintf(char* buffer, int size, const char* format, va_list args);
int pb_snprintf(char* buffer, int size, const char* format, ...);
