#pragma once
// Services of the TAP node over the stack's socket calls: UDP echo, counting listeners and
// sends on request.  Every socket is non-blocking and is served from the node's loop.
#include <string>

// Runs one command line; answers false when the command is not a service command.
bool tapServiceCommand(const std::string& line);
// Serves every socket once (reads what waits, echoes).
void tapServicePoll();
// The node's own address, used for memberships and as the multicast interface.
void tapServiceSetAddress(uint32_t address);
// Provided by the node: one pass of its loop's stack work (frames in, timers), for a service
// that waits for room in a send queue.
void tapServiceStackPass();
