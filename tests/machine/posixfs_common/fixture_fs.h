// A fixture file system for the test programs: its files are those of the host-file device's
// second sandbox, reached through the kernel's host-call hook.  It keeps its own current
// directory; every path it hands on is absolute within the sandbox.
#pragma once

#include "oslib/posix/file_system_switch.h"

extern FileSystemEntry FixtureFileSystem;
// Fills the tables (run before InstallFileSystems).
void InitializeFixtureFileSystem();
