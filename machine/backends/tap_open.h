// Opening a TAP interface: the one place that does it, for the board's Ethernet back-end and
// for the host-side tools (the TCP/IP TAP node, the benchmark relay).  Plain host C++.
#pragma once

// Opens (attaches to) the TAP interface name, made beforehand or made now when the process
// may: IFF_TAP | IFF_NO_PI, non-blocking, close-on-exec.  -1 with errno set.
int tapOpen(const char* name);
