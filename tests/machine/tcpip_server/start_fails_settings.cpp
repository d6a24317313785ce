// The test build of the server whose stack start fails: InetServer halts before the listener
// exists.
#include "tcpip/server/server.h"

extern "C" const ServerTestSettings TcpipServerTestSettings = {1, 0, 0, 0, 0, 0};
