// The kernel's "//f" in this test build: the fixture file system over the host-file device's
// second sandbox (--test-files), the kernel's only file system, so that the kernel service
// reads the FPGA images the test puts there as it reads the flash disk's on a board.
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/registration_lists.h"
#include "oslib/posix/file_system_switch.h"
#include "tests/machine/posixfs_common/fixture_fs.h"

namespace {

// Filled before the list is read at the end of start-up.
void FillFixture() { InitializeFixtureFileSystem(); }
InitHook fill_hook = {FillFixture};

}  // namespace

EARLY_INIT_HOOK(91, fill_hook);
KERNEL_LIST_ENTRY(KERNEL_LIST_FILE_SYSTEMS, 5, FileSystemEntry, FixtureFileSystem);
