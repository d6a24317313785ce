// Global state, the settings with their defaults, and the start of the protocol parts.
#include <string.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_upper.h"

// Holds the stack's settings and global state, and brings the protocol parts up in a fixed order.
// A table ties each setting's name to its field and default value, and one loop over it fills the
// settings. tfStackStart prepares the globals and the settings unless flags say that this was
// already done, then seeds the random generators and starts the sockets, routes, IGMP, TCP and
// loopback. The started mark is set last, so it stands for a complete start.
TfSettings tfSettings;
TfGlobals tfGlobals;

// Each entry holds the field's name as text and a pointer to member, so a setting can be found by
// name and written without code of its own.
#define TF_SETTING(field, value) {#field, &TfSettings::field, value}
const TfSetting tfSettingTable[] = {
    TF_SETTING(timerTick, 10),
    TF_SETTING(maximumSockets, 320),
    TF_SETTING(maximumTcpSockets, 512),
    TF_SETTING(locking, 1),
    TF_SETTING(linkHeaderReserve, 0),
    TF_SETTING(arpRetries, 5),
    TF_SETTING(arpRetryInterval, 1000),
    TF_SETTING(arpRejectTime, 20000),
    TF_SETTING(arpLearnAll, 1),
    TF_SETTING(linkEntryLimit, 64),
    TF_SETTING(linkEntryLifetime, 600000),
    TF_SETTING(linkAgingPeriod, 60000),
    TF_SETTING(dynamicRouteLimit, 10),
    TF_SETTING(routeAgingPeriod, 30000),
    TF_SETTING(dynamicLifetime, 180000),
    TF_SETTING(pathMtuLifetime, 600000),
    TF_SETTING(pathMtuRaiseLifetime, 120000),
    TF_SETTING(forwarding, 0),
    TF_SETTING(directedBroadcastForwarding, 1),
    TF_SETTING(fragmentation, 1),
    TF_SETTING(defaultTtl, 64),
    TF_SETTING(defaultTos, 0),
    TF_SETTING(reassemblyRecords, 5),
    TF_SETTING(reassemblyTime, 64),
    TF_SETTING(reassemblyTick, 1000),
    TF_SETTING(reassemblyBytes, 9216),
    TF_SETTING(fragmentsPerDatagram, 19),
    TF_SETTING(icmpIgnoreRedirects, 0),
    TF_SETTING(icmpAnswerMask, 0),
    TF_SETTING(icmpRouteReplies, 0),
    TF_SETTING(icmpErrorSourceFromDestination, 0),
    TF_SETTING(defaultSendBuffer, 32768),
    TF_SETTING(defaultReceiveBuffer, 32768),
    TF_SETTING(datagramSendQueueLimit, 32),
    TF_SETTING(datagramReceiveQueueLimit, 32),
    TF_SETTING(defaultOptionFlags, 0),
    TF_SETTING(receiveCopyFraction, 4),
    TF_SETTING(tcpSendAppendSize, 128),
    TF_SETTING(tcpReceiveCopyFraction, 4),
    TF_SETTING(lingerTime, 20),
    TF_SETTING(udpSendChecksums, 1),
    TF_SETTING(udpVerifyChecksums, 1),
    TF_SETTING(tcpVerifyChecksums, 1),
    TF_SETTING(delayedAckTime, 200),
    TF_SETTING(connectionTime, 75000),
    TF_SETTING(initialRto, 3000),
    TF_SETTING(minimumRto, 200),
    TF_SETTING(maximumRto, 60000),
    TF_SETTING(persistMinimum, 500),
    TF_SETTING(persistMaximum, 60000),
    TF_SETTING(maximumRetransmissions, 14),
    TF_SETTING(finWait2Time, 600),
    TF_SETTING(timeWaitTime, 60),
    TF_SETTING(keepAliveIdle, 7200),
    TF_SETTING(keepAliveInterval, 75),
    TF_SETTING(keepAliveProbes, 8),
    TF_SETTING(defaultMss, 1460),
    TF_SETTING(defaultTcpOptions, 0x03C8),
    TF_SETTING(linkLocalCandidate, 0xA9FE0100),
    TF_SETTING(interfaceExtraWords, 0),
    TF_SETTING(igmpSwitch, 0),
    TF_SETTING(igmpUnsolicitedInterval, 10),
    TF_SETTING(igmpV1RouterTimeout, 400),
    TF_SETTING(blockingCallsAllowed, 1),
    // Alignment of send data on links that ask for it; 2 or less asks nothing of the data.
    TF_SETTING(dataAlignment, 2),
};
#undef TF_SETTING
const uint32_t tfSettingCount = sizeof tfSettingTable / sizeof tfSettingTable[0];

void tfCounterAdd(TfCounter64* counter, uint32_t amount) {
  uint32_t before = counter->low;
  counter->low += amount;
  // A low word smaller than before means that it wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, and the
  // high word takes the carry. A 32-bit amount can wrap it only once.
  if (counter->low < before) counter->high++;
}

void tfStackSetDefaults(void) {
  for (uint32_t i = 0; i < tfSettingCount; ++i) {
    // Only fields listed in the table are written; a new setting needs an entry there to get a
    // default.
    tfSettings.*(tfSettingTable[i].field) = tfSettingTable[i].defaultValue;
  }
}

void tfStackInitGlobalState(void) {
  tfSettings.timerTick = 10;
  tfGlobals.running = 1;
  tfSettings.locking = 1;
  memset(tfGlobals.linkBroadcast, 0xFF, sizeof tfGlobals.linkBroadcast);
  tfLockInitPool();
  tfStaticInit();
}

void tfStackClearInitFlag(void) { tfGlobals.globalStateFlag = 0; }

int32_t tfStackStart(void) {
  if (tfGlobals.started) return 0;
  // The magic value means that the global state has already been prepared. It is cleared after the
  // test, so it counts for one start only.
  if (tfGlobals.globalStateFlag != TF_INIT_MAGIC) tfStackInitGlobalState();
  tfGlobals.globalStateFlag = 0;
  // A caller that fills in its own settings and sets this flag keeps them; otherwise the defaults
  // overwrite every field in the table.
  if (tfGlobals.settingsFlag != TF_INIT_MAGIC) tfStackSetDefaults();
  tfGlobals.settingsFlag = 0;
  // A tick of 0 would add nothing to the clock at each timer tick, so no timer period would ever
  // elapse.
  if (tfSettings.timerTick == 0) return TF_EPERM;
  tfClock.tickPeriod = tfSettings.timerTick;

  // The shift-register generator only feeds jitter; the keyed generator gets its key now.
  tfRandomSeed(0x3A5C, 0x1F27);
  // Without entropy this ends in a fatal report, before any protocol part has started.
  tfRandomSecureInit();
  // The table takes its size from the settings, so they must be final by this point.
  tfSocketTableInit(tfSettings.maximumSockets);
  tfTableListInit();
  tfRouteTreeInit();
  tfIgmpInit();
  tfTcpStartUp();
  int32_t code = tfLoopbackStart();
  // The started mark is still clear here, so a later call goes through the whole sequence again.
  if (code != 0) return code;
  tfGlobals.started = 1;
  return 0;
}
