// The library's defaults of the per-image start-up settings.  Each is weak: an image that
// defines the symbol itself replaces it.  They sit apart from the code that reads them, so that
// no reader can fold a default in.
#include "oslib/startup/arguments.h"
#include "oslib/startup/startup.h"

extern "C" __attribute__((weak)) const StartupConfiguration AddressSpaceStartupConfiguration = {
    0, 0, 0, 0, kStartupPriorityOption, 5};
extern "C" __attribute__((weak)) const uint32_t AddressSpaceStartupMode = 0;
// The records' passwords.
extern "C" __attribute__((weak)) const char ArgumentRecordPassword[] = "marmalade";
extern "C" __attribute__((weak)) const char DescriptorRecordPassword[] = "thunderclap";
