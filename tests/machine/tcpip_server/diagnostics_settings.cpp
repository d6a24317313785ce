// The test build of the server whose diagnostic stream (descriptor 3) is the console, so that
// its "TCP/IP: " lines show.
#include "tcpip/server/server.h"

extern "C" const ServerTestSettings TcpipServerTestSettings = {0, 0, 0, 0, 0, 0, 0, 1};
