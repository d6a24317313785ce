// The board's interrupt path, end to end on the UIC models: board start-up registers the four
// controllers; the test device's line (UIC2 input 31) and status-set bits of UIC1 inputs stand
// for device sources.  Every case runs in one kernel task at priority 100.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "bsp/board/board_startup.h"
#include "bsp/interrupts/bridge_irq_mapping.h"
#include "bsp/interrupts/exception_forwarder.h"
#include "bsp/interrupts/interrupt_controller.h"
#include "bsp/interrupts/level_tree.h"
#include "bsp/interrupts/uic.h"
#include "kernel/board/bsp.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bsp_interrupts";

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
constexpr uint32_t kTestVector = 127;  // UIC2 input 31
constexpr uint32_t kUic1 = 0x0D0;
constexpr uint32_t kUic1SetStatus = kUic1 + 1, kUic1Enable = kUic1 + 2;
inline uint32_t Bit(uint32_t vector) { return 0x80000000u >> ((vector - 32) % 32); }

char log[64];
volatile uint32_t log_length;
void Log(char c) {
  uint32_t n = log_length;
  if (n + 1 < sizeof log) {
    log[n] = c;
    log_length = n + 1;
  }
  log[log_length] = 0;
}
void ClearLog() {
  log_length = 0;
  log[0] = 0;
}
bool LogIs(const char* text) { return strcmp(log, text) == 0; }

void RaiseUic1(uint32_t vector) { BoardOperations->WriteDCR(kUic1SetStatus, Bit(vector)); }
void TestLine(uint32_t on) { BoardOperations->WriteDevice32(kTestDevice + 0x08, on); }

// What the next test-line interrupt's handler does inside: raise a UIC1 source, or the level.
uint32_t inner_vector;
uint32_t raise_to;
uint32_t seen_depth;

int TestLineHandler(ExceptionFrame* frame, uint32_t) {
  Log('O');
  seen_depth = frame->Depth;
  TestLine(0);
  if (inner_vector) RaiseUic1(inner_vector);
  if (raise_to) RaiseInterruptLevel(raise_to);
  Log('o');
  return 0;
}

uint32_t inner_depth;
int Uic1Handler(ExceptionFrame* frame, uint32_t tag) {
  inner_depth = frame->Depth;
  Log(char(tag));
  return 0;
}

// Console capture for the bus-error lines.
char console[512];
uint32_t console_length;
uint32_t machine_checks;
int MachineCheckHandler(ExceptionFrame*, uint32_t) {
  machine_checks++;
  return 0;
}

void WaitForLog(uint32_t length) {
  for (uint32_t spins = 0; log_length < length && spins < 1000; spins++) BSP_Idle();
}

// --- Cases ---------------------------------------------------------------------------------

void StartUp() {
  BSP_EarlyInit();
  Check(BSP_GetCpuClock() == 499999995, "the CPU clock comes from the PLL: 33333333 x 15",
        BSP_GetCpuClock());
  Check(BSP_GetPlbClock() == 166666665, "the PLB clock is VCO / FWDVB / PRBDV", BSP_GetPlbClock());
  Check(BSP_GetTimeBaseFrequency() == 499999995, "the time base runs at the CPU clock");
  Check(BSP_GetDecrementerInterval() == 499999995 / 60, "the decrementer reload is clock / 60");
  Check(FindInterruptController(127) == &Uic2.Base && FindInterruptController(129) == &Uicb.Base,
        "vectors find their controllers");
  Check(IsCascadeVector(129) && IsCascadeVector(131) && IsCascadeVector(133) &&
            !IsCascadeVector(128),
        "UIC0-2 sit on the non-critical inputs 1, 3 and 5 of UICB");
  Check(Uicb.VectorArray[5].Level == 511 && InterruptVectorLevels[64] == 256,
        "cascade inputs sit at 511, every source at 256");
  Check(level_tree::Valid(), "the level tree keeps its rules after start-up");
}

void Cascade() {
  SetExceptionHandler(kTestVector, TestLineHandler, 0, "test line");
  Check(SetInterruptVectorLevel(kTestVector, 300) == Success, "the test line takes level 300");
  EnableInterrupt(kTestVector);
  ClearLog();
  TestLine(1);
  WaitForLog(2);
  Check(LogIs("Oo"), "the test line reaches its handler through UIC2 and UICB");
  Check(BoardOperations->ReadDCR(0x210) == 0 && (BoardOperations->ReadDCR(0x200) & 0x04000000) == 0,
        "the source and its cascade input are acknowledged", BoardOperations->ReadDCR(0x210),
        BoardOperations->ReadDCR(0x200));
  // No source level is at or below the task's 100, so the controllers run at level 0.
  Check(InterruptLevels.Applied == InterruptLevelFloor(100) && InterruptLevels.Applied == 0,
        "the level is the task's again afterwards", InterruptLevels.Applied);
}

void Nesting() {
  SetExceptionHandler(74, Uic1Handler, 'I', "urgent");
  SetExceptionHandler(75, Uic1Handler, 'J', "less urgent");
  SetInterruptVectorLevel(74, 400);
  SetInterruptVectorLevel(75, 200);
  EnableInterrupt(74);
  EnableInterrupt(75);
  struct {
    uint32_t inner;
    const char* order;
    const char* what;
  } const cases[] = {
      {74, "OIo", "a source at 400 nests inside the handler of a source at 300"},
      {75, "OoJ", "a source at 200 waits until the handler at 300 is done"},
  };
  for (const auto& c : cases) {
    ClearLog();
    inner_vector = c.inner;
    TestLine(1);
    WaitForLog(3);
    Check(LogIs(c.order), c.what, log_length);
    if (c.inner == 74)
      Check(inner_depth == seen_depth + 1, "the nested handler runs on the next frame",
            seen_depth, inner_depth);
  }
  inner_vector = 0;
}

void Raise() {
  // 350 is in use only while this case runs, so the raise has a level to land on.
  SetExceptionHandler(76, Uic1Handler, 'K', "raised");
  SetInterruptVectorLevel(76, 350);
  raise_to = 360;
  DisableInterrupts();
  ClearLog();
  TestLine(1);
  EnableInterrupts();
  WaitForLog(2);
  DisableInterrupts();
  Check(LogIs("Oo") && InterruptLevels.Applied == 350,
        "a handler that raises the level leaves the controllers at the raised level",
        InterruptLevels.Applied);
  raise_to = 0;
  SetInterruptLevel(100);
  SetInterruptVectorLevel(76, 256);
  EnableInterrupts();
}

void LevelMasking() {
  struct {
    uint32_t level_a, level_b, task_level;
    bool a_enabled, b_enabled;
  } const cases[] = {
      {256, 400, 0, true, true},     {256, 400, 100, true, true},  {256, 400, 256, false, true},
      {256, 400, 300, false, true},  {256, 400, 400, false, false}, {256, 400, 511, false, false},
      {300, 300, 299, true, true},   {300, 300, 300, false, false}, {400, 256, 300, true, false},
  };
  DisableInterrupts();
  for (const auto& c : cases) {
    SetInterruptVectorLevel(74, c.level_a);
    SetInterruptVectorLevel(75, c.level_b);
    SetInterruptLevel(c.task_level);
    uint32_t er = BoardOperations->ReadDCR(kUic1Enable);
    bool ok = ((er & Bit(74)) != 0) == c.a_enabled && ((er & Bit(75)) != 0) == c.b_enabled;
    Check(ok, "sources above the level are enabled, the others masked", c.task_level, er);
  }
  // Masked sources are taken once the level drops.
  SetInterruptVectorLevel(74, 256);
  SetInterruptVectorLevel(75, 400);
  SetInterruptLevel(400);
  ClearLog();
  RaiseUic1(74);
  RaiseUic1(75);
  EnableInterrupts();
  for (int i = 0; i < 20; i++) BoardOperations->ReadTimeBase();
  Check(log_length == 0, "nothing is taken at level 400", log_length);
  DisableInterrupts();
  SetInterruptLevel(100);
  EnableInterrupts();
  WaitForLog(2);
  Check(LogIs("JI") || LogIs("IJ"), "both are taken at level 100");
}

void VectorLevels() {
  struct {
    uint32_t vector, level;
    Error answer;
  } const cases[] = {
      {129, 300, IllegalPriority}, {64, 0, IllegalPriority}, {64, 512, ExceedsMaximumPriority},
      {134, 300, ArgumentError},   {31, 300, ArgumentError},
  };
  for (const auto& c : cases)
    Check(SetInterruptVectorLevel(c.vector, c.level) == c.answer, "vector level refused",
          c.vector, SetInterruptVectorLevel(c.vector, c.level));
  Check(InterruptVectorLevels[64] == 256, "a refused level leaves the vector's level");

  // Give UIC1's sources one new level each; the change that would make a 32nd distinct level
  // is refused and changes nothing.
  DisableInterrupts();
  uint32_t vector = 64, er = 0, old = 0;
  Error e = Success;
  for (; vector < 96; vector++) {
    er = BoardOperations->ReadDCR(kUic1Enable);
    old = InterruptVectorLevels[vector];
    e = SetInterruptVectorLevel(vector, 10 + vector - 64);
    if (e != Success) break;
  }
  Check(e == Failure && Uic1.Base.DistinctLevels == 31, "a 32nd distinct level on one UIC is refused",
        e, vector);
  Check(vector < 96 && InterruptVectorLevels[vector] == old &&
            Uic1.VectorArray[vector - 64].Level == old &&
            BoardOperations->ReadDCR(kUic1Enable) == er,
        "the refused level is recorded nowhere and the masks stay", InterruptVectorLevels[vector]);
  Check(SetInterruptVectorLevel(vector, 10) == Success, "a level already in use still fits");
  for (uint32_t v = 64; v < 96; v++) SetInterruptVectorLevel(v, 256);
  Check(level_tree::Valid() && level_tree::Count(10) == 0, "the tree drops levels out of use");
  SetInterruptLevel(100);
  EnableInterrupts();

  for (uint32_t v : {134u, 140u, 159u, 200u})
    Check(EnableInterrupt(v) == ArgumentError && DisableInterrupt(v) == ArgumentError,
          "enable and disable refuse a vector outside the array", v);
}

void Latching() {
  DisableInterrupts();
  DisableInterrupt(kTestVector);
  uint32_t bit = 0x00000001;
  struct {
    uint32_t edge;
    bool after_ack;
    const char* what;
  } const cases[] = {
      {0, true, "a level source latches again while its line is asserted"},
      {1, false, "an edge source latches once per edge"},
  };
  for (const auto& c : cases) {
    Uic2.Base.SetTrigger(&Uic2.Base, 31, c.edge);
    BoardOperations->WriteDCR(0x210, bit);
    TestLine(1);
    bool latched = BoardOperations->ReadDCR(0x210) & bit;
    BoardOperations->WriteDCR(0x210, bit);
    bool again = BoardOperations->ReadDCR(0x210) & bit;
    TestLine(0);
    BoardOperations->WriteDCR(0x210, bit);
    Check(latched && again == c.after_ack && !(BoardOperations->ReadDCR(0x210) & bit), c.what);
  }
  Uic2.Base.SetTrigger(&Uic2.Base, 31, 0);
  Uic2.Base.SetPolarity(&Uic2.Base, 31, 0);
  Check(BoardOperations->ReadDCR(0x210 + 4) == 0xFFFF83FF, "UIC2's polarity cannot change");
  Uic0.Base.SetTrigger(&Uic0.Base, 7, 0);  // bit 0x01000000, forced edge
  Check(BoardOperations->ReadDCR(0x0C0 + 5) & 0x01000000, "a forced edge input stays edge");
  BoardOperations->WriteDCR(0x200, 0xFFFFFFFF);
  BoardOperations->WriteDCR(0x210, 0xFFFFFFFF);
  EnableInterrupt(kTestVector);
  EnableInterrupts();
}

// An acknowledge clears the latch of its own source and of no other: a source latched beside
// the one being acknowledged stays latched, so it is taken next instead of being lost.
void Acknowledge() {
  DisableInterrupts();
  struct {
    UicController* uic;
    uint32_t acknowledged, other;
  } const cases[] = {
      {&Uic1, 10, 11}, {&Uic1, 11, 10}, {&Uic1, 0, 31}, {&Uic1, 31, 0}, {&Uic2, 30, 31},
  };
  for (const auto& c : cases) {
    uint32_t status = c.uic->DcrBase + kUicStatus;
    BoardOperations->WriteDCR(status, 0xFFFFFFFF);
    BoardOperations->WriteDCR(c.uic->DcrBase + 1, (0x80000000u >> c.acknowledged) |
                                                      (0x80000000u >> c.other));
    c.uic->Base.Acknowledge(&c.uic->Base, c.acknowledged);
    uint32_t left = BoardOperations->ReadDCR(status);
    Check(left == 0x80000000u >> c.other, "an acknowledge clears its own source's bit only",
          c.uic->DcrBase << 8 | c.acknowledged, left);
    BoardOperations->WriteDCR(status, 0xFFFFFFFF);
  }
  // Through the dispatcher: 74 and 75 (UIC1 inputs 10 and 11) latched together at one level;
  // the dispatcher takes 74 and leaves 75 latched, which is taken once interrupts are on.
  SetInterruptVectorLevel(74, 256);
  SetInterruptVectorLevel(75, 256);
  EnableInterrupt(74);
  EnableInterrupt(75);
  ClearLog();
  RaiseUic1(74);
  RaiseUic1(75);
  ExceptionFrame frame = {};
  frame.Depth = 1;
  DispatchExternalInterrupt(&frame, 0);
  Check(LogIs("I") && BoardOperations->ReadDCR(kUic1) == Bit(75),
        "the dispatcher's acknowledge leaves the other latched source", log_length,
        BoardOperations->ReadDCR(kUic1));
  EnableInterrupts();
  WaitForLog(2);
  Check(LogIs("IJ"), "the source latched beside the acknowledged one is taken next", log_length);
}

// The "Bridge IRQ Mapping" service: its query, the list its registrations build, the pin
// rotation of a record and the pool's limit.
void BridgeMapping() {
  const BridgeIrqMappingService& service = BridgeIrqMappingDescriptor;
  Check(strcmp(service.Name, "Bridge IRQ Mapping") == 0, "the service's name");
  struct {
    uint32_t third_word, answer, claimed;
  } const queries[] = {{0x00010000, 0, 1}, {0xFFFFFFFF, 0, 1}, {0xFFFEFFFF, 1, 7}, {0, 1, 7}};
  for (const auto& q : queries) {
    uint32_t device[3] = {0xFFFFFFFF, 0xFFFFFFFF, q.third_word};
    uint32_t claimed = 7;
    uint32_t answer = service.Query(device, &claimed);
    Check(answer == q.answer && claimed == q.claimed, "the query answers on bit 0x10000",
          q.third_word, answer);
  }

  // Registrations: the key is the middle two bytes of the first word; a new record goes
  // first, and one for the head's own bus takes its place and keeps it as its predecessor.
  uint32_t first_words[3][2] = {{0xAA123455, 0}, {0x00567800, 0}, {0xFF5678FF, 0}};
  BridgeIrqMapping* r[3] = {};
  for (int i = 0; i < 3; i++)
    Check(service.Register(first_words[i], &r[i]) == Success, "a mapping registers", i);
  Check(r[0]->Bus == 0x1234 && r[1]->Bus == 0x5678 && r[2]->Bus == 0x5678 &&
            r[0]->Class == kBridgeIrqMappingClass && r[2]->Class == kBridgeIrqMappingClass,
        "each record is keyed by its bus and the mapping class", r[0]->Bus, r[1]->Bus);
  Check(BridgeIrqMappings == r[2] && r[2]->Predecessor == r[1] && r[2]->Next == r[0] &&
            r[1]->Predecessor == nullptr && r[1]->Next == r[0] && r[0]->Next == nullptr,
        "the newest record leads, replacing a head of its own bus");

  // The pin rotates by the device number (bits 11 to 15 of the address) modulo 4; the bus,
  // function and high word of the address do not count.
  struct {
    uint32_t device, pin, routed;
  } const pins[] = {
      {0, 1, 1}, {1, 1, 2}, {3, 1, 4}, {1, 4, 1}, {2, 3, 1}, {5, 2, 3}, {31, 4, 3}, {4, 2, 2},
  };
  for (const auto& p : pins) {
    uint64_t address = (uint64_t(0x9) << 32) | (0x12u << 16) | (p.device << 11) | (5u << 8);
    uint32_t routed = 0, level = 0;
    Error e = r[0]->Map(r[0], address, p.pin, &routed, &level);
    Check(e == Success && routed == p.routed && level == kBridgeIrqLevel,
          "the pin is rotated by the device number", p.device << 8 | p.pin, routed);
  }
  for (uint32_t pin : {0u, 5u, 0xFFFFFFFFu}) {
    uint32_t routed = 77, level = 77;
    Check(r[0]->Map(r[0], 0, pin, &routed, &level) == ArgumentError && routed == 77 &&
              level == 77,
          "a pin outside INTA to INTD is refused", pin);
  }

  // The pool holds 256 records; the next registration is refused and changes nothing.
  uint32_t word[1] = {0x00010000};
  Error e = Success;
  while (BridgeIrqMappingCount < kBridgeIrqMappingLimit && e == Success)
    e = service.Register(word, nullptr);
  BridgeIrqMapping* head = BridgeIrqMappings;
  Check(e == Success && service.Register(word, nullptr) == MaximumNumberOfResourcesExceeded &&
            BridgeIrqMappingCount == kBridgeIrqMappingLimit && BridgeIrqMappings == head,
        "the 257th mapping is refused", BridgeIrqMappingCount);
}

void Spurious() {
  DisableInterrupts();
  ClearLog();
  BoardOperations->WriteDCR(0x200 + 1, 0x04000000);  // UICB input 5 set, UIC2 has nothing
  ExceptionFrame frame = {};
  frame.Depth = 1;
  DispatchExternalInterrupt(&frame, 0);
  Check(log_length == 0 && !(BoardOperations->ReadDCR(0x200) & 0x04000000),
        "an empty cascade is acknowledged at its parent and calls no handler");
  EnableInterrupts();
}

ForwardedInterruptHandler forwarded[3];
int Claim(ExceptionFrame*, ForwardedInterruptHandler* h) {
  Log(char(h->Argument));
  return 0;
}

void Forwarder() {
  SetInterruptVectorLevel(78, 256);
  int32_t priorities[3] = {5, 5, 1};
  for (int i = 0; i < 3; i++) {
    forwarded[i] = {Claim, uint32_t('A' + i), 78, nullptr, priorities[i], nullptr, nullptr};
    Check(InstallForwardedInterruptHandler(&forwarded[i]) == Success, "forwarded handler in");
  }
  Check(SetForwardedInterruptEnabled(&forwarded[0], 1) == Success, "the shared vector enabled");
  ClearLog();
  for (int i = 0; i < 4; i++) {
    RaiseUic1(78);
    WaitForLog(uint32_t(i + 1));
  }
  Check(LogIs("ABAB"), "equal handlers take turns and the lower group starves");
  ForwardedInterruptHandler low = {Claim, 'x', 31, nullptr, 0, nullptr, nullptr};
  auto before = ExceptionHandlers[31].Routine;
  Check(InstallForwardedInterruptHandler(&low) == ArgumentError &&
            ExceptionHandlers[31].Routine == before,
        "vector 31 cannot be forwarded");
}

uint32_t storage_faults, storage_dear, storage_esr;
int StorageHandler(ExceptionFrame*, uint32_t) {
  storage_faults++;
  storage_dear = BoardOperations->ReadSPR(BOARD_SPR_DEAR);
  storage_esr = BoardOperations->ReadSPR(BOARD_SPR_ESR);
  return 0;
}

// The FPGA window (0xB0000000, real 0x1_B0000000) is mapped by the static TLB, but this board
// has no FPGA fitted: its accesses are bus errors.  Outside every window the TLB maps, an
// access never reaches the bus.
void BusError() {
  SetExceptionHandler(kVectorMachineCheck, MachineCheckHandler, 0, "scenario machine check");
  console_length = 0;
  BoardOperations->WriteDCR(0x84, 0xFFFFFFFF);
  uint32_t value = BoardOperations->ReadDevice32(0xB0000040);
  Check(value == 0xFFFFFFFF && machine_checks == 1, "an unanswered read is a machine check",
        machine_checks);
  Check(strstr(console, "PLB0_BESR    0x80000000\n  PLB0_BEARL 0xb0000040\n"
                        "  PLB0_BEARH 0x1\n") != nullptr,
        "the machine-check hook dumps BESR and the 36-bit BEAR");
  Check(BoardOperations->ReadDCR(0x84) == 0, "and clears the status");
  console_length = 0;
  console[0] = 0;
  BoardOperations->WriteDevice32(0xB0000010, 1);
  Check(machine_checks == 2 && strstr(console, "PLB0_BESR    0x40000000\n") &&
            strstr(console, "PLB0_BEARL 0xb0000010"),
        "a write is reported as a write error with its address");
  console_length = 0;
  console[0] = 0;
  BSP_CheckBusErrors(0x84, 0);
  Check(console_length == 0, "nothing latched, nothing printed");

  ExceptionHandlerEntry kernel_dsi = ExceptionHandlers[kVectorDataStorage];
  SetExceptionHandler(kVectorDataStorage, StorageHandler, 0, "scenario data storage");
  const struct {
    uint32_t address;
    bool write;
  } unmapped[] = {{0xD8000000, false}, {0xD8000010, true}, {0xE0001000, false},
                  {0x90000000, true}};
  for (const auto& row : unmapped) {
    uint32_t faults = storage_faults;
    if (row.write) BoardOperations->WriteDevice32(row.address, 1);
    else value = BoardOperations->ReadDevice32(row.address);
    Check(storage_faults == faults + 1 && storage_dear == row.address &&
              ((storage_esr & BOARD_ESR_ST) != 0) == row.write && machine_checks == 2 &&
              BoardOperations->ReadDCR(0x84) == 0,
          "outside every mapped window: a data storage exception at its address, no bus error",
          row.address, storage_dear);
  }
  ExceptionHandlers[kVectorDataStorage] = kernel_dsi;
}

// The level tree against a plain count per level, over a fixed pseudo-random sequence of adds
// and removes; every floor is checked after each step.  Runs before start-up registers the
// controllers (which clears the tree).
void LevelTreeSequence() {
  static uint32_t counts[512];
  level_tree::Clear();
  uint32_t seed = 12345, bad = 0;
  for (uint32_t step = 0; step < 3000; step++) {
    seed = seed * 1103515245u + 12345u;
    uint32_t level = (seed >> 8) % 64 * 8;  // 64 distinct levels, so removes find them
    bool add = ((seed >> 20) & 3) != 0 || counts[level] == 0;
    if (add) {
      level_tree::Add(level);
      counts[level]++;
    } else {
      level_tree::Remove(level);
      counts[level]--;
    }
    if (!level_tree::Valid()) bad++;
    if (step % 50 == 0)
      for (uint32_t q = 0; q < 512; q += 3) {
        uint32_t expect = 0;
        for (uint32_t l = 0; l <= q; l++)
          if (counts[l]) expect = l;
        if (level_tree::Floor(q) != expect) bad++;
      }
  }
  // Take everything out again: the tree must end empty.
  for (uint32_t l = 0; l < 512; l++)
    while (counts[l]) {
      level_tree::Remove(l);
      counts[l]--;
      if (!level_tree::Valid()) bad++;
    }
  Check(bad == 0 && level_tree::Smallest() == level_tree::kNil,
        "the level tree keeps its rules and answers every floor", bad);
}

// A UIC1 source routed to the critical output reaches the processor's critical input.
uint32_t critical_seen;
int CriticalCascade(ExceptionFrame*, uint32_t) {
  critical_seen++;
  BoardOperations->WriteDCR(kUic1, Bit(79));  // the source, so that its output drops
  return 0;
}

void Critical() {
  SetExceptionHandler(130, CriticalCascade, 0, "UIC1 critical");
  EnableInterrupt(130);
  BoardOperations->WriteDCR(kUic1 + 3, Bit(79));  // critical select for UIC1 input 15
  EnableInterrupt(79);
  RaiseUic1(79);
  for (uint32_t i = 0; i < 100 && !critical_seen; i++) BSP_Idle();
  Check(critical_seen == 1 && !(BoardOperations->ReadDCR(0x200) & 0x20000000),
        "a source with its critical select set arrives as the critical cascade input",
        critical_seen);
  BoardOperations->WriteDCR(kUic1 + 3, 0);
}

void Driver(uint32_t) {
  Cascade();
  Nesting();
  Raise();
  LevelMasking();
  VectorLevels();
  Latching();
  Acknowledge();
  BridgeMapping();
  Spurious();
  Forwarder();
  Critical();
  BusError();
  FinishScenario();
}

}  // namespace

void ConsolePutString(const char* text) {
  while (*text && console_length + 1 < sizeof console) console[console_length++] = *text++;
  console[console_length] = 0;
}

void ScenarioMain() {
  LevelTreeSequence();
  StartUp();
  CreateScenarioTask("Driver", Driver, 0, 100, 1, 1000);
}
