/*
 * Answers a task's host file calls by driving the host-file device's registers. HostFileDeviceCall
 * picks the channel and fetches the arguments, Call sends large reads and writes through Transfer
 * in pieces, and Serve carries out one device call. Serve looks up in kShapes what each argument
 * is, copies the caller's data into the bounce buffers, starts the device and copies results back.
 * The buffers and registers are shared by all calls, so one call has to finish before the next
 * begins.
 */
#include "tests/machine/posixfs_common/host_call_hook.h"

#include <string.h>

#include "kernel/calls/call_interface.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/user_memory.h"
#include "kernel/processor/processor.h"

namespace {

constexpr uint32_t kDevice = 0xD0004000;
// The three argument registers follow each other from kArg1, 4 bytes apart, up to kGo.
enum : uint32_t { kChannel = 0x00, kCode = 0x04, kArg1 = 0x08, kGo = 0x14, kValue = 0x18,
                  kErrno = 0x1C };
// Paths and stat records pass through the bounce buffers too, so neither size may exceed kBounce.
constexpr uint32_t kBounce = 4096, kPathMax = 1024, kStatBytes = 104;
constexpr int32_t kEFAULT = 14;

// What each argument word of a call is.
enum Kind : uint8_t { kValueWord, kPathIn, kBytesIn, kBytesOut, kRecordOut };
struct Shape {
  uint32_t code;
  Kind kinds[3];
};
// A code without a row here is refused, so a new call needs one. In rows with a bytes kind the
// third word must be the byte count, as Serve takes the length from there.
constexpr Shape kShapes[] = {
    {0x40000, {kValueWord, kBytesOut, kValueWord}},   // read
    {0x40001, {kValueWord, kBytesIn, kValueWord}},    // write
    {0x30004, {kPathIn, kValueWord, kValueWord}},     // open
    {0x40004, {kPathIn, kValueWord, kValueWord}},     // open with a mode
    {0x20005, {kValueWord, kValueWord, kValueWord}},  // close
    {0x30006, {kPathIn, kValueWord, kValueWord}},     // create
    {0x40007, {kValueWord, kValueWord, kValueWord}},  // lseek
    {0x20008, {kPathIn, kValueWord, kValueWord}},     // unlink
    {0x30009, {kPathIn, kPathIn, kValueWord}},        // rename
    {0x3000B, {kPathIn, kRecordOut, kValueWord}},     // stat
    {0x40012, {kValueWord, kValueWord, kValueWord}},  // fcntl
    {kFixtureMakeDirectory, {kPathIn, kValueWord, kValueWord}},
    {kFixtureRemoveDirectory, {kPathIn, kValueWord, kValueWord}},
    {kFixtureDirectoryEntries, {kValueWord, kBytesOut, kValueWord}},
    {kFixtureTruncate, {kValueWord, kValueWord, kValueWord}},
    {kFixtureDuplicate, {kValueWord, kValueWord, kValueWord}},
    {kFixtureFileStat, {kValueWord, kRecordOut, kValueWord}},
};

// One buffer for each argument position, so that the two paths of a rename do not overwrite each
// other. The device is given these addresses directly.
alignas(16) uint8_t bounce[3][kBounce];

bool CopyIn(AddressSpaceRecord* space, uint32_t address, void* out, uint32_t length) {
  // Without virtual addressing the caller's addresses can be used as they are; otherwise the copy
  // goes through its AddressSpace and can fail.
  if (!space->Virtual) {
    memcpy(out, reinterpret_cast<const void*>(uintptr_t(address)), length);
    return true;
  }
  return CopyFromAddressSpace(space, &address, out, length, 0, nullptr) == Success;
}

bool CopyOut(AddressSpaceRecord* space, uint32_t address, const void* in, uint32_t length) {
  if (!space->Virtual) {
    memcpy(reinterpret_cast<void*>(uintptr_t(address)), in, length);
    return true;
  }
  return CopyToAddressSpace(space, &address, in, length, nullptr) == Success;
}

bool CopyPathIn(AddressSpaceRecord* space, uint32_t address, char* out) {
  for (uint32_t i = 0; i < kPathMax; i++) {
    // Goes byte by byte so that nothing past the terminator is touched, which might lie in a page
    // that is not mapped. A path with no terminator in its first 1024 bytes fails like a bad
    // address.
    if (!CopyIn(space, address + i, out + i, 1)) return false;
    if (out[i] == 0) return true;
  }
  return false;
}

int32_t Serve(uint32_t channel, uint32_t code, uint32_t* args, int32_t* error) {
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes)
    if (s.code == code) shape = &s;
  if (!shape) {
    *error = 89;
    return -1;
  }
  AddressSpaceRecord* space = CallerAddressSpace();
  uint32_t device_args[3] = {args[0], args[1], args[2]};
  // Has meaning only for calls that move bytes. A count above 4096 is cut to the buffer's size,
  // and the device is then given the cut count.
  uint32_t length = args[2] > kBounce ? kBounce : args[2];
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t here = uint32_t(uintptr_t(bounce[i]));
    switch (shape->kinds[i]) {
      case kValueWord: break;
      case kPathIn:
        if (!CopyPathIn(space, args[i], reinterpret_cast<char*>(bounce[i]))) {
          *error = kEFAULT;
          return -1;
        }
        device_args[i] = here;
        break;
      case kBytesIn:
        if (!CopyIn(space, args[i], bounce[i], length)) {
          *error = kEFAULT;
          return -1;
        }
        device_args[i] = here;
        device_args[2] = length;
        break;
      case kBytesOut:
        device_args[i] = here;
        device_args[2] = length;
        break;
      case kRecordOut:
        // The record is only an output, yet it is copied in first: a bad address shows before the
        // device acts, and bytes the device leaves alone go back to the caller unchanged.
        if (!CopyIn(space, args[i], bounce[i], kStatBytes)) {
          *error = kEFAULT;
          return -1;
        }
        device_args[i] = here;
        break;
    }
  }
  BoardOperations->WriteDevice32(kDevice + kChannel, channel);
  BoardOperations->WriteDevice32(kDevice + kCode, code);
  for (uint32_t i = 0; i < 3; i++) BoardOperations->WriteDevice32(kDevice + kArg1 + 4 * i, device_args[i]);
  // This write starts the call, so the channel, code and arguments must all be in place before it,
  // and the answer is read only after it.
  BoardOperations->WriteDevice32(kDevice + kGo, 1);
  int32_t value = int32_t(BoardOperations->ReadDevice32(kDevice + kValue));
  *error = int32_t(BoardOperations->ReadDevice32(kDevice + kErrno));
  // The error register decides whether the call failed, not the sign of the value.
  if (*error) return -1;
  for (uint32_t i = 0; i < 3; i++) {
    bool ok = true;
    // Only the bytes the device says it moved go back, and no more than the buffer was offered
    // for; the rest of the caller's buffer stays as it was.
    if (shape->kinds[i] == kBytesOut && value > 0)
      ok = CopyOut(space, args[i], bounce[i], uint32_t(value) < length ? uint32_t(value) : length);
    else if (shape->kinds[i] == kRecordOut)
      ok = CopyOut(space, args[i], bounce[i], kStatBytes);
    if (!ok) {
      *error = kEFAULT;
      return -1;
    }
  }
  return value;
}

// A read or write larger than the bounce buffer moves in pieces of it, as one call of the
// host would move the whole count: a regular file's transfer stops short only at its end.
int32_t Transfer(uint32_t channel, uint32_t code, uint32_t* args, int32_t* error) {
  uint32_t done = 0, count = args[2];
  do {
    // A count of 10000 goes as 4096, 4096 and 1808, each piece starting where the one before
    // ended.
    uint32_t want = count - done < kBounce ? count - done : kBounce;
    uint32_t piece[3] = {args[0], args[1] + done, want};
    int32_t got = Serve(channel, code, piece, error);
    if (got < 0) {
      // What moved before the failure is the call's answer; the next call sees the failure.
      if (done) *error = 0;
      return done ? int32_t(done) : got;
    }
    done += uint32_t(got);
    // A short piece means the end was reached, so no further one is asked for.
    if (uint32_t(got) < want) break;
  } while (done < count);
  return int32_t(done);
}

int32_t Call(uint32_t channel, uint32_t code, uint32_t* args, int32_t* error) {
  // Only read and write are split. A directory listing with a larger buffer goes to Serve once,
  // and gets at most 4096 bytes.
  bool transfer = code == 0x40000 || code == 0x40001;
  return transfer && args[2] > kBounce ? Transfer(channel, code, args, error)
                                       : Serve(channel, code, args, error);
}

}  // namespace

int32_t HostFileDeviceCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  int32_t error = 0;
  int32_t value;
  if (code == kFixtureCall) {
    uint32_t args[3];
    // For kFixtureCall the arguments lie in the caller's memory at a2 and have to be copied in
    // before use; a bad address ends the call without reaching the device. The other codes bring
    // theirs as parameters and use channel 0.
    if (!CopyIn(CallerAddressSpace(), a2, args, sizeof args)) error = kEFAULT, value = -1;
    else value = Call(1, a1, args, &error);
  } else {
    uint32_t args[3] = {a1, a2, a3};
    value = Call(0, code, args, &error);
  }
  // Written on success too, as 0, so that no error of an earlier call remains.
  BuiltinCallResult.Errno = error;
  return value;
}
