// The socket request protocol between the TCP/IP server's client manager and the socket client
// library of every other AddressSpace: the published names, the set-up handshake and its
// feature word, the slots of a SocketRequest and of its reply, the request codes, the poll entry,
// the interface request, the ioctl words and the mapping of stack errors to errno numbers.
//
// Both ends run on the one processor, so every word, poll entry and interface request travels in
// the sender's native layout; socket addresses inside them stay as they are on the wire (length
// byte, family byte, port and address in network order).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace socket_protocol {

// Resource Manager names, each held in a 64-byte NUL-padded field.  The access rows keep both
// for the TCP/IP server's AddressSpace, so neither needs a password.
constexpr uint32_t kNameFieldBytes = 64;
constexpr char kServerConnectionName[] = "__qrv_TCPIPServerConnection";
constexpr char kClientConnectionName[] = "__qrv_TCPIPClientConnection";
static_assert(sizeof kServerConnectionName <= kNameFieldBytes &&
                  sizeof kClientConnectionName <= kNameFieldBytes,
              "the names fit their fields");

// Feature word of the set-up reply.
constexpr uint32_t kFeatureCombinedCalls = 0x01;
constexpr uint32_t kFeatureAttach = 0x04;
constexpr uint32_t kServerFeatures = 0x1F;

// Set-up request words and reply slots.
constexpr uint32_t kSetupRequestPlain = 0, kSetupRequestOther = 1;
constexpr uint32_t kSetupReplyRequestEnd = 0, kSetupReplyZeros = 1, kSetupReplyFeatures = 2,
                   kSetupReplyCancelEnd = 3, kSetupReplyEntries = 4;

// Request slots (the input part of a SocketRequest call).
enum RequestSlot : uint32_t {
  kSlotCode = 0,
  kSlotArguments = 1,
  kSlotPayload = 2,
  kSlotAddress = 3,
  kSlotThird = 4,
  kSlotPlaceholder = 5,
  kSlotObject = 6,
  kSlotExtra = 7,
  kRequestSlots = 8,
};
constexpr uint32_t kArgumentWords = 8;
constexpr uint32_t kArgumentBytes = kArgumentWords * 4;
constexpr uint32_t kPayloadBytes = 9216;
constexpr uint32_t kAddressBytes = 256;
constexpr uint32_t kThirdBytes = 40;
constexpr uint32_t kExtraEntries = 33;
// Message data of code 10 lands in the payload area from this byte on.
constexpr uint32_t kExtraAreaOffset = 28;
constexpr uint32_t kExtraAreaBytes = kPayloadBytes - kExtraAreaOffset;
// The reply: a value {result, errno}, then up to three data entries, or two and a continuation.
constexpr uint32_t kReplyEntries = 4;
constexpr uint32_t kReplyDataDirect = 3;

// Socket addresses handed to the stack.
constexpr uint32_t kSocketAddressBytes = 16;
// Descriptors per socket space and sockets in the whole server.
constexpr uint32_t kSpaceDescriptors = 256;
constexpr uint32_t kServerProxies = 320;
constexpr uint32_t kSelectSetBytes = 40;
constexpr uint32_t kPollEntries = 256;
constexpr uint32_t kMessageVectors = 32;
constexpr uint32_t kControlBytes = 256;
// Import and export counts: as many descriptor words as one payload holds.
constexpr uint32_t kTransferDescriptorWords = kPayloadBytes / 4;

enum SocketRequestCode : uint32_t {
  kCodeSocket = 1,
  kCodeAddReference = 2,
  kCodeBind = 3,
  kCodeListen = 4,
  kCodeAccept = 5,
  kCodeConnect = 6,
  kCodeReceive = 7,
  kCodeReceiveMessage = 8,
  kCodeSend = 9,
  kCodeSendMessage = 10,
  kCodeSelect = 11,
  kCodeShutdown = 12,
  kCodeRelease = 13,
  kCodeFcntl = 14,
  kCodeIoctl = 15,
  kCodeSetOption = 16,
  kCodeGetOption = 17,
  kCodeGetSocketName = 18,
  kCodeGetPeerName = 19,
  kCodeUnsupported20 = 20,
  kCodeUnsupported21 = 21,
  kCodeUnsupported22 = 22,
  kCodeHostName = 23,
  kCodeConfigurationWord = 24,
  kCodeSharedMemoryFile = 25,
  kCodeWindowSend = 26,
  kCodeWindowReceive = 27,
  kCodeUnsupported28 = 28,
  kCodeUnsupported29 = 29,
  kCodeUnsupported30 = 30,
  kCodeUnsupported31 = 31,
  kCodeImport = 32,
  kCodeExport = 33,
  kCodeUnsupported34 = 34,
  kCodeAttach = 35,
  kCodePoll = 36,
};
constexpr uint32_t kLastRequestCode = kCodePoll;
// The code slot of a receive list is preset to this, so that a message without one is seen.
constexpr uint32_t kCodeNone = 99;

// Codes that name no descriptor in argument word 0.
constexpr bool CodeNamesNoDescriptor(uint32_t code) {
  return code == kCodeSocket || code == kCodeSelect || code == kCodeHostName ||
         code == kCodeConfigurationWord || code == kCodeSharedMemoryFile || code == kCodeImport ||
         code == kCodeExport || code == kCodeAttach || code == kCodePoll;
}

// Request flags the receive and send codes allow.
constexpr uint32_t kMessageOutOfBand = 0x01, kMessagePeek = 0x02, kMessageDontRoute = 0x04,
                   kMessageDontWait = 0x80;

// fcntl commands of code 14 and the non-blocking bit of their argument.
constexpr uint32_t kFcntlGetFlags = 3, kFcntlSetFlags = 4, kFcntlNonBlocking = 0x4;
constexpr int32_t kFcntlFlagsBlocking = 2, kFcntlFlagsNonBlocking = 6;

// Socket options the server answers itself, whatever the level.
constexpr int32_t kSocketLevel = 0xFFFF;
constexpr int32_t kOptionSendTimeout = 0x1005, kOptionReceiveTimeout = 0x1006,
                  kOptionError = 0x1007, kOptionType = 0x1008, kOptionSetNonBlocking = 0x1013,
                  kOptionSetBlocking = 0x1014, kOptionNonBlocking = 0x1015;
constexpr uint32_t kOptionValueBytes = 256;
// {seconds, microseconds} of the time-out options.
struct TimeoutValue {
  int32_t Seconds;
  int32_t Microseconds;
};
static_assert(sizeof(TimeoutValue) == 8, "a time-out value is two words");

// One poll entry.
struct PollEntry {
  uint32_t Unused;
  int16_t Events;
  int16_t ReturnedEvents;
  uint16_t ExtendedEvents;
  uint16_t ReturnedExtendedEvents;
  int32_t Descriptor;
};
static_assert(sizeof(PollEntry) == 16 && offsetof(PollEntry, Events) == 4 &&
                  offsetof(PollEntry, ReturnedEvents) == 6 &&
                  offsetof(PollEntry, ExtendedEvents) == 8 &&
                  offsetof(PollEntry, ReturnedExtendedEvents) == 10 &&
                  offsetof(PollEntry, Descriptor) == 12,
              "a poll entry is 16 bytes");
constexpr int16_t kPollReadable = 0x01, kPollWritable = 0x04, kPollError = 0x08,
                  kPollNoSocket = 0x20, kPollReadNormal = 0x40, kPollReadUrgent = 0x80,
                  kPollExtended = 0x4000;
constexpr uint16_t kPollAcceptReady = 0x02, kPollConnected = 0x01, kPollSent = 0x04,
                   kPollRemoteClosed = 0x08, kPollCloseDone = 0x10;

// The interface request of the interface ioctls: a name, then a socket address whose length
// byte is at 16, family at 17 and IPv4 address at 20 (a word at 16 for the MTU requests).
struct InterfaceRequest {
  char Name[16];
  uint8_t AddressLength;
  uint8_t AddressFamily;
  uint8_t AddressData[14];
};
static_assert(sizeof(InterfaceRequest) == 32 && offsetof(InterfaceRequest, AddressLength) == 16 &&
                  offsetof(InterfaceRequest, AddressFamily) == 17 &&
                  offsetof(InterfaceRequest, AddressData) == 18,
              "an interface request is 32 bytes");
// The add-address request: name, address, broadcast and mask.
struct InterfaceAliasRequest {
  char Name[16];
  uint8_t Address[16];
  uint8_t Broadcast[16];
  uint8_t Mask[16];
};
static_assert(sizeof(InterfaceAliasRequest) == 64, "an alias request is 64 bytes");
// The header of the interface list: the list's length and the caller's buffer pointer.
struct InterfaceListHeader {
  uint32_t Length;
  uint32_t Buffer;
};
static_assert(sizeof(InterfaceListHeader) == 8, "the list header is two words");
constexpr uint32_t kInterfaceListMostBytes = kPayloadBytes - sizeof(InterfaceListHeader);

// The ioctl request words of code 15: the argument's size is (word >> 16) & 0x1FFF; bit 31
// sends it with the request, bit 30 brings it back with the reply.
constexpr uint32_t kIoctlIn = 0x80000000u, kIoctlOut = 0x40000000u;
constexpr uint32_t IoctlArgumentBytes(uint32_t request) { return (request >> 16) & 0x1FFF; }
constexpr uint32_t kIoctlSetNonBlocking = 0x8004667E;
constexpr uint32_t kIoctlBytesReadable = 0x4004667F;
constexpr uint32_t kIoctlInterfaceList = 0xC0086924;
constexpr uint32_t kIoctlInterfaceListOther = 0xC0086914;
constexpr uint32_t kIoctlAddAddress = 0x8040691A;
constexpr uint32_t kIoctlDeleteAddress = 0x80206919;
constexpr uint32_t kIoctlGetMtu = 0xC020691C;
constexpr uint32_t kIoctlSetMtu = 0x8020691D;
constexpr uint32_t kIoctlInterfaceCount = 0xC0046926;
constexpr uint32_t kIoctlGetAddress = 0xC0206921;
constexpr uint32_t kIoctlGetBroadcast = 0xC0206923;
constexpr uint32_t kIoctlGetNetmask = 0xC0206925;
constexpr uint32_t kIoctlGetHardwareAddress = 0xC0206927;
constexpr uint32_t kIoctlSetAddress = 0x8020690C;
constexpr uint32_t kIoctlSetNetmask = 0x80206916;

// Errno numbers of the protocol and of the library.
enum : int32_t {
  kErrnoInterrupted = 4,
  kErrnoMoreToSend = 7,
  kErrnoBadDescriptor = 9,
  kErrnoWouldBlock = 11,
  kErrnoInvalid = 22,
  kErrnoNoSocket = 23,
  kErrnoTooManyFiles = 24,
  kErrnoBroken = 32,
  kErrnoInProgress = 36,
  kErrnoNotSocket = 38,
  kErrnoMessageSize = 40,
  kErrnoNoBuffers = 55,
  kErrnoHostUnreachable = 65,
  kErrnoTransfer = 50,
  kErrnoFcntlCommand = 145,
};

// Stack error codes stand 200 above the errno they mean, but for a few; the ICMP reports
// (301-304) give the errno a peer's unreachable or quench message means.
constexpr int32_t StackErrorToErrno(int32_t code) {
  switch (code) {
    case 235: return 11;
    case 245: return 145;
    case 246: return 146;
    case 401: return 145;
    case 301: case 303: case 304: return kErrnoHostUnreachable;
    case 302: return kErrnoNoBuffers;
    default: break;
  }
  if (code >= 201 && code <= 265) return code - 200;
  return kErrnoInvalid;
}
// While a cancel applies to the answered request, waiting errors read as interrupted.
constexpr int32_t CancelledErrno(int32_t error) {
  return (error == kErrnoWouldBlock || error == kErrnoNoBuffers || error == kErrnoInProgress)
             ? kErrnoInterrupted
             : error;
}

}  // namespace socket_protocol
