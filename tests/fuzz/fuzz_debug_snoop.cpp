// The DebugSnoop device under arbitrary records and requests: each input is a sequence of
// operations (a kind byte, a length byte pair, the bytes), each record in a buffer of exactly
// its length: writes of incoming records, shell requests into buffers of any size, fetches
// with any block and buffer length, and datagrams queued by the kernel.  Whatever came, the
// relayed payloads lie inside the written record, shell output ends with its NUL inside the
// caller's buffer, and the ring's status names an occupied slot or none.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel_services/debug_snoop/debug_snoop.h"

namespace {

const uint8_t* RecordStart;
size_t RecordSize;

void InsideRecord(const uint8_t* payload, uint32_t length) {
  if (length && (payload < RecordStart || payload + length > RecordStart + RecordSize)) abort();
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < length; i++) sum = uint8_t(sum + payload[i]);
}

uint32_t Addr(const void* p) { return uint32_t(uintptr_t(p)); }

}  // namespace

Error RegisterIODevice(IODeviceRecord* record, const char* name) {
  record->Name = name;
  return Success;
}
void SignalIODeviceInterrupt(IODeviceRecord*) {}
void KernelPrintf(const char*, ...) {}
uint32_t AgentUdpDatagramInput(uint32_t, uint32_t, const uint8_t* payload, uint32_t length) {
  InsideRecord(payload, length);
  return 1;
}
uint32_t NetTftpServer() { return 0xC0000201; }
void TftpReceiveData(uint32_t, const uint8_t* payload, uint32_t length) {
  InsideRecord(payload, length);
}
uint32_t DebugShellCommand(const char* line, uint32_t size, void (*print)(const char*)) {
  if (strlen(line) >= size) abort();
  // As many lines as the request has characters, each of its first few.
  char text[40];
  for (size_t i = 0; line[i]; i++) {
    size_t n = (uint8_t(line[i]) % 39);
    memset(text, 'a' + int(i % 26), n);
    text[n] = 0;
    print(text);
  }
  return line[0] & 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DebugSnoopStart();
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t kind = data[at];
    size_t n = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> buffer(data + at, data + at + n);
    at += n;
    switch (kind % 4) {
      case 0:
        RecordStart = buffer.data();
        RecordSize = n;
        DebugSnoopWrite(&DebugSnoopRecord, 0, 0, Addr(buffer.data()), uint32_t(n));
        break;
      case 1:
        if (n == 0) break;
        DebugSnoopRead(&DebugSnoopRecord, 0, 0, Addr(buffer.data()), uint32_t(n));
        if (!memchr(buffer.data(), 0, n)) abort();
        break;
      case 2: {
        std::vector<uint8_t> out(n);
        DebugSnoopRead(&DebugSnoopRecord, kind >> 2 & 1, kind >> 3, Addr(out.data()),
                       uint32_t(n));
        break;
      }
      case 3:
        DebugSnoopQueueDatagram(buffer.data(), uint32_t(n), 2220 + (kind >> 2 & 1), 40000,
                                0xC0000201);
        break;
    }
    uint32_t status = 0;
    DebugSnoopStatus(&DebugSnoopRecord, 0, &status);
    if (status != 0xFFFFFFFFu && status >= kSnoopSlots) abort();
  }
  return 0;
}
