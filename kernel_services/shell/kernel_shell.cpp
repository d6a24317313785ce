// The kernel debug shell's dispatcher and its own commands (kernel_shell.h): the task list,
// memory read and write, task halt, task and object details, the memory map, the loaded
// modules, the reboots, the help text, the agent's serial switch and the debug switches.
#include "kernel_services/shell/kernel_shell.h"

#include "kernel/activities/activity.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object_table.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task_info.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/debug_agent/agent_text_commands.h"
#include "kernel_services/loader/loader_internal.h"
#include "kernel_services/shell/shell_text.h"

// The Dynamic Loader's module list and its start hold (absent in kernels without the loader).
extern LoadedImage* LoadedImages __attribute__((weak));
extern uint32_t StartHold __attribute__((weak));
// The library's illegal-instruction exception (a reboot that came back).
extern "C" [[noreturn]] void RaiseIllegalInstruction();

// The kernel's alternative-halt switch, which the shell's property 169 sets: while it is on,
// the debugger's hold on a task does not keep the kernel from running it.
uint32_t AlternativeHaltSwitch;

// The image's executable name from its start-up block (absent in images that give none).
extern "C" const char ImageExecutableName[] __attribute__((weak));
// KernelSpace's tasks carry the image's executable name, so that the shell's lists and
// look-ups can name KernelSpace as they name every other AddressSpace.
const char* const KernelExecutableName = ImageExecutableName;

namespace {

// The AddressSpace's property word, which the shell's property 12 changes: the first of the
// record's spare words.
constexpr uint32_t kSpacePropertyWord = 0;

// The commands below cut their arguments into buffers of this same size, so a token is bounded
// just as an output line is.
constexpr uint32_t kLine = kShellLineBytes;
constexpr const char* kSpaceWarning = "Warning:  Named AddressSpace not found.  Using kernel Domain.";

// The line every command builds; a second one for header lines.
char Line[kLine];

// Begin, the Add helpers and Emit work on the one shared Line, so two commands must not build
// lines at the same time. The print routine receives a pointer to that buffer, whose text lasts
// only until the next Begin.
void Begin() { Line[0] = 0; }
void Add(const char* text) { AppendToLine(Line, text, kLine); }
void AddN(const char* text, uint32_t n) { AppendPartToLine(Line, text, n, kLine); }
void AddHex(uint32_t value, uint32_t width = 8) { AppendHexToLine(Line, value, width, kLine); }
void Add0xHex(uint32_t value) {
  Add("0x");
  AddHex(value);
}
void AddDecimal(int64_t value, uint32_t width = 0) { AppendDecimalToLine(Line, value, width, kLine); }
void Emit(ShellPrint print) { print(Line); }

// An AddressSpace without tasks has no executable to take a name from. The task list and the
// look-up by name both pass over it.
bool HasTasks(const AddressSpaceRecord* space) { return space->Tasks != nullptr; }

// Every AddressSpace on the kernel's list, in order.
template <typename Visit>
void ForEachSpace(Visit visit) {
  // The walk ends on a null link as well as on coming back to the first record, so it serves a
  // ring and an open list alike.
  AddressSpaceRecord* first = AllAddressSpaces;
  if (!first) return;
  AddressSpaceRecord* s = first;
  do {
    // The link is read before visit runs, so the walk does not need s to be still linked when
    // visit returns. A visitor ends the walk early by returning false.
    AddressSpaceRecord* next = s->AllSpacesNext;
    if (!visit(s)) return;
    s = next;
  } while (s && s != first);
}

// The same walk over one AddressSpace's tasks, with the same early stop. It reads space at once,
// so space must not be null, while an empty task list is simply no visit.
template <typename Visit>
void ForEachTask(AddressSpaceRecord* space, Visit visit) {
  TaskRecord* first = space->Tasks;
  if (!first) return;
  TaskRecord* t = first;
  do {
    TaskRecord* next = t->SpaceNext;
    if (!visit(t)) return;
    t = next;
  } while (t && t != first);
}

// --- Task lines -------------------------------------------------------------------------------

bool StackFillWord(AddressSpaceRecord* space, uint32_t address) {
  uint32_t word = 0;
  // A word that cannot be read counts as one without the fill, so StackHighWater treats an
  // unreadable stack as used instead of failing.
  if (SafeReadMemory(space, address, 4, 0, &word) != Success) return false;
  // "FREESTAK" by address: "FREE" on the even words, "STAK" on the odd ones.
  const char* expected = (address & 4) ? "STAK" : "FREE";
  // The letters are compared from the word's lowest byte upwards: bits 0 to 7 must hold the first
  // letter, 'F' or 'S', and bits 24 to 31 the last.
  for (uint32_t i = 0; i < 4; i++)
    if (char((word >> (8 * i)) & 0xff) != expected[i]) return false;
  return true;
}

// Bytes of the stack below its top that no longer hold the fill: the search looks for the
// highest word that still holds it (the fill is intact below the deepest use).
uint32_t StackHighWater(TaskRecord* task) {
  // The low end is rounded up and the high end down, so that only whole aligned words inside the
  // stack are read. A range that is empty after rounding answers 0.
  uint32_t low = (task->StackLow + 3) & ~3u, high = task->StackHigh & ~3u;
  if (high <= low) return 0;
  uint32_t words = (high - low) / 4;
  // The search needs a lowest word that still holds the fill. When even that one is overwritten,
  // the whole stack counts as used.
  if (!StackFillWord(task->Space, low)) return high - low;
  uint32_t good = 0, bad = words;  // word good holds the fill; bad (or the top) does not
  // A binary search, so a large stack costs few reads. With 16 words of which 0 to 9 hold the
  // fill, mid goes 8 (good), 12 (bad), 10 (bad), 9 (good) and leaves good = 9. It relies on the
  // fill being unbroken below the deepest use; a patch of fill left inside the used part can steer
  // it to a lower figure.
  while (bad - good > 1) {
    uint32_t mid = good + (bad - good) / 2;
    if (StackFillWord(task->Space, low + 4 * mid)) good = mid;
    else bad = mid;
  }
  // Word good itself is unused, hence the last 4. For 16 words and good = 9 this is 64 - 36 - 4 =
  // 24 bytes, the six words 10 to 15.
  return high - (low + 4 * good) - 4;
}

// Appends to Line without clearing or printing it, so the caller brackets it with Begin and Emit.
// total is the tick sum that the task's share is taken of. details adds what a pending task waits
// for, which TaskInfo asks for and the task list does not.
void AddTaskLine(TaskRecord* task, uint64_t total, bool details) {
  Add(task == CurrentTaskRecord ? "  *" : "   ");
  Add0xHex(AgentTaskId(task));
  Add(" ");
  if (details && task->Status == kTaskPending) {
    Add("pending");
    // The objects its waiting activities send to or receive from, by index.
    bool first = true;
    // Object indexes start at 1 and run up to TableSize inclusive. The whole table is searched for
    // activities that belong to this task, and each one that waits adds the index of its object.
    // Two activities waiting on objects 3 and 7 give "pending(3,7)"; with none waiting the word
    // stands without brackets.
    for (uint32_t i = 1; task->Space && i <= task->Space->TableSize; i++) {
      KernelObject* o = LookupObjectIndex(task->Space, i);
      if (!o || !IsClass(o, kClassActivity) || ActivityTask(o) != task) continue;
      KernelObject* on = WaitedObject(o);
      if (!on) continue;
      Add(first ? "(" : ",");
      AddDecimal(on->Index);
      first = false;
    }
    if (!first) Add(")");
  } else {
    Add(TaskStatusName(task->Status));
  }
  Add(" ");
  AddDecimal(task->SchedulingPriority, 3);
  Add(" ");
  // Without a stack range there is nothing to measure. The dash is padded to 21 characters, the
  // width of two "0x" numbers of eight digits with the slash between them, so the columns after it
  // stay in place.
  if (task->StackHigh > task->StackLow) {
    Add0xHex(StackHighWater(task));
    Add("/");
    Add0xHex(task->StackHigh - task->StackLow);
  } else {
    Add("          -          ");
  }
  Add(" ");
  AppendShareToLine(Line, task->TotalTicks, total, kLine);
  Add(" ");
  uint32_t n;
  // The name comes with a length and may be a piece of a longer text, so it is added by count and
  // not as a terminated string.
  const char* name = ShownTaskName(task, &n);
  AddN(name, n);
}

// Appends the AddressSpace's name and its memory use to Line: used, then with high_water the most
// ever used, then the size.
void AddSpaceHeader(AddressSpaceRecord* s, bool high_water) {
  Add(" ");
  uint32_t n;
  const char* name = AddressSpaceName(s, &n);
  // Names are cut or padded to exactly 34 characters, which lines the memory figures up from one
  // header to the next.
  if (n > 34) n = 34;
  AddN(name, n);
  for (; n < 34; n++) Add(" ");
  // The size is taken as the largest number of free pages seen, and use is what is missing from
  // it. With a highest count of 100, 60 free now and a lowest count of 30, the header shows 40
  // pages used, 70 at the peak and 100 in all, each in bytes. Taking the larger of the two counts
  // keeps the subtraction from going below zero.
  uint32_t pages = s->HighestFreePageCount > s->FreePageCount ? s->HighestFreePageCount
                                                              : s->FreePageCount;
  uint32_t size = pages * kPageSize;
  Add0xHex(size - s->FreePageCount * kPageSize);
  if (high_water) {
    uint32_t lowest = s->LowestFreePageCount * kPageSize;
    Add("/");
    Add0xHex(lowest < size ? size - lowest : 0);
  }
  Add("/");
  Add0xHex(size);
}

// The denominator of the time shares: the ticks of the system task, which is counted apart from
// the walk, plus those of each task on the AddressSpaces' lists.
uint64_t AllTaskTicks() {
  uint64_t total = AgentSystemTask.TotalTicks;
  ForEachSpace([&](AddressSpaceRecord* s) {
    ForEachTask(s, [&](TaskRecord* t) {
      total += t->TotalTicks;
      return true;
    });
    return true;
  });
  return total;
}

void TaskList(bool high_water, ShellPrint print) {
  print("");
  Begin();
  Add("             ");
  Add("                      Memory:  Used/Size or               ");
  Emit(print);
  Begin();
  Add(" Task Id     ");
  Add(" Status           Pri Stack:HiWater/Size    Time    Task Name");
  Emit(print);
  Begin();
  Add(" ------------");
  Add(" ---------------- --- --------------------- ------- ---------");
  Emit(print);
  // The sum is taken once, before the first task line, so that all shares in one listing are parts
  // of the same total even while the counters go on running.
  uint64_t total = AllTaskTicks();
  Begin();
  // The system task is printed by itself, ahead of the AddressSpaces and without a header line.
  AddTaskLine(&AgentSystemTask, total, false);
  Emit(print);
  ForEachSpace([&](AddressSpaceRecord* s) {
    if (!HasTasks(s)) return true;
    Begin();
    AddSpaceHeader(s, high_water);
    Emit(print);
    ForEachTask(s, [&](TaskRecord* t) {
      Begin();
      AddTaskLine(t, total, false);
      Emit(print);
      return true;
    });
    return true;
  });
  print("");
}

// Sets to zero the same counters that AllTaskTicks adds up. The two must cover the same tasks, or
// the shares after a "ct" would mix old ticks with new ones.
void ClearCounters() {
  AgentSystemTask.TotalTicks = 0;
  ForEachSpace([](AddressSpaceRecord* s) {
    ForEachTask(s, [](TaskRecord* t) {
      t->TotalTicks = 0;
      return true;
    });
    return true;
  });
}

void TaskInfo(const char* arguments, ShellPrint print) {
  char token[kLine];
  uint32_t id = 0;
  const char* at = arguments;
  TaskRecord* task = nullptr;
  // The identifier is looked up on the kernel's lists before anything is read through it, so a
  // mistyped number ends in the message and not in a stray memory access.
  if (ShellToken(&at, token, sizeof token) && ParseHexIdentifier(token, &id)) task = KnownTask(id);
  if (!task) {
    print("invalid taskid");
    return;
  }
  Begin();
  // One task is shown without the others, so no tick sum is made and the total is passed as 0.
  AddTaskLine(task, 0, true);
  Emit(print);
}

// --- Memory ---------------------------------------------------------------------------------

// The AddressSpace of mr and mw: the named one, else KernelSpace after the warning.
AddressSpaceRecord* SpaceOrKernel(const char* name, ShellPrint print) {
  // An empty name goes straight to the fallback. The warning matters because the command then
  // carries on in KernelSpace, where the same address can mean something else.
  AddressSpaceRecord* s = name[0] ? FindAddressSpaceByName(name) : nullptr;
  if (s) return s;
  print(kSpaceWarning);
  return KernelSpace;
}

void MemoryRead(const char* arguments, ShellPrint print) {
  print("");
  char space_name[kLine], address_text[kLine], count_text[kLine];
  const char* at = arguments;
  uint32_t address = 0, count = 1;
  // The AddressSpace and the address are required. The count may be left out and is then 1, but a
  // count that is given and does not parse brings the usage line.
  bool ok = ShellToken(&at, space_name, sizeof space_name) &&
            ShellToken(&at, address_text, sizeof address_text) &&
            ParseShellNumber(address_text, &address);
  if (ok && ShellToken(&at, count_text, sizeof count_text)) ok = ParseShellNumber(count_text, &count);
  if (!ok) {
    print("Usage: mr AddressSpace Address [NumberOfBytes]");
    return;
  }
  AddressSpaceRecord* space = SpaceOrKernel(space_name, print);
  if (count == 0) {
    print("Invalid argument");
    return;
  }
  // Each pass prints one line, which starts with its address and ends at a 16-byte boundary. A
  // read that starts at 0x1008 therefore has a short first line and full ones after it.
  while (count) {
    Begin();
    AddHex(address);
    Add(": ");
    do {
      // The widest access that fits both the bytes left and the alignment. Eight bytes from 0x1001
      // are read as 1 at 0x1001, 2 at 0x1002, 4 at 0x1004 and 1 at 0x1008. An item is never larger
      // than count, so the subtraction below ends exactly at 0.
      uint32_t item = count == 1 ? 1 : count <= 3 ? 2 : 4;
      if (address & 3) item = ((address & 1) || item == 1) ? 1 : 2;
      uint32_t value = 0;
      // On a failed read the items already gathered are printed first, then the address that
      // failed, and the command stops there.
      if (SafeReadMemory(space, address, item, 0, &value) != Success) {
        Emit(print);
        Begin();
        Add("Failed to read address: ");
        AddHex(address);
        Emit(print);
        return;
      }
      // A word is shown as two groups of four digits, the high half first, so 0x12345678 appears
      // as "1234 5678".
      if (item == 4) {
        AddHex(value >> 16, 4);
        Add(" ");
        AddHex(value & 0xffff, 4);
      } else {
        AddHex(value, item * 2);
      }
      Add(" ");
      address += item;
      count -= item;
    } while (count && (address & 15));
    Emit(print);
  }
}

void MemoryWrite(const char* arguments, ShellPrint print) {
  print("");
  char space_name[kLine], address_text[kLine], value_text[kLine];
  const char* at = arguments;
  uint32_t address = 0, value = 0;
  if (!ShellToken(&at, space_name, sizeof space_name) ||
      !ShellToken(&at, address_text, sizeof address_text) ||
      !ParseShellNumber(address_text, &address) ||
      !ShellToken(&at, value_text, sizeof value_text) || !ParseShellNumber(value_text, &value)) {
    print("Usage: mw AddressSpace Address Value.  Address must be 4-byte aligned");
    return;
  }
  AddressSpaceRecord* space = SpaceOrKernel(space_name, print);
  // Refused here rather than rounded down, since rounding would change a word that the user did
  // not name.
  if (address & 3) {
    print("Address must be 4-byte aligned");
    return;
  }
  Error e = SafeWriteMemory(space, address, 4, 0, value);
  if (e == Success) {
    print("OK");
    return;
  }
  Begin();
  Add("safe write returned ");
  // The error is printed as a signed number, so a negative code keeps its minus sign.
  AddDecimal(int32_t(e));
  Add("\n");
  Emit(print);
}

// Unlike the run, kill, close and create commands, which DebugShellCommand queues for the worker,
// the halt is carried out right here on the caller's thread.
void HaltTask(const char* arguments, ShellPrint print) {
  print("");
  char space_name[kLine], task_name[kLine];
  const char* at = arguments;
  TaskRecord* task = nullptr;
  if (ShellToken(&at, space_name, sizeof space_name) &&
      ShellToken(&at, task_name, sizeof task_name)) {
    AddressSpaceRecord* s = FindAddressSpaceByName(space_name);
    // FindTaskByName accepts a shortened name only if it fits a single task, so an ambiguous one
    // halts nothing.
    task = s ? FindTaskByName(s, task_name) : nullptr;
    if (!task) print("Failed to find the task in the AddressSpace\n");
  }
  if (!task) {
    print("Cannot find task in the AddressSpace.");
    return;
  }
  HaltTaskRecord(task);
  print("Task halted.");
}

// --- Listings -------------------------------------------------------------------------------

uint32_t FilterBit(char letter) {
  switch (letter) {
    case 'a': return kFilterActivity;
    case 'A': return kFilterAddressSpace;
    case 'c': return kFilterConnection;
    case 'C': return kFilterClock;
    case 'i': return kFilterIODevice;
    case 'l': return kFilterLink;
    case 'm': return kFilterMemoryRegion;
    case 's': return kFilterSemaphore;
    case 't': return kFilterTask;
    case 'u': return kFilterUseless;
    default: return 0;
  }
}

void ObjectList(const char* arguments, uint32_t include, ShellPrint print) {
  // Each listing starts from the command's own include bits and an empty exclude mask, so nothing
  // carries over from an earlier listing. "lo +tA -s" gives Include 0x110 (0x10 and 0x100) and
  // Exclude 0x40.
  ObjectListFilter f = {include, 0};
  const char* at = arguments;
  char token[kLine];
  char name[kLine] = "";
  for (;;) {
    // Remembered so that a token which turns out not to be an option can be read again as the
    // name. The name ends the loop, so options have to come before it.
    const char* before = at;
    if (!ShellToken(&at, token, sizeof token)) break;
    if (token[0] == '+' || token[0] == '-') {
      uint32_t& mask = token[0] == '+' ? f.Include : f.Exclude;
      for (const char* p = token + 1; *p; p++) mask |= FilterBit(*p);
      continue;
    }
    // The rest is the AddressSpace's name.
    at = before;
    ShellToken(&at, name, sizeof name);
    break;
  }
  // The filter is stored before the listing is posted, because the listing runs later in the
  // worker's callback and reads it from there. It stays in force afterwards for "oi".
  ShellObjectFilter = f;
  ShellPostObjectListing(name, print);
}

void ObjectInfo(const char* arguments, ShellPrint print) {
  char index_text[kLine], id_text[kLine];
  const char* at = arguments;
  int32_t index = 0;
  uint32_t id = 0;
  AddressSpaceRecord* space = nullptr;
  if (ShellToken(&at, index_text, sizeof index_text) && ParsePrefixedNumber(index_text, &index) &&
      ShellToken(&at, id_text, sizeof id_text) && ParseHexIdentifier(id_text, &id))
    space = KnownAddressSpace(id);
  // Index 0 is not used and TableSize itself is still valid. The test for index < 1 also keeps
  // negative numbers away from the unsigned comparison after it.
  if (!space || index < 1 || uint32_t(index) > space->TableSize) {
    print("invalid object index or domain id");
    return;
  }
  KernelObject* object = LookupObjectIndex(space, uint32_t(index));
  if (!object) {
    print("invalid object index or domain id");
    return;
  }
  // An object that the last listing's filter hides prints nothing at all, not even a message. A
  // silent "oi" therefore means filtered, while a bad index or identifier is reported.
  if (ObjectShown(object, ShellObjectFilter)) DescribeObject(space, uint32_t(index), object, print);
}

void MemoryMap(ShellPrint print) {
  print("");
  print("");
  uint32_t count = 0, kernel_index = 0;
  // The board's hook may be absent and may return no table; both leave map null, and the loop then
  // prints no entries.
  const MemoryMapEntry* map = BSP_GetMemoryMap ? BSP_GetMemoryMap(&count, &kernel_index) : nullptr;
  for (uint32_t i = 0; map && i < count; i++) {
    Begin();
    Add("(");
    AppendFormatHex(Line, map[i].First, kLine);
    Add(",");
    AppendFormatHex(Line, map[i].Last, kLine);
    Add(")  Attr: ");
    AppendFormatHex(Line, map[i].Flags, kLine);
    if (map[i].Name) {
      Add(", Name: ");
      Add(map[i].Name);
    }
    Emit(print);
  }
  print("");
}

void LoadedModules(ShellPrint print) {
  print("");
  print("");
  print("Loaded Modules");
  print("--------------");
  // LoadedImages is a weak symbol, so its address is tested before its value is read. Without the
  // loader the address is null, and that is shown as "(None)", the same as an empty list.
  const LoadedImage* image = &LoadedImages ? LoadedImages : nullptr;
  if (!image) print("(None)");
  for (; image; image = image->Next) print(image->Name());
  print("");
}

// Not every word that DebugShellCommand answers has a line here: "lt2", "rstart" and "setflag",
// for instance, do not.
constexpr const char* kHelp[] = {
    "\tlt   - list tasks",
    "\tct   - clear multitask profile timers",
    "\tmr   - read memory: mr AddressSpace MemoryLocation BytesToRead",
    "\tmw   - write memory: mw AddressSpace MemoryLocation ValueToWrite",
    "\tcrt  - crt AS TaskName EntryPoint [StackSize] [Priority] [Weight]",
    "\trt   - Run a task: rt AddressSpace TaskName",
    "\tht   - Halt a running task: ht AddressSpace TaskName",
    "\tkt   - Terminate a task: kt AddressSpace TaskName",
    "\tis   - Enable / disable TRAVIK over serial: is [on | off]",
    "\tclt  - close task: clt AddressSpace Taskname",
    "\tlA   - list Address Spaces: lA",
    "\tlo   - list Objects: lo [{+-}{aAcCilmstu}] [AddressSpace]",
    "\tla   - list Tasks/Activities: la [AddressSpace]",
    "\tlc   - list Connections: lc [AddressSpace]",
    "\tsm   - Inject message: sm <AddressSpace> <Object index> \"<message>\"",
    "\tlm   - list loaded images",
    "\trset - reboots board (not always supported)",
    "\tbl   - get or set board location (not always meaningful)",
    "\tmap  - display BSP memory table",
    "\tti   - task info: ti <TaskID>",
    "\toi   - kernel object info: oi <object index> <DomainID>",
};

void Help(ShellPrint print) {
  for (const char* line : kHelp) print(line);
  PrintNetworkHelp(print);
  print("");
}

// Setting bit 0x20 turns an ASCII capital into its small letter. It alters some other characters
// too, but only 'O' and 'o' can become 'o', so comparing the result with a small letter is exact.
char Folded(char c) { return char(c | 0x20); }

// The switch is inverted: 0 means enabled and 1 disabled. Only the first two letters are looked
// at, so "of" already turns the port off. No argument reports the state, and any other text prints
// the whole help.
void SerialSwitch(const char* arguments, ShellPrint print) {
  print("");
  const char* at = arguments;
  while (*at == ' ') at++;
  if (!*at) {
    print(AgentSerialSwitch == 0 ? "TRAVIK over the serial port is currently enabled."
                                 : "TRAVIK over the serial port is currently disabled.");
  } else if (Folded(at[0]) == 'o' && Folded(at[1]) == 'n') {
    AgentSerialSwitch = 0;
    print("TRAVIK over the serial port is now enabled");
  } else if (Folded(at[0]) == 'o' && Folded(at[1]) == 'f') {
    AgentSerialSwitch = 1;
    print("TRAVIK over the serial port is now disabled");
  } else {
    Help(print);
  }
}

// The arguments go by position, and an id or value that is missing or does not parse becomes 0.
// For property 169, "setflag 169 0 1" turns the switch on, while "setflag 169 1" gives the 1 to
// id, leaves value at 0 and turns it off.
void SetFlag(const char* arguments, ShellPrint print) {
  char token[kLine];
  const char* at = arguments;
  int32_t property = 0, id = 0, value = 0;
  if (!ShellToken(&at, token, sizeof token) || !ParsePrefixedNumber(token, &property)) {
    print("missing property number");
    return;
  }
  if (ShellToken(&at, token, sizeof token) && !ParsePrefixedNumber(token, &id)) id = 0;
  if (ShellToken(&at, token, sizeof token) && !ParsePrefixedNumber(token, &value)) value = 0;
  print(ShellSetFlag(uint32_t(property), uint32_t(id), uint32_t(value)) == 0 ? "command succeeded"
                                                                            : "command failed");
}

// The text after the command word.
const char* AfterWord(const char* line) {
  while (*line && *line != ' ') line++;
  // Points at the blank after the word, or at the terminator when nothing follows, so the result
  // is always a valid and possibly empty string.
  return line;
}

// A copy of the line for the network commands, which may change it.
char NetworkLine[kShellWideLineBytes];

}  // namespace

// Both masks start as 0, which is also what a plain "lo" stores, so an "oi" before any listing
// behaves as it would after that command.
ObjectListFilter ShellObjectFilter;

// The result can point into the middle of a longer text and need not end with a zero byte, so
// callers must go by length. For an executable "dir/app" it is "app" with a length of 3.
const char* AddressSpaceName(const AddressSpaceRecord* space, uint32_t* length) {
  *length = 0;
  // length is already 0 here, so the empty answers need no more than the "".
  if (!space || !space->Tasks) return "";
  const TaskRecord* t = space->Tasks;
  // KernelSpace's initial task is made before any executable name can be given to it: the
  // kernel's own name stands for it.
  if (space == KernelSpace && !t->ExecutableLength && KernelExecutableName)
    return TextAfterLast(KernelExecutableName, TextLength(KernelExecutableName), "/\\:", length);
  if (!t->ExecutableBuffer) return "";
  return TextAfterLast(t->ExecutableBuffer, t->ExecutableLength, "/\\:", length);
}

// '.' separates here as well, unlike in AddressSpaceName, so a task named "app.Worker" is shown as
// "Worker". That short form is also what FindTaskByName compares with.
const char* ShownTaskName(const TaskRecord* task, uint32_t* length) {
  if (!task->NameBuffer || task->NameLength == 0) {
    *length = 3;
    return "???";
  }
  return TextAfterLast(task->NameBuffer, task->NameLength, "/\\:.", length);
}

AddressSpaceRecord* FindAddressSpaceByName(const char* name) {
  uint32_t given = TextLength(name);
  uint32_t id = 0;
  // Only a leading "0x" makes the text a number as well. A name made up of hex letters, such as
  // "beef", is thus never mistaken for an identifier.
  bool numbered = name[0] == '0' && (name[1] == 'x' || name[1] == 'X') &&
                  ParseHexIdentifier(name, &id);
  AddressSpaceRecord* found = nullptr;
  ForEachSpace([&](AddressSpaceRecord* s) {
    if (!HasTasks(s)) return true;
    uint32_t n;
    const char* own = AddressSpaceName(s, &n);
    // An empty name would be the beginning of every name, so given must be above 0 for a match by
    // name.
    bool prefix = given > 0 && given <= n;
    for (uint32_t i = 0; prefix && i < given; i++) prefix = own[i] == name[i];
    if (prefix || (numbered && id == AgentSpaceId(s))) {
      found = s;
      return false;
    }
    return true;
  });
  return found;
}

// An exact match ends the walk and wins over any beginnings found before it. With tasks Net, NetRx
// and NetTx, "Net" finds Net, "NetR" finds NetRx, and "N" fits three tasks and finds none.
TaskRecord* FindTaskByName(AddressSpaceRecord* space, const char* name) {
  uint32_t given = TextLength(name);
  TaskRecord* exact = nullptr;
  TaskRecord* prefixed = nullptr;
  uint32_t prefixes = 0;
  ForEachTask(space, [&](TaskRecord* t) {
    uint32_t n;
    const char* own = ShownTaskName(t, &n);
    bool prefix = given <= n;
    for (uint32_t i = 0; prefix && i < given; i++) prefix = own[i] == name[i];
    if (prefix && given == n) {
      exact = t;
      return false;
    }
    if (prefix) {
      prefixed = t;
      prefixes++;
    }
    return true;
  });
  if (exact) return exact;
  return prefixes == 1 ? prefixed : nullptr;
}

TaskRecord* KnownTask(uint32_t id) {
  // A record lies on a 16 KiB boundary; only those on the kernel's lists are followed.
  if (id == 0 || (id & 0x3fff)) return nullptr;
  TaskRecord* found = nullptr;
  ForEachSpace([&](AddressSpaceRecord* s) {
    ForEachTask(s, [&](TaskRecord* t) {
      if (AgentTaskId(t) == id) found = t;
      // Returning !found stops this AddressSpace's walk at the match, and the outer visitor's same
      // test then stops the walk over the AddressSpaces.
      return !found;
    });
    return !found;
  });
  return found;
}

// The same rule as KnownTask: the number is compared with the identifiers of listed records and is
// not itself used as a pointer before one of them matches.
AddressSpaceRecord* KnownAddressSpace(uint32_t id) {
  if (id == 0 || (id & 0x3fff)) return nullptr;
  AddressSpaceRecord* found = nullptr;
  ForEachSpace([&](AddressSpaceRecord* s) {
    if (AgentSpaceId(s) == id) found = s;
    return !found;
  });
  return found;
}

// Properties 10 and 11 are toggles: each call flips them, whatever id and value say, so sending
// one twice restores the old state. 12 and 169 are set from value. An answer of 1 means that
// nothing was changed.
uint32_t ShellSetFlag(uint32_t property, uint32_t id, uint32_t value) {
  switch (property) {
    case 10:
      AgentResumeOnSystemResume = AgentResumeOnSystemResume ? 0 : 1;
      return 0;
    // Fails in a kernel without the loader, where the weak StartHold has no address to write to.
    case 11:
      // The loader's start hold: while it is set, a downloaded image's tasks are not started.
      if (!&StartHold) return 1;
      StartHold = StartHold ? 0 : 1;
      return 0;
    case 12: {
      // id names a task although the property belongs to its AddressSpace, so setting it through
      // one task affects all tasks of that AddressSpace.
      TaskRecord* task = KnownTask(id);
      if (!task || !task->Space) return 1;
      uint32_t& word = task->Space->Reserved[kSpacePropertyWord];
      // Only bit 0 is changed; the other bits of the word are kept.
      word = value ? (word | 1) : (word & ~1u);
      return 0;
    }
    case 169:
      AlternativeHaltSwitch = value ? 1 : 0;
      return 0;
    default:
      return 1;
  }
}

uint32_t DebugShellCommand(const char* line, uint32_t size, ShellPrint print) {
  if (!line || !print || size == 0) return 0;
  // These three are matched as beginnings and not as whole words, so an option may follow without
  // a blank, as in "ncd1". "ncppp" has to be tested before "nc", which it also begins with.
  if (StartsWith(line, "ncppp") || StartsWith(line, "nc") || StartsWith(line, "bl")) {
    CopyBoundedString(NetworkLine, line, sizeof NetworkLine);
    if (StartsWith(line, "ncppp")) return NcppppCommand(NetworkLine, print);
    if (StartsWith(line, "nc")) return NcCommand(NetworkLine, print);
    return BoardLocationCommand(NetworkLine, print);
  }
  // The l commands need exact matching, because "la" and "lA" differ in nothing but case and list
  // different things.
  auto exact = [&](const char* word) { return MatchCommandWord(line, word, 0) != 0; };
  auto folded = [&](const char* word) { return MatchCommandWord(line, word, 1) != 0; };
  const char* rest = AfterWord(line);
  if (exact("ct")) {
    ClearCounters();
  } else if (exact("lp") || exact("lt")) {
    TaskList(false, print);
  } else if (exact("lt2")) {
    TaskList(true, print);
  } else if (folded("mr")) {
    // The command word has two letters, so line + 2 is where its arguments begin, the same place
    // as rest.
    MemoryRead(line + 2, print);
  } else if (folded("mw")) {
    MemoryWrite(line + 2, print);
  } else if (folded("ht")) {
    HaltTask(rest, print);
  } else if (folded("crt") || folded("clt") || folded("rt") || folded("kt") || folded("sm") ||
             folded("tps") || folded("tpc")) {
    // The worker gets the whole line together with this code. The chain must name the same words
    // as the condition above, since whatever it does not name falls through to
    // kQueueClearTracepoint.
    uint32_t code = folded("crt")   ? kQueueCreateTask
                    : folded("clt") ? kQueueCloseTask
                    : folded("rt")  ? kQueueRunTask
                    : folded("kt")  ? kQueueKillTask
                    : folded("sm")  ? kQueueSendMessage
                    : folded("tps") ? kQueueSetTracepoint
                                    : kQueueClearTracepoint;
    // The worker keeps one line of at most 79 characters: a longer one is refused whole
    // rather than cut into another command.
    if (TextLength(line) >= kShellCommandBytes) print("Command too long");
    else if (!ShellQueueCommand(line, code, print))
      print("Unable to execute command (another is still running...)");
  } else if (exact("lo")) {
    ObjectList(rest, 0, print);
  } else if (exact("la")) {
    ObjectList(rest, kFilterTask, print);
  } else if (exact("lA")) {
    ObjectList(rest, kFilterNothing, print);
  } else if (exact("lc")) {
    ObjectList(rest, kFilterConnection, print);
  } else if (folded("map")) {
    MemoryMap(print);
  } else if (exact("lm")) {
    LoadedModules(print);
  } else if (exact("rset")) {
    Reboot();
  } else if (exact("rstart")) {
    RestartThroughResetEntry();
    // Reached only if the restart returns. It raises an exception, so the shell does not go on as
    // if nothing had been asked.
    RaiseIllegalInstruction();
  } else if (exact("dbghelp")) {
    Help(print);
  } else if (folded("is")) {
    SerialSwitch(rest, print);
  } else if (folded("ti")) {
    TaskInfo(rest, print);
  } else if (folded("oi")) {
    ObjectInfo(rest, print);
  } else if (folded("setflag")) {
    SetFlag(rest, print);
  } else {
    return 0;
  }
  return 1;
}
