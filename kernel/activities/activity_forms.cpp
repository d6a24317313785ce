// The kernel-space forms of the activity, connection and task-control calls.  A send, receive
// or wait that must wait parks the calling kernel task; the main loop's activity dispatch puts
// the outcome into the task's result register when the operation ends.
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_form_support.h"
#include "kernel/tasks/task.h"

// Gives kernel-space callers entry points that take Object values, and passes the resolved
// KernelObject to the function of the same or a similar name that does the work. Calls that may
// have to wait go through RunWaitingForm, or through AwaitOutcome in the receive; the others go
// through RunForm with the class expected of their first argument. Two macros spell out the common
// shape for activities and tasks.
Error SynchronousSend(Object object, uint32_t list, uint32_t no_wait) {
  FORM_SITE();
  return RunWaitingForm(object, kClassConnection, [&](KernelObject* o) {
    return SynchronousSendCall(o, list, no_wait != 0);
  });
}

Error SynchronousReceive(Object object, uint32_t list) {
  FORM_SITE();
  // Any waitable class: the object's own state and one Link are checked here.
  if (!object) return NULLObjectSpecified;
  auto* o = reinterpret_cast<KernelObject*>(uintptr_t(object));
  // One Link is followed before the state check, so the errors reported are those of the target
  // and not of the Link.
  if (IsClass(o, kClassLink)) o = LinkTarget(o);
  if (o->StateFlags & kObjectStateErrorBits) return GetObjectStateError(o);
  // Preemption goes off before the receive starts, and this function does not turn it on again
  // before AwaitOutcome gets the answer.
  PreemptionAllowed = 0;
  return AwaitOutcome(SynchronousReceiveCall(o, list));
}

// Both result pointers go down twice, as plain addresses and as pointers. The argument types
// select the KernelObject overload, so the form does not call itself.
Error WaitForActivity(Object task, uint32_t* user_word, uint32_t* status) {
  FORM_SITE();
  return RunWaitingForm(task, kClassTask, [&](KernelObject* o) {
    return WaitForActivity(o, uint32_t(uintptr_t(user_word)), uint32_t(uintptr_t(status)),
                           user_word, status);
  });
}

Error AsynchronousSend(Object activity, Object connection, uint32_t list) {
  FORM_SITE();
  return RunForm(activity, kClassActivity, [&](KernelObject* a) {
    Error error;
    // The second object is resolved by hand, so its error and its class are checked here. The last
    // argument is true for a send and false for a receive, as in EndInterrupt.
    KernelObject* c = ResolveObject(KernelSpace, connection, &error, true);
    if (!c) return error;
    if (!IsClass(c, kClassConnection)) return IncorrectObjectType;
    return ActivitySend(a, c, list);
  });
}

// There is no class check on the object, because ActivityReceive accepts semaphores and other
// classes as well as connections.
Error AsynchronousReceive(Object activity, Object object, uint32_t list) {
  FORM_SITE();
  return RunForm(activity, kClassActivity, [&](KernelObject* a) {
    Error error;
    KernelObject* o = ResolveObject(KernelSpace, object, &error, false);
    if (!o) return error;
    return ActivityReceive(a, o, list);
  });
}

// Needs a parameter called activity in the enclosing function. The ## drops the comma when there
// are no further arguments, so ResumeActivity becomes name(a).
#define ACTIVITY_FORM(name, ...)                                                   \
  FORM_SITE();                                                                     \
  return RunForm(activity, kClassActivity, [&](KernelObject* a) { return name(a, ##__VA_ARGS__); })

// A null previous is allowed; the old status is then not stored.
Error CancelActivity(Object activity, uint32_t* previous) { ACTIVITY_FORM(CancelActivity, previous); }
Error ResumeActivity(Object activity) { ACTIVITY_FORM(ResumeActivity); }
Error SetActivityBuffers(Object activity, uint32_t list) { ACTIVITY_FORM(SetActivityBuffers, list); }
Error SetActivityUserError(Object activity, uint32_t value) {
  ACTIVITY_FORM(SetActivityUserError, value);
}
Error SetActivityPriority(Object activity, uint32_t priority) {
  ACTIVITY_FORM(SetActivityPriority, priority);
}
Error GetActivityStatus(Object activity) { ACTIVITY_FORM(GetActivityStatus); }
Error SuspendActivity(Object activity) { ACTIVITY_FORM(SuspendActivity); }

// The expression is written in terms of t, the resolved task object, and its value becomes the
// form's answer.
#define TASK_FORM(expression)                                                       \
  FORM_SITE();                                                                      \
  return RunForm(task, kClassTask, [&](KernelObject* t) { return expression; })

Error CheckForActivity(Object task, uint32_t* user_word, uint32_t* status) {
  TASK_FORM(CheckForActivity(t, user_word, status));
}
Error CreateActivity(Object task, uint32_t priority, uint32_t notify, uint32_t user_word,
                     Object* activity) {
  TASK_FORM(CreateActivity(t, priority, notify, user_word, activity));
}
Error CreateSendActivity(Object task, Object* activity) { TASK_FORM(CreateSendActivity(t, activity)); }
Error RunTask(Object task) { TASK_FORM(KernelRunTask(TaskOfObject(t))); }
Error HaltTask(Object task) { TASK_FORM(HaltTaskRecord(TaskOfObject(t))); }
Error ContinueTask(Object task) { TASK_FORM(ResumeTask(TaskOfObject(t), 1)); }
Error ExitTask(Object task, uint32_t status) { TASK_FORM(ExitTaskRecord(TaskOfObject(t), status)); }
Error RaiseTaskException(Object task, uint32_t code, uint32_t address) {
  // The comma expression discards the report's own result and answers Success. The outer
  // parentheses are needed, as the macro takes a single argument.
  TASK_FORM((ReportTaskException(code, address, GetTaskProgramCounter(TaskOfObject(t)),
                                 TaskOfObject(t)),
             Success));
}
Error GetCurrentActivity(Object task, Object* activity) { TASK_FORM(GetCurrentActivity(t, activity)); }
Error GetCurrentActivityPriority(Object task, uint32_t* priority) {
  TASK_FORM(GetCurrentActivityPriority(t, priority));
}
Error SetCurrentActivityPriority(Object task, uint32_t priority) {
  TASK_FORM(SetCurrentActivityPriority(t, priority));
}

Error CreateConnection(Object space, uint32_t option1, uint32_t option2, Object* end1,
                       Object* end2) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* s) {
    return CreateConnection(s, option1, option2, end1, end2);
  });
}

Error CreateTask(Object space, uint32_t entry, uint32_t name_size, uint32_t executable_size,
                 Object* task, Object* activity) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* s) {
    return CreateTask(s, entry, name_size, executable_size, task, activity);
  });
}

// Only the first space is resolved here; other_space is passed on as the Object it came in as.
Error CreatePeerConnection(Object space, Object* connection, Object other_space, uint32_t index) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* s) {
    return CreatePeerConnection(s, connection, other_space, index);
  });
}
