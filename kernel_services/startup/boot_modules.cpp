// The boot-module walk.  Dependencies are followed depth first without recursion: a module's
// Waiter is the module whose dependency led to it, the way back up once it is settled.
//
// A cycle: a module met again while its own dependencies are still being worked on is
// settled there as failed (its line ends with a line of dots and "Failure"), and the module
// that met it fails on it as on any failed dependency.  The module met again keeps its first
// Waiter, so the return path is the one the walk came down by; when that path reaches the
// module (already settled) it goes straight on up.  Every member of the cycle is thus
// reported once and the walk ends where it started.
#include "kernel_services/startup/boot_modules.h"

#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel_services/console/console.h"

namespace {

uint32_t Length(const char* text) { return text ? uint32_t(strlen(text)) : 0; }

// A module's line is held from its name to its result, so that the lines other tasks write
// meanwhile go out ahead of it instead of inside it.
void PrintModuleName(const BootModule* m) {
  ConsoleHoldLine();
  ConsolePutString("    ");
  ConsolePutString(m->Name);
}

bool Settle(BootModule* m, uint32_t result) {
  m->Visiting = 0;
  m->Done = 1;
  m->Result = result;
  return result == 0;
}

// Fails m on the dependency name (step "Fail M").
void FailMissing(BootModule* m, const char* dependency) {
  char text[kBootModuleTextBytes];
  const char prefix[] = "Failed: Missing ";
  uint32_t at = sizeof prefix - 1;
  memcpy(text, prefix, at);
  for (const char* p = dependency; p && *p && at < sizeof text - 1; p++) text[at++] = *p;
  text[at] = 0;
  PrintModuleName(m);
  Settle(m, 1);
  PrintBootModuleResult(m->Name, text);
}

// A module met again while it is Visiting.
void FailCycle(BootModule* m) {
  PrintModuleName(m);
  ConsolePutChar('\n');
  Settle(m, 1);
  for (uint32_t i = Length("Failure"); i < kBannerColumns; i++) ConsolePutChar('.');
  ConsolePutString("Failure\n");
  ConsoleReleaseLine();
}

void Run(BootModule* m) {
  PrintModuleName(m);
  m->Visiting = 0;
  m->Done = 1;
  m->Result = uint32_t(m->Init ? m->Init() : 0);
  PrintBootModuleResult(m->Name, m->Result == 0 ? "Success" : "Failure");
}

// True when the dependency failure is ignored by the module.
bool Ignores(BootModule* m, const char* dependency) {
  return m->DependencyFailed && m->DependencyFailed(dependency) == 0;
}

const char* CurrentDependency(const BootModule* m) {
  return m->Dependencies ? m->Dependencies[m->NextDependency] : nullptr;
}

}  // namespace

void PrintBootModuleResult(const char* name, const char* text) {
  int32_t dots = int32_t(kBannerColumns) - 4 - int32_t(Length(name)) - int32_t(Length(text));
  if (dots < 4) dots = 4;
  for (int32_t i = 0; i < dots; i++) ConsolePutChar('.');
  ConsolePutString(text);
  ConsolePutChar('\n');
  ConsoleReleaseLine();
}

BootModule* FindBootModule(const char* name) {
  if (!name || !BootModules) return nullptr;
  for (BootModule* const* p = BootModules; *p; p++)
    if ((*p)->Name && strcmp((*p)->Name, name) == 0) return *p;
  return nullptr;
}

void RunBootModule(BootModule* start) {
  BootModule* m = start;
  m->Waiter = nullptr;
  enum { kEnter, kNextDependency, kBack, kUp } step = kEnter;
  for (;;) {
    switch (step) {
      case kEnter:
        if (m->Done) {
          step = kUp;
          break;
        }
        m->Visiting = 1;
        m->NextDependency = 0;
        step = kNextDependency;
        break;
      case kNextDependency: {
        const char* name = CurrentDependency(m);
        if (!name) {
          Run(m);
          step = kUp;
          break;
        }
        BootModule* d = FindBootModule(name);
        if (!d) {
          if (Ignores(m, name)) {
            m->NextDependency++;
          } else {
            FailMissing(m, name);
            step = kUp;
          }
          break;
        }
        if (d->Visiting && !d->Done) {
          FailCycle(d);
          step = kBack;  // m looks at its failed dependency
          break;
        }
        d->Waiter = m;
        m = d;
        step = kEnter;
        break;
      }
      case kBack: {
        if (m->Done) {  // settled as a member of a cycle on the way down
          step = kUp;
          break;
        }
        const char* name = CurrentDependency(m);
        BootModule* d = FindBootModule(name);
        if ((d && d->Result == 0) || Ignores(m, name)) {
          m->NextDependency++;
          step = kNextDependency;
        } else {
          FailMissing(m, name);
          step = kUp;
        }
        break;
      }
      case kUp:
        m = m->Waiter;
        if (!m) return;
        step = kBack;
        break;
    }
  }
}

void InitializeBootModules() {
  ConsolePutLine("Initializing boot modules:");
  if (!BootModules) return;
  for (BootModule* const* p = BootModules; *p; p++) {
    (*p)->NextDependency = 0;
    (*p)->Waiter = nullptr;
    (*p)->Visiting = 0;
    (*p)->Done = 0;
    (*p)->Result = 0;
  }
  for (BootModule* const* p = BootModules; *p; p++) {
    if ((*p)->Done) continue;
    BSP_KickWatchdog();
    RunBootModule(*p);
  }
}

void RunEarlyInitHooks() {
  if (!EarlyInitHooks) return;
  for (InitHook* const* p = EarlyInitHooks; *p; p++)
    if ((*p)->Routine) (*p)->Routine();
}

void RunDeviceInitHooks() {
  if (!DeviceInitHooks) return;
  for (InitHook* const* p = DeviceInitHooks; *p; p++)
    if ((*p)->Routine) (*p)->Routine();
}
