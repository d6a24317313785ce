#pragma once
// One TRFS call as a client puts it on the wire and as a worker's receive takes it in: the
// header's bytes, two paths and the data, each part cut to its receive buffer the way the
// kernel cuts it (the part's whole length is still counted), then served by the handlers.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "storage/trfs_server/trfs_handlers.h"

struct WireCall {
  uint32_t code = 0;
  std::string path1, path2;  // raw bytes sent (with their NUL); empty: no path
  uint16_t handle1 = TRFS_NO_HANDLE, handle2 = TRFS_NO_HANDLE;
  uint64_t offset = 0;
  uint32_t argument = 0, entrySize = 0;
  std::string data;  // outgoing data
  uint32_t room = 0;  // incoming data room
  uint32_t headerBytes = TRFS_HEADER_SIZE;
  int64_t path1LengthField = -1;  // >= 0: sent in place of the real length
};

struct WireAnswer {
  int64_t result;
  uint32_t error;
  std::string data;
};

// A path as a client sends it: its bytes and the NUL.
inline std::string P(const std::string& path) { return path + std::string(1, '\0'); }

inline WireAnswer wire_serve(TrfsWorker* worker, const WireCall& c) {
  TrfsRequestHeader h = {};
  h.code = c.code;
  trfs_object_ref_fill(&h.ref1, c.handle1, c.path1.empty() ? 0 : 0x1000);
  trfs_object_ref_fill(&h.ref2, c.handle2, c.path2.empty() ? 0 : 0x2000);
  h.offsetHigh = static_cast<uint32_t>(c.offset >> 32);
  h.offsetLow = static_cast<uint32_t>(c.offset);
  h.argument = c.argument;
  h.entrySize = c.entrySize;
  h.path1Length = c.path1LengthField >= 0 ? static_cast<uint32_t>(c.path1LengthField)
                                          : static_cast<uint32_t>(c.path1.size());
  h.path2Length = static_cast<uint32_t>(c.path2.size());
  h.dataLength = c.data.empty() ? c.room : static_cast<uint32_t>(c.data.size());
  uint8_t header[TRFS_HEADER_SIZE + 16];
  trfs_request_header_store(&h, header);
  std::vector<char> n1(TRFS_NAME_BUFFER, 0x5A), n2(TRFS_NAME_BUFFER, 0x5A);
  memcpy(n1.data(), c.path1.data(), std::min<size_t>(c.path1.size(), TRFS_NAME_BUFFER));
  memcpy(n2.data(), c.path2.data(), std::min<size_t>(c.path2.size(), TRFS_NAME_BUFFER));
  std::vector<uint8_t> data(TRFS_MAX_DATA, 0xA5);
  memcpy(data.data(), c.data.data(), std::min<size_t>(c.data.size(), TRFS_MAX_DATA));
  TrfsReceived in = {};
  in.header = header;
  in.headerBytes = c.headerBytes;
  in.names[0] = n1.data();
  in.names[1] = n2.data();
  in.nameBytes[0] = static_cast<uint32_t>(c.path1.size());
  in.nameBytes[1] = static_cast<uint32_t>(c.path2.size());
  in.dataBytes = static_cast<uint32_t>(c.data.size());
  TrfsReply reply = {};
  trfs_serve(worker, &in, data.data(), TRFS_MAX_DATA, &reply);
  // The reply travels too.
  uint8_t wire[TRFS_REPLY_SIZE];
  trfs_reply_store(&reply, wire);
  trfs_reply_load(&reply, wire);
  WireAnswer a = {reply.result, reply.error, {}};
  uint32_t length = std::min<uint32_t>(reply.dataLength, TRFS_MAX_DATA);
  a.data.assign(reinterpret_cast<const char*>(data.data()), length);
  return a;
}
