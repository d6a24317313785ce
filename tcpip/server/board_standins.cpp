// What the server asks of PPP, as a board without a PPP line answers: no serial line carries
// PPP.  The PPP item replaces this with the real start.
#include "tcpip/server/server.h"

Error pppGlueStart() { return Success; }
