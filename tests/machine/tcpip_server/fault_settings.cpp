// The test build of the server for the fault rows: its first three waits for an activity and
// its first three timer re-arms fail, every socket's first receive reports the ICMP error 303
// (host unreachable), and code 24 answers the stack timer's ticks.
#include "tcpip/server/server.h"

extern "C" const ServerTestSettings TcpipServerTestSettings = {
    0, 3, 3, 0, 303, 1,
};
