// Waiting on the task's own alarm, transfers bounded by a time, and the library's non-local
// jump (which restores the current activity's priority with the registers).
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// The saved context of SaveExecutionContext: the PowerPC roles of the words are kept, and the
// x86 registers a function must preserve sit in their register slots (ebx in r14, esi in r15,
// edi in r16, ebp in r31).
struct JumpBuffer {
  uint32_t Lr;           // the return address of the matching Save
  uint32_t Sp;           // the stack pointer after that return
  uint32_t R2;
  uint32_t R13To31[19];
  uint32_t Reserved1[36];
  uint32_t Priority;     // word 58: the current activity's priority when saved
  uint32_t Reserved2[5];
  int32_t Status;        // word 64: the time-out call's completion status
  uint32_t Reserved3;
};
static_assert(__builtin_offsetof(JumpBuffer, Priority) == 58 * 4 &&
                  __builtin_offsetof(JumpBuffer, Status) == 64 * 4,
              "JumpBuffer words are fixed");

extern "C" {
__attribute__((returns_twice)) int32_t SaveExecutionContext(JumpBuffer* buffer);
[[noreturn]] void RestoreExecutionContext(JumpBuffer* buffer, int32_t value);
// The priority halves, called by the assembly of the two above.
void SaveActivityPriority(JumpBuffer* buffer);
void RestoreActivityPriority(JumpBuffer* buffer);
}

// The largest Time: "never".
constexpr Time kTimeNever = {0x7fffffff, 0};

Error Sleep(const Time* relative);
Error SleepSeconds(int32_t seconds);
Error SleepUntil(const Time* absolute);
Error CancelSleepAlarm();

Error CallWithTimeout(Object connection, MessageBuffer* list, const Time* time, uint32_t absolute,
                      uint32_t operation);
Error ReceiveWithTimeout(Object connection, MessageBuffer* list, const Time* relative);
Error SendWithTimeout(Object connection, MessageBuffer* list, const Time* relative);
Error ReceiveWithDeadline(Object connection, MessageBuffer* list, const Time* absolute);
uint32_t TimeoutCompletion(uint32_t user_word, uint32_t* a, uint32_t* b, uint32_t* c);
#if !FIRMWARE_KERNEL
Error GetCurrentTime(Time* now);
#endif
