#pragma once
// Probe error codes, their fixed texts, and the per-task record of the last error.
//
// Probe operations return an `err_code` (0 is ERR_NONE).  The detail of a task's last error is
// kept on that task's `err_stack`, which exists from the task's first error operation on (kernel
// space keeps none).  Operations whose failures are expected raise the stack's lock count around
// the call so that they leave no record.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint32_t err_code;

enum : err_code {
  ERR_NONE = 0,
  ERR_GENERAL = 1,
  ERR_NO_MEMORY = 4,
  ERR_TIMEOUT = 10,
  ERR_INVALID_PARAMETER = 14,
  ERR_NOT_SUPPORTED = 19,
  ERR_CRC = 27,
  ERR_OS = 76,
};

// A constant record naming the place of a check.  For assertions the expression holds the whole
// message ("Assertion failed: ...") and the file is the source module's name.
struct err_location {
  const char* file;
  int32_t line;
  const char* expression;
};

struct err_entry {
  err_code code;
  const char* file;
  int32_t line;
  const char* expression;
  char* string;     // the text buffer of the stack this entry belongs to
  err_entry* next;  // older entry; the stack keeps one, so always null
};

constexpr size_t ERR_STACK_TEXT_SIZE = 4096;

struct err_stack {
  int32_t lock_count;  // while above 0 nothing is recorded
  err_entry* entries;  // the current entry: always `entry`
  err_entry entry;
  char text[ERR_STACK_TEXT_SIZE];
};
static_assert(sizeof(void*) != 4 || sizeof(err_stack) == 4128, "err_stack layout");

// The fixed text of a code; the empty text for codes without one (never null).
const char* err_text(err_code code);

// The calling task's stack, created on first use; null in kernel space, or when it cannot be
// created or read.
err_stack* err_stack_get(void);

// Records code, place and a text (a format with '%' is formatted with the library's formatter,
// one without is copied; both cut to 4095 characters).  Returns the code in every case.
err_code err_set_at(err_code code, const char* file, int line, const char* expression,
                    const char* format, ...);
err_code err_vset_at(err_code code, const char* file, int line, const char* expression,
                     const char* format, va_list args);
// Records code and the location's file, line and expression with the empty text.
err_code err_push_at(err_code code, const err_location* location);
// The older form without a place; in kernel space it records nothing.
err_code err_set(err_code code, const char* format, ...);

// The err_code for an OS Error; any Error without its own code gives 76 and is recorded as
// "VANTORIUS Error %d" with the caller's file and line.
err_code err_code_from_error(const char* file, int line, int32_t error);
// The same conversion without recording anything (for the stack's own set-up).
err_code err_code_for_error(int32_t error);

void err_stack_reset(err_stack* stack);
void err_clear(void);
void err_stack_lock(void);
void err_stack_unlock(void);
// The task-key destructor: clears the stack and frees it.
void err_stack_destructor(err_stack* stack);

// Sets up a stack in a block of sizeof(err_stack) bytes.
void err_stack_init(err_stack* stack);
