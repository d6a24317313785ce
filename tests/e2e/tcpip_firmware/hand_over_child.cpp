// The child of the socket hand-over, in the health server's place: its start-up imports the
// standard descriptors its parent recorded, so that its standard output is the parent's TCP
// connection to Linux; it writes one line there and ends.
#include <string.h>

#include "oslib/posix/descriptor_calls.h"
#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  static const char kLine[] = "written by the child on its inherited socket\n";
  int32_t n = write(1, kLine, sizeof kLine - 1);
  Say("hand-over child: wrote %d of %d bytes\n", int(n), int(sizeof kLine - 1));
  close(1);
  return 0;
}
