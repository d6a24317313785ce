#pragma once
// The firmware update: a package in the download area, checked whole before anything is
// written, installed through the install intent (install_intent.h) so that a power cut leaves
// either the old or the new files in force.  The supervisor server starts it, the work loop
// runs it, the server reads its output and ends it.
#include <stdint.h>

#include "probe/lib/mem_stream.h"

struct update_record;

// Clears the record, keeps the stream and the CRC, takes the package size, creates the
// completion semaphore, flags the update for the work loop and wakes it.  Null when the
// semaphore cannot be made or an update is already under way.
update_record* update_start(mem_stream* package, uint32_t expected_crc);
// The installation, in the work loop; returns at once when no update was started.
void update_run(void);
// Closes the completion semaphore and clears the record.
void update_finish(void);

// True from update_start until the installation has ended (its semaphore released): the
// download buffer and the package are the update's then.
bool update_installing(void);
// The result word (0 while all goes well, 27 after a package CRC mismatch, 1 after any other
// failure) and the progress in 1/10000.
int32_t update_result(void);
uint32_t update_progress(void);
// Copies the text written since the last read, at most size - 1 characters and a NUL, and
// moves the read position on; the bytes stored, NUL included (0 for size 0).
uint32_t update_read_output(char* out, uint32_t size);
// The completion semaphore (0 when none).
uint32_t update_semaphore(void);

// Appends formatted text to the output (at most 4095 characters are kept).
void update_printf(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
