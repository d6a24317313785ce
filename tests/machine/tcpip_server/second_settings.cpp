// The test build of the server for the second stack's row: it starts once the first server has
// published its listener.
#include "tcpip/server/server.h"

extern "C" const ServerTestSettings TcpipServerTestSettings = {0, 0, 0, 0, 0, 0, 1};
