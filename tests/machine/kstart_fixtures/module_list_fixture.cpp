// A boot-module list of its own, put in place by an early hook: a missing dependency and its
// dependant, a dependency listed after its module, a name long enough to keep only four dots,
// a DependencyFailed that answers 0, and a cycle of three modules.
#include "kernel_services/startup/boot_modules.h"

namespace {

int Ok() { return 0; }
int Ignore(const char*) { return 0; }

const char* const kMissing[] = {"Not In The List", nullptr};
const char* const kOnBroken[] = {"Needs Missing", nullptr};
const char* const kOnLater[] = {"Listed Later", nullptr};
const char* const kToB[] = {"Cycle B", nullptr};
const char* const kToC[] = {"Cycle C", nullptr};
const char* const kToA[] = {"Cycle A", nullptr};

BootModule modules[] = {
    {Ok, nullptr, "Needs Missing", kMissing, 0, nullptr, 0, 0, 0},
    {Ok, nullptr, "Needs The Broken One", kOnBroken, 0, nullptr, 0, 0, 0},
    {Ok, nullptr, "Listed Earlier", kOnLater, 0, nullptr, 0, 0, 0},
    {Ok, nullptr, "Listed Later", nullptr, 0, nullptr, 0, 0, 0},
    {Ok, nullptr, "A Module Whose Name Runs On Far Beyond The Usual Width Of", nullptr, 0,
     nullptr, 0, 0, 0},
    {Ok, Ignore, "Tolerant", kMissing, 0, nullptr, 0, 0, 0},
    {Ok, nullptr, "Cycle A", kToB, 0, nullptr, 0, 0, 0},
    {Ok, nullptr, "Cycle B", kToC, 0, nullptr, 0, 0, 0},
    {Ok, nullptr, "Cycle C", kToA, 0, nullptr, 0, 0, 0},
};
BootModule* const list[] = {&modules[0], &modules[1], &modules[2], &modules[3], &modules[4],
                            &modules[5], &modules[6], &modules[7], &modules[8], nullptr};

void UseFixtureList() { BootModules = list; }
InitHook fixture_hook = {UseFixtureList};

}  // namespace

EARLY_INIT_HOOK(90, fixture_hook);
