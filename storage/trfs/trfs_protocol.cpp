// Wire codecs of the TRFS requests and replies, and the server's acceptance of a request.
#include "storage/trfs/trfs_protocol.h"

#include <string.h>

#include "probe/lib/pb_byteorder.h"
#include "storage/trfs/trfs_core.h"

namespace {

// The handle and path words are converted to native order, but the ten fill bytes move verbatim,
// so whatever a sender put there survives a load and store unchanged.
void ref_load(TrfsObjectRef* r, const uint8_t* w) {
  memcpy(r->fill, w, sizeof r->fill);
  r->handle = pb_be16_load(w + 0x0A);
  r->path = pb_be32_load(w + 0x0C);
}

void ref_store(const TrfsObjectRef* r, uint8_t* w) {
  memcpy(w, r->fill, sizeof r->fill);
  pb_be16_store(w + 0x0A, r->handle);
  pb_be32_store(w + 0x0C, r->path);
}

// The plain words of a record, in their wire order.
template <size_t N>
void words_load(uint32_t* const (&fields)[N], const uint8_t* w) {
  // N comes from the pointer array, so the list alone sets how many words are read: seven entries
  // consume 28 bytes. The order of the list is the wire layout, and the matching store must list
  // the same fields in the same order.
  for (size_t i = 0; i < N; i++) *fields[i] = pb_be32_load(w + 4 * i);
}
template <size_t N>
void words_store(const uint32_t* const (&fields)[N], uint8_t* w) {
  for (size_t i = 0; i < N; i++) pb_be32_store(w + 4 * i, *fields[i]);
}

}  // namespace

// The two assignments overwrite the last six bytes of the 0xFF pattern, so a caller passing a path
// word gives TRFS_NO_HANDLE to keep the handle bytes at 0xFF.
void trfs_object_ref_fill(TrfsObjectRef* ref, uint16_t handle, uint32_t pathWord) {
  memset(ref, 0xFF, sizeof *ref);
  ref->handle = handle;
  ref->path = pathWord;
}

// Reads TRFS_HEADER_SIZE bytes without a length check, so the caller must have checked the size
// first. The three head words end at 0x0C, the two 16-byte references at 0x2C, and the nine tail
// words at 0x50.
void trfs_request_header_load(TrfsRequestHeader* h, const uint8_t* w) {
  uint32_t* const head[] = {&h->code, &h->priority, &h->weight};
  uint32_t* const tail[] = {&h->reserved2c, &h->offsetHigh, &h->offsetLow,
                            &h->argument,   &h->entrySize,  &h->path1Length,
                            &h->path2Length, &h->dataLength, &h->reserved4c};
  words_load(head, w);
  ref_load(&h->ref1, w + 0x0C);
  ref_load(&h->ref2, w + 0x1C);
  words_load(tail, w + 0x2C);
}

void trfs_request_header_store(const TrfsRequestHeader* h, uint8_t* w) {
  const uint32_t* const head[] = {&h->code, &h->priority, &h->weight};
  const uint32_t* const tail[] = {&h->reserved2c, &h->offsetHigh, &h->offsetLow,
                                  &h->argument,   &h->entrySize,  &h->path1Length,
                                  &h->path2Length, &h->dataLength, &h->reserved4c};
  words_store(head, w);
  ref_store(&h->ref1, w + 0x0C);
  ref_store(&h->ref2, w + 0x1C);
  words_store(tail, w + 0x2C);
}

void trfs_reply_load(TrfsReply* r, const uint8_t* w) {
  // The result crosses the wire as its 64-bit two's complement pattern, so a negative value comes
  // back negative.
  r->result = static_cast<int64_t>(trfs_be64_load(w));
  r->error = pb_be32_load(w + 8);
  r->dataLength = pb_be32_load(w + 12);
}

void trfs_reply_store(const TrfsReply* r, uint8_t* w) {
  trfs_be64_store(w, static_cast<uint64_t>(r->result));
  pb_be32_store(w + 8, r->error);
  pb_be32_store(w + 12, r->dataLength);
}

void trfs_server_info_load(TrfsServerInfo* s, const uint8_t* w) {
  uint32_t* const fields[] = {&s->zero,      &s->syntaxFlags, &s->nameMax,   &s->pathMax,
                              &s->blockSize, &s->maxData,     &s->resizeStep};
  words_load(fields, w);
  // The seven named words take 0x1C bytes; nine more fill the record up to 0x40.
  for (uint32_t i = 0; i < 9; i++) s->unused[i] = pb_be32_load(w + 0x1C + 4 * i);
}

void trfs_server_info_store(const TrfsServerInfo* s, uint8_t* w) {
  const uint32_t* const fields[] = {&s->zero,      &s->syntaxFlags, &s->nameMax,   &s->pathMax,
                                    &s->blockSize, &s->maxData,     &s->resizeStep};
  words_store(fields, w);
  for (uint32_t i = 0; i < 9; i++) pb_be32_store(w + 0x1C + 4 * i, s->unused[i]);
}

void trfs_file_status_load(TrfsFileStatus* s, const uint8_t* w) {
  s->item = pb_be32_load(w);
  s->idWord = pb_be32_load(w + 4);
  s->size = trfs_be64_load(w + 8);
  s->created = pb_be32_load(w + 0x10);
  s->modified = pb_be32_load(w + 0x14);
  // Single bytes need no swapping, but these two are signed: 0xFF on the wire loads as -1.
  s->disk = static_cast<int8_t>(w[0x18]);
  s->volume = static_cast<int8_t>(w[0x19]);
  s->directory = w[0x1A];
  s->writable = w[0x1B];
  memcpy(s->zero, w + 0x1C, 4);
}

void trfs_file_status_store(const TrfsFileStatus* s, uint8_t* w) {
  pb_be32_store(w, s->item);
  pb_be32_store(w + 4, s->idWord);
  trfs_be64_store(w + 8, s->size);
  pb_be32_store(w + 0x10, s->created);
  pb_be32_store(w + 0x14, s->modified);
  w[0x18] = static_cast<uint8_t>(s->disk);
  w[0x19] = static_cast<uint8_t>(s->volume);
  w[0x1A] = s->directory;
  w[0x1B] = s->writable;
  memcpy(w + 0x1C, s->zero, 4);
}

void trfs_volume_status_load(TrfsVolumeStatus* s, const uint8_t* w) {
  uint32_t* const fields[] = {&s->itemLimit, &s->spareCount, &s->itemsInUse, &s->freeItems};
  words_load(fields, w);
  memcpy(s->zero, w + 0x10, sizeof s->zero);
  // The names are copied at full field width and no NUL is added, so a name that fills its field
  // arrives unterminated.
  memcpy(s->diskName, w + 0x38, sizeof s->diskName);
  memcpy(s->diskLabel, w + 0x40, sizeof s->diskLabel);
  memcpy(s->volumeName, w + 0x60, sizeof s->volumeName);
}

void trfs_volume_status_store(const TrfsVolumeStatus* s, uint8_t* w) {
  const uint32_t* const fields[] = {&s->itemLimit, &s->spareCount, &s->itemsInUse, &s->freeItems};
  words_store(fields, w);
  memcpy(w + 0x10, s->zero, sizeof s->zero);
  memcpy(w + 0x38, s->diskName, sizeof s->diskName);
  memcpy(w + 0x40, s->diskLabel, sizeof s->diskLabel);
  memcpy(w + 0x60, s->volumeName, sizeof s->volumeName);
}

int trfs_request_accept(const TrfsReceived* in, uint32_t maxData, TrfsRequest* out) {
  memset(out, 0, sizeof *out);
  // Set before the first check, because the cleared value 0 would otherwise read as a handle
  // number in a refused request.
  out->handle[0] = out->handle[1] = TRFS_NO_HANDLE;
  // Must come before the header is decoded, which reads the full fixed size. A longer header is
  // refused as well as a shorter one.
  if (in->headerBytes != TRFS_HEADER_SIZE)
    return TRFS_EINVAL;
  TrfsRequestHeader& h = out->header;
  trfs_request_header_load(&h, in->header);
  // The counts may exceed what was kept, so this bound has to hold before the NUL test below
  // indexes the buffer. A count of 0x200 passes and its last byte is at 0x1FF.
  for (int i = 0; i < 2; i++)
    if (in->nameBytes[i] > TRFS_NAME_BUFFER)
      return TRFS_ENAMETOOLONG;
  if (in->dataBytes > maxData)
    return TRFS_EINVAL;
  if (h.path1Length != in->nameBytes[0] || h.path2Length != in->nameBytes[1])
    return TRFS_EINVAL;
  // With data present, dataLength must match it: 100 announced and 60 received is refused. With
  // none, the same word means reply room, so 100 becomes room 100.
  if (in->dataBytes != 0 && h.dataLength != in->dataBytes)
    return TRFS_EINVAL;
  // A request that sent no data asks for this much room in the reply: it comes out of the same
  // buffer, so it can be no larger.
  if (in->dataBytes == 0 && h.dataLength > maxData)
    return TRFS_EINVAL;
  const TrfsObjectRef* refs[2] = {&h.ref1, &h.ref2};
  for (int i = 0; i < 2; i++) {
    uint32_t length = in->nameBytes[i];
    // No name bytes means the object is named by handle, and path stays null from the memset. When
    // a path did arrive, the handle in the reference is ignored and TRFS_NO_HANDLE remains.
    if (length == 0) {
      out->handle[i] = refs[i]->handle;
      continue;
    }
    // Everything after this point takes the path as a string: it must end inside what came.
    if (in->names[i][length - 1] != 0)
      return TRFS_EINVAL;
    out->path[i] = in->names[i];
    // Only the final byte was tested, so an earlier NUL can make the string shorter than this
    // length. A length of 1 is an accepted empty path.
    out->pathLength[i] = length;
  }
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low
  // 0x10 give 0x100000010.
  out->offset = (static_cast<uint64_t>(h.offsetHigh) << 32) | h.offsetLow;
  // The offset then holds all ones too, so users must test this flag before treating it as a file
  // position.
  out->atPosition = h.offsetHigh == 0xFFFFFFFFu && h.offsetLow == 0xFFFFFFFFu;
  out->dataIn = in->dataBytes;
  out->room = in->dataBytes ? 0 : h.dataLength;
  return TRFS_OK;
}

bool trfs_protocol_errno_known(uint32_t error) {
  // The table holds bytes, so an errno above 255 would need a wider element type. Zero is listed
  // because a successful reply carries it.
  static const uint8_t known[] = {0,  1,  2,  5,  6,  9,  13, 16, 17, 18, 19,
                                  20, 21, 22, 24, 28, 78, 89, 127, 158, 238};
  for (uint8_t k : known)
    if (k == error)
      return true;
  return false;
}
