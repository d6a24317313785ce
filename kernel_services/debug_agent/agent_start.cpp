// The agent's start, its tick and service callback, the wake-up hook, the operations table
// it is built on, and the board under its link: the serial port it shares with the console,
// the time, the cache and the link password's window.
#include "kernel/clocks/clock.h"
#include "kernel/board/bsp.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/callback.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "kernel_services/debug_agent/agent_target.h"
#include "kernel_services/resource_manager/password_digest.h"
#include "kernel_services/startup/boot_modules.h"

// The board's register reads (absent in images without the board support's own part).
uint32_t BSP_ReadWord(uint32_t address) __attribute__((weak));
uint8_t BSP_ReadByte(uint32_t address) __attribute__((weak));
void SerialDebugPutChar(int c) __attribute__((weak));
void SerialResetConsoleBusy() __attribute__((weak));
// The serial layer's port words: the agent shares the console's port.
extern uint32_t* SerialConsolePort __attribute__((weak));
extern uint32_t* SerialAgentPort __attribute__((weak));
// The network mini-stack's UDP send to the locked host (absent: replies over UDP are lost).
void NetSendAgentUdp(uint32_t address, uint32_t port, const uint8_t* bytes, uint32_t count,
                     bool remote) __attribute__((weak));
// Steps the network mini-stack, DebugSnoop and the kernel shell's worker add to the agent.
void DebugSnoopStart() __attribute__((weak));
void ShellWorkerStart() __attribute__((weak));
void ShellWorkerStep() __attribute__((weak));
void TftpDownloadTimeout() __attribute__((weak));

namespace {

KernelCallback ServiceCallback;
KernelCallback TickNode;
uint32_t WakeUpPending;

// The board's link password: a read-only window beside the system secret (a length word, then
// the bytes), written once by provisioning.
constexpr uint32_t kPasswordWindow = 0xE0000F00;
constexpr uint32_t kPasswordLength = kPasswordWindow, kPasswordBytes = kPasswordWindow + 4;
constexpr uint32_t kStalledSeconds = 10;

void ServiceRoutine(uint32_t) {
  AgentTick(0);
  if (SystemHalted) AgentServiceLink();
}

const char* BoardName() { return BSP_GetBoardName ? BSP_GetBoardName() : ""; }

}  // namespace

void AgentTick(uint32_t) {
  if (CurrentTaskRecord && AgentProfileSample)
    AgentProfileSample(CurrentTaskRecord, AgentTaskPc(CurrentTaskRecord));
  if (AgentActionBudget) AgentActionBudget--;
  AgentSerialTick();
  DriverTimerTick();
  AgentUdpIdleCheck();
  if (TftpDownloadTimeout) TftpDownloadTimeout();
  AgentServiceLink();
  if (ShellWorkerStep) ShellWorkerStep();
}

void AgentWakeUp(uint32_t mode) {
  switch (mode) {
    case 0:
      WakeUpPending = 1;
      PostKernelCallback(&ServiceCallback, 0);
      break;
    case 1:
      if (WakeUpPending || SystemHalted) PostKernelCallback(&ServiceCallback, 0);
      break;
    case 2:
      WakeUpPending = 0;
      break;
    case 3:
      PostKernelCallback(&ServiceCallback, 0);
      break;
    default:
      break;
  }
}

void AgentStart() {
  if (!NotifyIntervalShift) NotifyIntervalShift = 1;
  AgentTaskRing = nullptr;
  AgentSpaceRing = nullptr;
  AgentPendingHead = AgentPendingTail = nullptr;
  if (&SerialAgentPort && &SerialConsolePort) SerialAgentPort = SerialConsolePort;
  InitializeMonitor(nullptr);
  AddTickRoutine(&TickNode, AgentTick, 0, "Debug agent tick");
  InitializeKernelCallback(&ServiceCallback, ServiceRoutine, nullptr);
  AgentAddTask(&AgentSystemTask);
  static char name[] = "System";
  AgentSystemTask.NameBuffer = name;
  AgentSystemTask.NameCapacity = sizeof name;
  AgentSystemTask.NameLength = sizeof name - 1;
  AgentSystemTask.Space = KernelSpace;
  if (DebugSnoopStart) DebugSnoopStart();
  BuildCrc16Table(0x1021);
  if (ShellWorkerStart) ShellWorkerStart();
}

void AgentFillOperations(AgentOperations* t) {
  *t = {};
  t->Version = kAgentOperationsVersion;
  t->VersionText = AgentVersionText;
  t->BoardName = BoardName;
  t->NoticeText = AgentNoticeText;
  t->Connect = AgentConnect;
  t->Quit = AgentQuit;
  t->Panic = AgentPanic;
  t->ProduceNotification = AgentProduceNotification;
  t->ProcessPendingEvent = AgentProcessPendingEvent;
  t->AnswerSystemCall = AgentAnswerSystemCall;
  t->TextCommand = AgentTextCommand;
  t->TextHelp = AgentTextHelp;
  t->ProcessInfo = AgentProcessInfo;
  t->AttachTask = AgentAttachTask;
  t->DetachTask = AgentDetachTask;
  t->Unsupported = AgentUnsupported;
  t->LoaderCommand = AgentLoaderCommand;
  t->SetAttribute = AgentSetAttribute;
  t->TerminateTask = AgentTerminateTask;
  t->StepTask = AgentStepTask;
  t->GoTask = AgentGoTask;
  t->HaltTask = AgentHaltTask;
  t->Unsupported2 = AgentUnsupported;
  t->SetBreakpoint = AgentSetBreakpoint;
  t->ClearBreakpoint = AgentClearBreakpoint;
  t->SetWatchpoint = AgentSetWatchpoint;
  t->ClearWatchpoint = AgentClearWatchpoint;
  t->ReadRegister = AgentReadRegister;
  t->WriteRegister = AgentWriteRegister;
  t->ReadMemory = AgentReadMemory;
  t->WriteMemory = AgentWriteMemory;
  t->WriteVerified = AgentWriteVerified;
  t->FillMemory = AgentFillMemory;
  t->MemoryWritten = AgentMemoryWritten;
  t->BufferQuery0 = AgentBufferQuery0;
  t->BufferQuery1 = AgentBufferQuery1;
  t->ProfileRate = AgentProfileRate;
  t->FlushProfile = AgentFlushProfile;
  t->AllocTracepoint = AgentAllocTracepoint;
  t->FindTracepoint = AgentFindTracepoint;
  t->FreeTracepoint = AgentFreeTracepoint;
  t->Timestamp = AgentTimestamp;
  t->SetActionBudget = AgentSetActionBudget;
  t->AllocActions = AgentAllocActions;
  t->FreeActions = AgentFreeActions;
}

// The boot module reports the agent in the module list (AgentStart has run by then) and keys
// the challenges' generator by drawing once: here, in the Initial task with the clocks chosen,
// its entropy pool can time the kernel calls it makes, which the agent's own service (outside
// any task) should not make.
namespace {
int DebugAgentInit() {
  if (AgentRandomBytes) {
    uint8_t first[4];
    AgentRandomBytes(first, sizeof first);
  }
  return 0;
}
int DebugAgentDependencyFailed(const char*) { return 0; }
BootModule DebugAgentModule = {DebugAgentInit, DebugAgentDependencyFailed, "Debug (TRAVIK)",
                               nullptr, 0, nullptr, 0, 0, 0};
}  // namespace
BOOT_MODULE(BOOT_ORDER_DEBUG_AGENT, DebugAgentModule);

// --- The board under the link ---------------------------------------------------------------

uint32_t AgentActionBudget;

uint32_t AgentTickRate() { return GetTickRate(); }
uint32_t AgentTickCount() { return TicksProcessed; }

void AgentLinePutChar(uint8_t c) {
  if (SerialDebugPutChar) SerialDebugPutChar(c);
}

void AgentLineReleased() {
  if (SerialResetConsoleBusy) SerialResetConsoleBusy();
}

void AgentUdpSend(const uint8_t* bytes, uint32_t count) {
  if (NetSendAgentUdp)
    NetSendAgentUdp(AgentUdpHostAddress(), AgentUdpSession.HostPort, bytes, count,
                    AgentUdpSessionIsRemote());
}

void AgentFlushDataCache(const void* address, uint32_t length) {
  FlushDataCacheRange(uint32_t(uintptr_t(address)), length);
}

bool AgentTransportIdle() {
  // The transmit interrupt that moves the line on is let in.  A line that has not moved for a
  // tenth of a second is given its next byte again (the port may have dropped one it could not
  // queue, and then no completion comes); one that has not moved for ten seconds is given up
  // (its port is gone or refuses the agent's bytes).
  static LinkChannel* last_channel;
  static int32_t last_count;
  static uint64_t since, kicked;
  uint64_t now = ReadTimeBase();
  if (LinkTransmitting != last_channel || !LinkTransmitting ||
      LinkTransmitting->Outgoing.CursorCount != last_count) {
    last_channel = LinkTransmitting;
    last_count = LinkTransmitting ? LinkTransmitting->Outgoing.CursorCount : 0;
    since = kicked = now;
  } else if (now - since > uint64_t(kStalledSeconds) * kTimeBaseFrequency) {
    return false;
  } else if (now - kicked > kTimeBaseFrequency / 10 && AgentTransport != kAgentTransportUdp) {
    kicked = now;
    AgentSerialTransmitNext();
  }
  // Waiting for the interrupt rather than spinning leaves the board's device models the
  // processor (the tick ends the wait when nothing else does).
  uint32_t state = GetInterruptState();
  EnableInterrupts();
  WaitForInterrupt();
  SetInterruptState(state);
  return true;
}

void AgentLoadLinkPassword() {
  if (!BSP_ReadWord || !BSP_ReadByte) return;
  uint32_t length = BSP_ReadWord(kPasswordLength);
  uint8_t password[kLinkPasswordMax];
  if (length == 0 || length > kLinkPasswordMax) return;
  for (uint32_t i = 0; i < length; i++) password[i] = BSP_ReadByte(kPasswordBytes + i);
  MonitorSetLinkPassword(password, length);
  for (uint8_t& b : password) b = 0;
}

// The loader's TFTP server when a download names none: the host of the UDP session.
uint32_t AgentHostAddress() { return AgentUdpHostAddress(); }
