// Running a task of a virtual AddressSpace.  The task's code runs in its AddressSpace's
// executor; the board hands back its registers at every exit, and the kernel keeps them in the
// task's context: a system call goes through the kernel call interface, a TLB miss is refilled
// from the AddressSpace's page table (or becomes the task's address fault), and anything that
// needs the main loop (a reschedule, an interrupt waiting to be taken, a stopped task) leaves
// for it with the context complete.
#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/processor/debug_support.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"

extern "C" [[noreturn]] void LeaveUserTask(TaskRecord* task);

namespace {

// Back to the main loop with external interrupts enabled: an interrupt that ended the run (or
// came while the exit was handled) is taken here, as a nested exception of kernel code, before
// the loop decides what runs next.  Entering the task again with it still pending would only
// end the run at once, for ever.
[[noreturn]] void Leave(TaskRecord* task) {
  BoardOperations->WriteMSR(kMsrKernel);
  LeaveUserTask(task);
}

void Fault(TaskRecord* task, uint32_t code, uint32_t address) {
  if (DeliverTaskException) DeliverTaskException(&task->Context.Frame, code, address);
  else ReportTaskException(code, address, task->Context.Frame.Pc, task);
}

// The space's executor has gone (its process ended under it): what ran there is lost, as
// after a machine check of the memory it ran in, and nothing of the space can run again.  The
// task stops with the machine check's code, which notifies whoever waits on it; the board's
// executor slot is given back.
constexpr int32_t kExecutorLost = -1;

void ExecutorLost(TaskRecord* task) {
  AddressSpaceRecord* space = task->Space;
  if (space->Executor > 0) {
    BoardOperations->DestroyExecutor(uint32_t(space->Executor));
    space->Executor = kExecutorLost;
  }
  if (ConsolePutString) ConsolePutString("Machine check: the AddressSpace's executor was lost\n");
  ReportTaskException(0xdead0000u, 0, task->Context.Frame.Pc, task);
}

void ToBoard(const TaskContext& c, BoardUserRegisters* r, const TaskRecord* task) {
  r->eax = c.Frame.R3;
  r->edx = c.Frame.R4;
  r->ecx = c.Frame.R5;
  r->ebx = c.R17To30[0];
  r->esp = c.Frame.R1;
  r->ebp = c.R31;
  r->esi = c.R15;
  r->edi = c.R16;
  r->eip = c.Frame.Pc;
  r->eflags = c.Frame.Cr;
  r->fpu_state = uint32_t(uintptr_t(task)) + kTaskFpuOffset;
}

void FromBoard(const BoardUserRegisters& r, TaskContext* c) {
  c->Frame.R3 = r.eax;
  c->Frame.R4 = r.edx;
  c->Frame.R5 = r.ecx;
  c->R17To30[0] = r.ebx;
  c->Frame.R1 = r.esp;
  c->R31 = r.ebp;
  c->R15 = r.esi;
  c->R16 = r.edi;
  c->Frame.Pc = r.eip;
  c->Frame.Cr = r.eflags;
}

// A system call: the trap registers are r3-r7 (eax, edx, ecx, ebx, esi); the task sees the
// result in r3 and the call's scratch registers cleared: r0 and r4-r12 (edx and ecx among
// them), XER, CTR and the arithmetic flags.  The registers a function keeps (ebx, esi, edi,
// ebp, esp) and the others of eflags stay the caller's.
void SystemCall(TaskRecord* task) {
  TaskContext& c = task->Context;
  int32_t result = SystemCallEntry(c.Frame.R3, c.Frame.R4, c.Frame.R5, c.R17To30[0], c.R15);
  c.Frame.R3 = uint32_t(result);
  c.Frame.R0 = 0;
  c.Frame.R4 = 0;
  c.Frame.R5 = 0;
  for (uint32_t& r : c.Frame.R6To12) r = 0;
  c.Frame.Xer = 0;
  c.Frame.Ctr = 0;
  c.Frame.Cr &= ~kCrClearedAfterCall;
}

// A fault on a page the debug agent watches (taken out of the table for it) is the agent's.
bool AgentTakesFault(TaskRecord* task, const BoardUserExit& exit) {
  return AgentHandleAccessFault && CurrentTaskRecord == task &&
         AgentHandleAccessFault(exit.address, exit.access);
}

bool Runnable(const TaskRecord* task) {
  return task->Status == kTaskRunning || task->Status == kTaskStepping;
}

}  // namespace

extern "C" [[noreturn]] void EnterUserTask(TaskRecord* task) {
  AddressSpaceRecord* space = task->Space;
  const BoardOps* ops = BoardOperations;
  for (;;) {
    if (space->Executor == kExecutorLost) {
      ExecutorLost(task);
      Leave(task);
    }
    if (space->Executor <= 0) {
      // The space has no executor to run in: the task cannot run.
      ReportTaskException(0xdead0300u, task->Context.Frame.Pc, task->Context.Frame.Pc, task);
      Leave(task);
    }
    // The task page exists before the space's code first runs, so that a space none of whose
    // tasks has a block yet reads register 14 (and errno) as 0 instead of faulting.
    if (space->TaskPage || EnsureTaskPage(space))
      *reinterpret_cast<volatile uint32_t*>(uintptr_t(space->TaskPage)) = task->Context.R14;
    // A task made to step while it stays in this loop (the debug agent letting one access
    // through a watched page) never passes the main loop's arming: arm it here, or the page
    // stays in place behind the agent and every later access goes unseen.
    if (task->Status == kTaskStepping && ArmStepBreakpoint) ArmStepBreakpoint(task);
    BoardUserRegisters regs;
    ToBoard(task->Context, &regs, task);
    BoardUserExit exit;
    uint32_t kind = ops->RunUserTask(uint32_t(space->Executor), &regs, task->Context.Frame.Msr,
                                     &exit);
    FromBoard(regs, &task->Context);
    switch (kind) {
      case BOARD_EXIT_SYSCALL:
        SystemCall(task);
        // The trap was the instruction being stepped: no further instruction runs.
        if ((task->Context.Frame.Cr & kCrTraceFlag) && Runnable(task)) StepDone(task);
        break;
      case BOARD_EXIT_DATA_TLB_MISS:
      case BOARD_EXIT_INSTR_TLB_MISS:
        if (!RefillTlb(exit.address) && !AgentTakesFault(task, exit))
          Fault(task, AccessFaultCode(exit.access), exit.address);
        break;
      case BOARD_EXIT_DATA_STORAGE:
        Fault(task, AccessFaultCode(exit.access), exit.address);
        break;
      case BOARD_EXIT_INSTR_STORAGE:
        Fault(task, 0xdead0300u, exit.address);
        break;
      case BOARD_EXIT_PROGRAM:
        // An illegal instruction, or a divide error (detail 1), which the board reports as
        // the same program exception: a trap word, or code 4 at the instruction.
        if (TrapWordCheck(&task->Context.Frame) != 0) Fault(task, 4, task->Context.Frame.Pc);
        break;
      case BOARD_EXIT_ALIGNMENT:
        if (TrapWordCheck(&task->Context.Frame) != 0) Fault(task, 0xdead0000u, exit.address);
        break;
      case BOARD_EXIT_BREAKPOINT:
        TaskBreakpointTrap(task, task->Context.Frame.Pc);
        break;
      case BOARD_EXIT_STEP:
        StepDone(task);
        break;
      case BOARD_EXIT_MACHINE_CHECK:
        Fault(task, 0xdead0000u, exit.address);
        break;
      case BOARD_EXIT_LOST:
        ExecutorLost(task);
        break;
      case BOARD_EXIT_PREEMPT:
      default:
        // An interrupt is waiting: it is taken on the way to the main loop.
        Leave(task);
    }
    if (RescheduleRequested || !TaskIsQueued(task) || CurrentTaskRecord != task) Leave(task);
  }
}
