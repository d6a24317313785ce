// libFuzzer target: random request sequences through the server's acceptance checks and
// handlers, on a fresh small disk per input.  Every reply must carry an errno of the protocol's
// table (result -1 exactly when it fails, no more data than was asked for), and the disk must
// stay consistent: after the sequence it is synced, mounted again and checked.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/unit/trfs_protocol/trfs_wire.h"
#include "tools/trfs/trfs_host_fs.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    left--;
    return *p++;
  }
  uint32_t word() { return byte() | byte() << 8 | byte() << 16 | static_cast<uint32_t>(byte()) << 24; }
  std::string bytes(size_t n) {
    n = n < left ? n : left;
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

const char* const kNames[] = {"", "/a", "/b", "/d", "/d/a", "/d/e", "/d/e/f", "/.", "/..",
                              "/d/../a", "/a/x", "/0123456789012345678901234567890123"};
const uint64_t kOffsets[] = {0, 1, 5, 2047, 2048, 4096, 8192, 0xFFFFFFFFFFFFFFFFull,
                             0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 100000};
const uint32_t kRooms[] = {0, 1, 0x3F, 0x40, 0x7F, 0x80, 0x1FF, 0x200, 4096, 4097, 0xFFFFFFFF};

std::string path(Input& in) {
  uint8_t pick = in.byte();
  if (pick >= 0xF0) return in.bytes(in.byte() % 0x210);  // raw, maybe without its NUL
  std::string volume = pick & 0x80 ? "//f/other" : (pick & 0x40 ? "//g/sys" : "//f/sys");
  if ((pick & 0x30) == 0x30) volume = "//f/sys";
  return P(volume + kNames[pick % (sizeof kNames / sizeof *kNames)]);
}

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "trfs protocol fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TrfsFileDisk disk;
  if (!disk.format(1024, 24, 24, 1))
    abort();
  trfs_host_take_log();
  Input in = {data, size};
  for (int n = 0; n < 64 && in.left; n++) {
    WireCall c;
    uint8_t shape = in.byte();
    c.code = in.byte() % 26;
    if (shape & 1) c.path1 = path(in);
    if (shape & 2) c.path2 = path(in);
    c.handle1 = shape & 4 ? 0xFFFF : in.byte() % 36;
    c.offset = shape & 8 ? kOffsets[in.byte() % (sizeof kOffsets / sizeof *kOffsets)]
                         : static_cast<uint64_t>(in.word()) << 32 | in.word();
    c.argument = shape & 0x10 ? in.byte() : in.word();
    c.entrySize = in.byte() % 64;
    if (shape & 0x20)
      c.data = in.bytes(in.word() % 4200);
    else
      c.room = kRooms[in.byte() % (sizeof kRooms / sizeof *kRooms)];
    if (shape & 0x40) c.headerBytes = in.byte();
    if ((shape & 0x80) && (shape & 1)) c.path1LengthField = in.byte();
    WireAnswer a = wire_serve(disk.rig.worker(), c);
    check(trfs_protocol_errno_known(a.error), "an errno outside the protocol's table");
    check(a.error == 0 ? a.result >= 0 || (c.code == TRFS_REQ_SERVER_INFO && a.result == -1)
                       : a.result == -1,
          "the result and the errno disagree");
    check(a.data.size() <= c.room || (c.room == 0 && a.data.empty()),
          "more reply data than the room asked for");
  }
  WireCall sync;
  sync.code = TRFS_REQ_SYNC;
  wire_serve(disk.rig.worker(), sync);
  check(disk.remount() == 0, "the disk no longer mounts");
  trfs_client_lock(disk.rig.worker());
  int rc = trfs_check(disk.rig.worker(), disk.rig.disk);
  trfs_client_unlock(disk.rig.worker());
  if (rc) fprintf(stderr, "%s", trfs_host_take_log().c_str());
  check(rc == 0, "the disk is inconsistent after the sequence");
  trfs_host_take_log();
  return 0;
}
