// The test build of the server for the second stack's row: it starts once the first server has
// published its listener.
#include "tcpip/glue/ether_glue.h"
#include "tcpip/server/server.h"

extern "C" const ServerTestSettings TcpipServerTestSettings = {0, 0, 0, 0, 0, 0, 1};

// The board's Ethernet is the first server's: this one links no device driver.
const NetDriverInit* NetDriverList() {
  static const NetDriverInit none[] = {nullptr};
  return none;
}
