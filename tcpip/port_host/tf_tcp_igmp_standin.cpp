// Stand-ins for TCP and IGMP under the real socket layer: segments and reports are counted and
// dropped, and no group is ever joined.
#include "tcpip/core/tf_upper.h"

uint32_t tfStandinTcpSegments;
uint32_t tfStandinIgmpMessages;

void tfIgmpInput(NetPacket* packet) {
  tfStandinIgmpMessages++;
  tfPacketFree(packet);
}
void tfTcpInput(NetPacket* packet) {
  tfStandinTcpSegments++;
  tfPacketFree(packet);
}
void tfIgmpInit(void) {
  tfSettings.igmpUnsolicitedInterval = 10;
  tfSettings.igmpV1RouterTimeout = 400;
}
void tfIgmpInterfaceStart(NetInterface*, int32_t) {}
int32_t tfIgmpGroupIndex(NetInterface*, uint32_t, int32_t*) { return TF_ENOENT; }
void tfTcpIcmpError(StackSocket*, int32_t, const uint8_t*, uint8_t) {}
