#pragma once
// A scripted TCP runner on the frame harness, in virtual time, in the style of packetdrill.
//
// One line per step; `#` starts a comment.  Each line may begin with a time step: `+1.5` runs
// the stack clock forward that many seconds first, and an expected segment must then arrive at
// that moment (within three 10 ms ticks), not before.  Steps:
//
//   < FLAGS SEQ:END(LEN) [ack N] [win N] [urg N] [badsum] [<options>]   a segment from the peer
//   > FLAGS SEQ:END(LEN) [ack N] [win N|*] [hl N] [urg N] [<options>]   the next segment from the node
//   > none                                              nothing was sent
//   call WORDS... [= RESULT] [err CODE]                 a socket call (see tfScriptCall)
//
// A later connection of the same ports: `call socket` again (`use earlier` returns to the one
// before), `call bind same` takes the last active open's port, `call again` makes our next SYN
// teach a new ISN (`check isnstep` is new minus old), `call owner` checks that the lookup tree
// gives the four-tuple to the current socket (`call tuple STATE|none`: to a record in STATE), `call mark` and `check tcpfreed` count the
// connection records freed since.
//
// FLAGS are letters S F R P U and `.` for ACK.  Sequence numbers are relative: the peer's from its
// initial number 1000000, ours from the first SYN we send.  Inbound options: mss N, wscale N,
// sackOK, nop, TS val N ecr N|*, sack A:B (relative to ours).  Expected options list what the
// node must send: mss N|*, wscale N|*, sackOK, TS (val and echo checked against the peer's
// clock when given as numbers).  `*` matches anything.  A mismatch fails with the line and
// both segments.
#include <cstdint>
#include <string>

#include "tests/unit/tcpip/tf_harness.h"

struct TcpScriptResult {
  bool ok = true;
  std::string message;
};

// Runs the script against a fresh interface 192.0.2.10/24 with the peer at 192.0.2.1.
TcpScriptResult tfRunTcpScript(const std::string& script);
