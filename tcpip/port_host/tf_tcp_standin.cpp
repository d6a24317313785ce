// Stand-in for TCP under the real socket layer: segments are counted and dropped.
#include "tcpip/core/tf_upper.h"

uint32_t tfStandinTcpSegments;

void tfTcpInput(NetPacket* packet) {
  tfStandinTcpSegments++;
  tfPacketFree(packet);
}
void tfTcpIcmpError(StackSocket*, int32_t, const uint8_t*, uint8_t) {}
