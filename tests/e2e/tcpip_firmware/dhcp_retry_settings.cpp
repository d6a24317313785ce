// The server of the DHCP image whose clients give up: descriptor 3 on the console, and every
// interface's client retrying from 4 s, 3 times, so that a run without a server ends by state
// (DISCOVERs at 0, 4 and 12 s, the client giving up at 28 s) and turns to link-local addresses.
#include "tcpip/server/server.h"

extern "C" const ServerTestSettings TcpipServerTestSettings = {0, 0, 0, 0, 0, 0, 0, 1, 4, 3};
