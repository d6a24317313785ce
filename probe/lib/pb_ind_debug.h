#pragma once
// The debug trace: a masked printf whose lines go to the supervisor's event connection.  Each
// bit of the mask word selects a trace class; class 0x200 is the accounted allocator's.
#include <stdint.h>

// Null at start and set by no operation of the firmware, so the trace is off.
extern uint32_t* pb_ind_debug_mask;

int pb_ind_debug_enabled(uint32_t mask);
// Formats the text (at most 199 characters; a longer format is refused and nothing is sent)
// and sends it with the class and the time in milliseconds.
void pb_ind_debug_print(uint32_t mask, const char* format, ...);

// The one path by which trace texts leave the library: the event connection's trace-text
// request.  Until the event client exists there is no event connection and the text is lost.
void pb_ind_debug_send(uint32_t mask, uint32_t time_ms, const char* text);
