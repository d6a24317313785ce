#pragma once
// What the switch file needs of its surroundings: the image's C library and file systems in
// the manager, the host's in host tests and fuzzers.
#include <stdio.h>

// fopen and fclose; the close gives 0, or -1 when the stream could not be written out.
FILE* xswitch_port_fopen(const char* path, const char* mode);
int xswitch_port_fclose(FILE* stream);
// Writes the stream's buffered bytes and asks its file system to keep them (fflush, fsync):
// 0 or -1.
int xswitch_port_fsync(FILE* stream);
// errno of the last failing call above.
int xswitch_port_errno(void);
// rename, and the removal of a file or, failing that, of a directory of that name: 0 or -1.
int xswitch_port_rename(const char* from, const char* to);
int xswitch_port_remove(const char* path);
// sync of every installed file system.
void xswitch_port_sync(void);
// Called by a save once the new file is complete and kept, before it replaces the old one;
// test builds stop there to show that the old file survives.  A non-zero result ends the save
// without the rename.
int xswitch_port_before_replace(const char* new_path);
