/*
 * Gives the fixed text of a code and keeps the calling task's last error in a single entry. The
 * setters ask recording_stack for the task's stack and then let record overwrite the entry;
 * without a stack, or while its lock count is above 0, they leave no trace. They hand back the
 * code they were given, so a caller can return their result directly. In kernel space
 * err_stack_get gives null, which turns recording, clearing and locking into no-ops there.
 */
#include "probe/lib/pb_error.h"

#include <string.h>

#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/pb_value.h"

namespace {

// Shared by codes 19, 20 and 40; kNotStopped serves 18 and 41.
const char kNotSupported[] = "this functionality is not supported on this target";
const char kNotStopped[] = "the target is not stopped";

// Indexed by code; codes without a text are null here and read as the empty text.
const char* const kTexts[] = {
  /* 0 */ "error none",
  "general error",
  "target is not in debug mode",
  "target is already in debug mode",
  "could not allocate memory",
  "ambiguous command",
  "no match",
  "invalid address",
  "general FPGA error",
  "EJTAG error",
  /* 10 */ "timeout",
  "run",
  "interrupt",
  "test failed",
  "invalid parameter",
  "configuration verification failure",
  "no target selected",
  "the target is not running",
  kNotStopped,
  kNotSupported,
  /* 20 */ kNotSupported,
  "The currently selected core is an OTHER core, which cannot perform the requested operation. "
  "Use the \"tl\" command to list configured cores and \"t\" to select one.",
  "NULL communications device",
  "invalid memory index",
  "invalid address range",
  "no more breakpoint slots available",
  "configuration integrity error",
  "CRC check error",
  "flash error",
  "ThreadX general error",
  /* 30 */ "Invalid/unexpected message type",
  "unexpected heap write pending",
  "unexpected read pending",
  "unexpected heap read pending",
  "unexpected instruction read pending",
  "dbscript error",
  "comm thread exited",
  "permission denied by memory range",
  "couldn't find a valid access size to use",
  "port reset",
  /* 40 */ kNotSupported,
  kNotStopped,
  "failed to single step the target",
  "bad value for this register",
  "bad register ID",
  "Shadow not equal to register value",
  "timeout in memory access",
  "failed to halt the target",
  "unhandled target-specific command",
  "no template available for this target",
  /* 50 */ "failed to acquire the target mutex",
  "failed to release the target mutex",
  "failed to create the target mutex",
  "failed to delete the target mutex",
  "invalid target ID",
  "memory read error",
  "memory write error",
  "memory alignment error",
  "PPC COP error",
  "This register is not currently available for this operation",
  /* 60 */ "Target power off",
  "Register is read only",
  "breakpoint already set at this address",
  "end of file encountered",
  "option too long",
  "no set command",
  "could not open file",
  "reboot requested",
  "wrong protocol version",
  "PC was unexpectedly reset",
  /* 70 */ "exception",
  "probe output pins are disabled",
  "Register is write only",
  nullptr,
  nullptr,
  "Probe has shut down.  Please contact Quorvane Technical support for more information.",
  "VANTORIUS error",
  "error translating virtual address",
  "cannot modify read-only option",
  nullptr,
  /* 80 */ nullptr,
  "no space left on device",
  "the line is a comment",
  "connection rejected",
  nullptr,
  "protocol consistency check failure",
  "pod link down",
  nullptr,
  "inconsistent configuration",
};
static_assert(sizeof kTexts / sizeof kTexts[0] == 89, "one text slot per code 0..88");

// Reported by both err_vset_at and err_push_at, through recording_stack.
const err_location kSetAtEntry = {"pb_error.c", __LINE__,
                                  "Assertion failed: stack->entries && stack->entries->string"};
const err_location kResetEntry = {"pb_error.c", __LINE__,
                                  "Assertion failed: s->entries && s->entries->string"};

// Replaces the stack's one entry.  The text may already be the buffer (formatted in place) or
// lie inside it, so it is moved rather than copied.
void record(err_stack* stack, err_code code, const char* file, int line, const char* expression,
            const char* text) {
  err_entry* e = stack->entries;
  e->next = nullptr;
  // A null text is stored as the empty text, so the entry's string can be read without a null
  // test.
  if (!text)
    text = "";
  // Text formatted in place is already terminated in the buffer and needs no move.
  if (text != e->string) {
    // The bound leaves room for the NUL: a text of 5000 characters gives n = 4095, and the NUL
    // goes into the last byte, index 4095.
    size_t n = strnlen(text, ERR_STACK_TEXT_SIZE - 1);
    memmove(e->string, text, n);
    e->string[n] = '\0';
  }
  e->code = code;
  // File and expression are kept as pointers, not copied, so they must outlive the entry; string
  // literals and static locations do.
  e->file = file;
  e->line = line;
  e->expression = expression;
}

// The stack to record into, or null when nothing may be recorded.
err_stack* recording_stack(const err_location* violation) {
  err_stack* s = err_stack_get();
  // The lock is tested before the entry, so a locked stack is neither written nor checked.
  if (!s || s->lock_count > 0)
    return nullptr;
  if (!s->entries || !s->entries->string) {
    // dtrap may return, so the null result is still needed to keep the callers from writing
    // through a missing pointer.
    dtrap(violation);
    return nullptr;
  }
  return s;
}

}  // namespace

const char* err_text(err_code code) {
  // The range test must come first, as it guards the index: 89 and above never reach the table,
  // while 73 does and finds null. Both give the empty text.
  if (code >= sizeof kTexts / sizeof kTexts[0] || !kTexts[code])
    return "";
  return kTexts[code];
}

void err_stack_init(err_stack* stack) {
  stack->lock_count = 0;
  // The stack points into its own block here and at its text buffer below. A bytewise copy would
  // still refer to the first block, so a stack has to stay where it was set up.
  stack->entries = &stack->entry;
  stack->entry = err_entry{ERR_NONE, nullptr, 0, nullptr, stack->text, nullptr};
  stack->text[0] = '\0';
}

err_stack* err_stack_get(void) {
#if defined(FIRMWARE_KERNEL)
  return nullptr;
#else
  err_stack* stack = nullptr;
  // The reason for the failure is dropped; callers see null and go on without a record.
  if (get_err_stack(&stack) != ERR_NONE)
    return nullptr;
  return stack;
#endif
}

err_code err_vset_at(err_code code, const char* file, int line, const char* expression,
                     const char* format, va_list args) {
  err_stack* s = recording_stack(&kSetAtEntry);
  if (!s)
    return code;
  const char* text = format;
  // A format without '%' is stored as it stands and the arguments stay unread. A null format skips
  // the search and ends up as the empty text.
  if (format && strchr(format, '%')) {
    // Formats straight into the entry's buffer; record then finds text equal to that buffer and
    // fills in only the other fields.
    pb_vsnprintf(s->entries->string, ERR_STACK_TEXT_SIZE - 1, format, args);
    text = s->entries->string;
  }
  record(s, code, file, line, expression, text);
  return code;
}

err_code err_set_at(err_code code, const char* file, int line, const char* expression,
                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  err_vset_at(code, file, line, expression, format, args);
  va_end(args);
  return code;
}

err_code err_set(err_code code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Passing no place also wipes the file, line and expression of an earlier error, so they cannot
  // be taken for this one's.
  err_vset_at(code, nullptr, 0, nullptr, format, args);
  va_end(args);
  return code;
}

err_code err_push_at(err_code code, const err_location* location) {
  err_stack* s = recording_stack(&kSetAtEntry);
  if (!s)
    return code;
  // The entry is replaced whole, including its text. When a failure is pushed again at each level
  // on its way up, the outermost place is the one that remains.
  if (location)
    record(s, code, location->file, location->line, location->expression, "");
  else
    record(s, code, nullptr, 0, nullptr, "");
  return code;
}

// For example 209 becomes 10 and 210 becomes 4, while 133 has no case and becomes 76.
err_code err_code_for_error(int32_t error) {
  switch (error) {
    case PB_OS_SUCCESS: return ERR_NONE;
    case PB_OS_OPERATION_NOT_IMPLEMENTED: return ERR_NOT_SUPPORTED;
    case PB_OS_OPERATION_TIMED_OUT: return ERR_TIMEOUT;
    case PB_OS_MEMORY_ALLOCATION_FAILED: return ERR_NO_MEMORY;
    default: return ERR_OS;
  }
}

err_code err_code_from_error(const char* file, int line, int32_t error) {
  err_code code = err_code_for_error(error);
  // Code 76 alone does not tell which Error occurred, so its number is kept in the text: 142
  // returns 76 and records "VANTORIUS Error 142". Error 209 returns 10 and leaves the earlier
  // record as it was.
  if (code == ERR_OS)
    err_set_at(ERR_OS, file, line, nullptr, "VANTORIUS Error %d", static_cast<int>(error));
  return code;
}

void err_stack_reset(err_stack* s) {
  if (!s)
    return;
  // Drops all nested locks at once, and does so even when the entry turns out to be missing.
  s->lock_count = 0;
  if (!s->entries || !s->entries->string) {
    dtrap(&kResetEntry);
    return;
  }
  // File, line and expression keep their old values, so they describe an error only while the code
  // is not ERR_NONE.
  s->entries->code = ERR_NONE;
  s->entries->string[0] = '\0';
}

// Unlike err_stack_reset, this works on the calling task's own stack, leaves the lock count alone
// and passes over a missing entry without a trap.
void err_clear(void) {
  err_stack* s = err_stack_get();
  if (!s || !s->entries || !s->entries->string)
    return;
  s->entries->code = ERR_NONE;
  s->entries->string[0] = '\0';
}

void err_stack_lock(void) {
  err_stack* s = err_stack_get();
  // Locks nest: after two locks and one unlock the count is 1 and recording is still off. Each
  // lock needs its unlock on every path out.
  if (s)
    s->lock_count++;
}

void err_stack_unlock(void) {
  err_stack* s = err_stack_get();
  // Stopping at 0 keeps a surplus unlock from making the count negative, which would let a later
  // lock go without effect. It also covers a stack that could not be had at lock time but exists
  // now.
  if (s && s->lock_count > 0)
    s->lock_count--;
}

void err_stack_destructor(err_stack* stack) {
  // Works on the pointer handed in rather than on err_stack_get, which would allocate a fresh
  // stack if the task's key no longer held one.
  if (!stack)
    return;
  if (stack->entries && stack->entries->string) {
    stack->entries->code = ERR_NONE;
    stack->entries->string[0] = '\0';
  }
  // Matches the global_alloc in get_err_stack; entry and text lie inside the block and go with it.
  global_free(stack);
}
