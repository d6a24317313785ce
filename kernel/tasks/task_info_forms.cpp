// The kernel-space forms of the Task calls on a task's words and names.  Each checks its Task
// handle on every attempt and repeats while the operation answers Preempted; the name copies
// keep their address, length and progress in the form's own words between attempts.
#include "kernel/memory/address_space.h"
#include "kernel/calls/kernel_form_support.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"

// Gives kernel code the task operations by Object handle: RunForm turns the handle into a
// KernelObject*, and a lambda passes it to the operation of the same name, which overload
// resolution picks by its first argument. The lambdas capture by reference, so arguments, output
// pointers and words advanced by an attempt live in the form's frame until RunForm returns.
// Operations that copy to or from the caller, or that treat callers differently, also get
// CallerAddressSpace(), asked for inside the lambda.
Error GetTaskPriorityAndWeight(Object task, uint32_t* priority, uint32_t* weight) {
  FORM_SITE();
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return GetTaskPriorityAndWeight(o, priority, weight); });
}

Error GetTaskMaximumPriorityAndWeight(Object task, uint32_t* priority, uint32_t* weight) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    return GetTaskMaximumPriorityAndWeight(o, priority, weight);
  });
}

Error SetTaskPriorityAndWeight(Object task, uint32_t priority, uint32_t weight, uint32_t front) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    return SetTaskPriorityAndWeight(o, priority, weight, front);
  });
}

Error SetTaskMaximumPriorityAndWeight(Object task, Object source, uint32_t maximum_priority,
                                      uint32_t maximum_weight) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    // The source is checked like the form's own object, on every attempt.
    Error error;
    // The pointer stays inside the lambda, since one kept from an earlier attempt could outlive
    // the source while the form was preempted.
    KernelObject* from = CheckObject(source, kClassTask, &error);
    // error has no initial value, so it is read only here, where CheckObject has answered null.
    if (!from) return error;
    return SetTaskMaximumPriorityAndWeight(o, from, maximum_priority, maximum_weight);
  });
}

Error SetTaskArgument(Object task, uint32_t value) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) { return SetTaskArgument(o, value); });
}

Error GetTaskArgument(Object task, uint32_t* value) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) { return GetTaskArgument(o, value); });
}

Error GetTaskTimer(Object task, uint32_t timer, Time* value) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) { return GetTaskTimer(o, timer, value); });
}

Error SetTaskTimer(Object task, uint32_t timer, const Time* value) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) { return SetTaskTimer(o, timer, value); });
}

Error SetTaskInterruptVector(Object task, uint32_t address) {
  FORM_SITE();
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return SetTaskInterruptVector(o, address); });
}

Error SetTaskName(Object task, uint32_t buffer, uint32_t length) {
  FORM_SITE();
  // Declared outside the lambda so that it survives a Preempted answer. If a 20-byte name is cut
  // after 8 bytes, the next attempt starts with progress 8, length 12 and buffer 8 further on, and
  // the terminator lands at index 20; a progress reset to 0 would put the last 12 bytes over the
  // first ones.
  uint32_t progress = 0;
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    return SetTaskName(o, CallerAddressSpace(), &buffer, &length, &progress);
  });
}

Error SetTaskExecutableFile(Object task, uint32_t buffer, uint32_t length) {
  FORM_SITE();
  // The operation checks length against the capacity left after progress, so the two must stay in
  // step between attempts.
  uint32_t progress = 0;
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    return SetTaskExecutableFile(o, CallerAddressSpace(), &buffer, &length, &progress);
  });
}

// Copies at most length bytes and no terminator, so a caller needs name_length to find the end of
// the name.
Error GetTaskExecutableFile(Object task, uint32_t buffer, uint32_t length, uint32_t* name_length) {
  FORM_SITE();
  uint32_t progress = 0;
  Error error = RunForm(task, kClassTask, [&](KernelObject* o) {
    return GetTaskExecutableFile(o, CallerAddressSpace(), &buffer, &length, &progress);
  });
  // On success progress holds the whole name's length, not the bytes copied: a 30-byte name read
  // with length 10 delivers 10 bytes and reports 30. After an error the output is left alone.
  if (error == Success && name_length) *name_length = progress;
  return error;
}

Error GetTaskStackLimits(Object task, uint32_t* low, uint32_t* high) {
  FORM_SITE();
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return GetTaskStackLimits(o, low, high); });
}

Error SetTaskStackLimits(Object task, uint32_t low, uint32_t high) {
  FORM_SITE();
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return SetTaskStackLimits(o, low, high); });
}

Error SetTaskRunFlags(Object task, uint32_t flags) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) { return SetTaskRunFlags(o, flags); });
}

Error GetTaskRunFlags(Object task, uint32_t* flags) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) { return GetTaskRunFlags(o, flags); });
}

Error PostTaskAgentEvent(Object task, uint32_t word) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) { return PostTaskAgentEvent(o, word); });
}

// The fourth argument is unnamed and has no effect.
Error SetTaskInheritedWords(Object task, uint32_t word1, uint32_t word2, uint32_t) {
  FORM_SITE();
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return SetTaskInheritedWords(o, word1, word2); });
}

Error ReadTaskStackPointer(Object task, uint32_t* value, uint32_t live) {
  FORM_SITE();
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return ReadTaskStackPointer(o, value, live); });
}

Error WriteTaskStackPointer(Object task, uint32_t value, uint32_t live) {
  FORM_SITE();
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return WriteTaskStackPointer(o, value, live); });
}

Error ReadTaskRegister(Object task, uint32_t number, uint32_t* value, uint32_t live) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    // The caller's space decides which registers can be reached: from a virtual one only the saved
    // context, otherwise live processor registers too.
    return ReadTaskRegister(o, CallerAddressSpace(), number, value, live);
  });
}

// Register 14 is the one live write a task may make to itself; for other numbers a nonzero live on
// the current task answers TaskMustNotBeCurrentTask.
Error WriteTaskRegister(Object task, uint32_t number, uint32_t value, uint32_t live) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    return WriteTaskRegister(o, CallerAddressSpace(), number, value, live);
  });
}

// The address, buffer and length are the form's own words, advanced by each attempt.
Error WriteTaskMemory(Object task, uint32_t address, uint32_t buffer, uint32_t length) {
  FORM_SITE();
  return RunForm(task, kClassTask, [&](KernelObject* o) {
    // No progress count is needed because no total is reported: with 1024 of 4096 bytes done, the
    // next attempt copies 3072 bytes from buffer + 1024 to address + 1024.
    return WriteTaskMemory(o, CallerAddressSpace(), &address, &buffer, &length);
  });
}

Error WriteTaskMemoryValue(Object task, uint32_t address, uint32_t size, uint32_t value) {
  FORM_SITE();
  // Needs no caller space, as the data travels in value itself.
  return RunForm(task, kClassTask,
                 [&](KernelObject* o) { return WriteTaskMemoryValue(o, address, size, value); });
}

Error ReservedTaskCallA(Object task, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t*) {
  FORM_SITE();
  // The handle still goes through RunForm, but the operation's answer is fixed and neither output
  // word is written.
  return RunForm(task, kClassTask, [&](KernelObject*) { return NotSupported; });
}
