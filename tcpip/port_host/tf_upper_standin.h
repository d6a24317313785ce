#pragma once
// Stand-ins for the sockets, UDP, raw, IGMP and TCP layers: each records what reached it.
#include <stdint.h>
#include <string>
#include <vector>

#include "tcpip/core/tf_upper.h"

struct TfStandinCall {
  std::string entry;          // "udp", "raw", "igmp", "tcp", "icmp-report", "igmp-start", ...
  std::vector<uint8_t> data;  // the datagram as it arrived (from its IP header), when one did
  int32_t error = 0;
  uint32_t a = 0, b = 0;
};

std::vector<TfStandinCall>& tfStandinCalls();
void tfStandinReset();
// Makes tfSocketLookup answer a socket (any non-null token) for every lookup.
void tfStandinSetSocket(bool present);
// Joined groups answered by tfIgmpGroupIndex (group, slot).
void tfStandinJoin(uint32_t group, int32_t slot);
