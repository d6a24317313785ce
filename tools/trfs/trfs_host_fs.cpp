/*
 * Turns path-based calls into TRFS core transactions and keeps a file-backed disk with a rig to
 * run them on. An operation on a path starts with begin(), which locks the client and opens the
 * transaction, then resolves the path and goes on step by step while the result code stays 0, and
 * closes through finish(), which ends the transaction and unlocks. The disk has to be formatted or
 * opened first, which also mounts it; a remount replaces the rig while the device's file stays
 * open.
 */
#include "tools/trfs/trfs_host_fs.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "storage/trfs/trfs_mkfs.h"

// The process id keeps concurrent processes apart and the counter keeps calls within one process
// apart, also across threads: stem "disk" in process 1234 gives /tmp/trfs_disk_1234_0, then
// /tmp/trfs_disk_1234_1. Only a name is made here, no file.
std::string trfs_temp_path(const char* stem) {
  static std::atomic<int> counter{0};
  const char* dir = getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/trfs_" + stem + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

// Closes the device without syncing the volumes first. The file is removed only when format()
// chose its name; a file named by the caller stays.
TrfsFileDisk::~TrfsFileDisk() {
  trfs_file_device_close(&dev);
  if (!path.empty() && temporary)
    unlink(path.c_str());
}

bool TrfsFileDisk::format(uint32_t deviceBlocks, uint32_t spares, uint32_t cacheBuffers, uint32_t w,
                          const char* at, const char* volume) {
  temporary = at == nullptr;
  path = at ? at : trfs_temp_path("disk");
  workers = w;
  if (!trfs_file_device_open(&dev, path.c_str(), deviceBlocks))
    return false;
  TrfsDevice d = {};
  d.ops = *trfs_file_device_ops(&dev);
  d.handle = &dev;
  // The open operation fills in the block size, block count and total size of d, so it has to run
  // before the disk is formatted through d.
  d.ops.open(&d);
  TrfsMkfsConfig c = {};
  // TrfsRig::init sets its server up with 2048 as well, so the two values have to change together.
  // One such block covers four 512-byte device blocks.
  c.blockSize = 2048;
  c.volumeCount = 1;
  c.volumes[0] = {volume, 0, spares};
  std::vector<uint8_t> scratch(2048);
  if (trfs_mkfs(&d, &c, scratch.data()) != 0)
    return false;
  return remount(cacheBuffers) == 0;
}

int TrfsFileDisk::open(const char* at, uint32_t cacheBuffers) {
  // Cleared before anything can fail, because the destructor would otherwise delete the caller's
  // existing file.
  temporary = false;
  path = at;
  if (!trfs_file_device_open(&dev, at, 0))
    return TRFS_ENXIO;
  return remount(cacheBuffers);
}

int TrfsFileDisk::remount(uint32_t cacheBuffers) {
  trfs_file_device_reopen(&dev);
  // The rig is rebuilt in place, so nothing cached in the old one survives and the mount has to
  // work from the device. Pointers to the rig itself keep their value, but its worker array is
  // allocated anew: a TrfsHostFs made before a remount holds a stale worker pointer and must be
  // constructed again.
  rig.~TrfsRig();
  new (&rig) TrfsRig();
  if (!rig.init("f", "FlashDisk1", trfs_file_device_ops(&dev), &dev, workers, cacheBuffers))
    return -1;
  return rig.mount();
}

int TrfsHostFs::begin(TrfsTransaction* t, const std::string& path, bool write, TrfsBudget budget,
                  std::string* buffer) {
  *buffer = prefix + (path.empty() ? "" : "/" + path);
  // The length counts the terminating zero: "a" becomes "//f/sys/a" with length 10. The caller
  // owns the buffer and must keep it until end(), since t.rest is read after this method returns.
  TrfsTarget target = {buffer->data(), static_cast<uint32_t>(buffer->size() + 1), -1, nullptr};
  trfs_client_lock(worker);
  int rc = trfs_begin(t, worker, &target, write, &budget, true);
  // On failure the lock is already released here, so callers return at once and must not call
  // end() or finish().
  if (rc)
    trfs_client_unlock(worker);
  return rc;
}

void TrfsHostFs::end(TrfsTransaction* t) {
  trfs_end(t);
  trfs_client_unlock(worker);
}

namespace {
// Reports an error recorded in the transaction even when each call returned 0, but keeps an
// earlier rc. The error is read before end(), while the transaction is still open. It has to run
// on failed paths too, or the client would stay locked.
int finish(TrfsHostFs* fs, TrfsTransaction* t, int rc) {
  if (rc == 0 && t->error)
    rc = t->error;
  fs->end(t);
  return rc;
}
}  // namespace

int TrfsHostFs::create(const std::string& path) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, path, true, {1, 1, 0}, &b);
  if (rc)
    return rc;
  TrfsResolution r;
  // The lookup demands that the name be free, and yields the parent directory and the last name
  // for the insert below.
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_FILE, TRFS_MUST_NOT_EXIST, &r);
  TrfsItemId id;
  if (!rc)
    rc = trfs_item_create(&t, TRFS_TYPE_FILE, &r.parent, &id);
  if (!rc)
    rc = trfs_dir_insert(&t, r.parent, id, r.name, TRFS_TYPE_FILE);
  return finish(this, &t, rc);
}

int TrfsHostFs::mkdir(const std::string& path) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, path, true, {1, 1, 64}, &b);
  if (rc)
    return rc;
  TrfsResolution r;
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_DIRECTORY, TRFS_MUST_NOT_EXIST, &r);
  TrfsItemId id;
  if (!rc)
    rc = trfs_item_create(&t, TRFS_TYPE_DIRECTORY, &r.parent, &id);
  uint8_t header[TRFS_DIR_RECORD] = {};
  // A new directory starts with one zeroed record, written before its name is inserted, so that no
  // entry points at a directory without it. A short write with no recorded error becomes TRFS_EIO.
  if (!rc && trfs_file_write(&t, id, 0, header, sizeof header) != sizeof header)
    rc = t.error ? t.error : TRFS_EIO;
  if (!rc)
    rc = trfs_dir_insert(&t, r.parent, id, r.name, TRFS_TYPE_DIRECTORY);
  return finish(this, &t, rc);
}

int TrfsHostFs::stat(const std::string& path, TrfsItemId* id, uint8_t* type, uint64_t* size) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, path, false, {}, &b);
  if (rc)
    return rc;
  TrfsResolution r;
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_ANY, TRFS_MUST_EXIST, &r);
  if (!rc)
    rc = trfs_item_stat(&t, r.target, type, size, nullptr);
  // The id is stored whatever the result, so it means something only when the method returns 0.
  if (id)
    *id = r.target;
  return finish(this, &t, rc);
}

int TrfsHostFs::write(const std::string& path, uint64_t offset, const std::string& bytes) {
  size_t done = 0;
  // Each piece is a transaction of its own: 20000 bytes go out as 8192, 8192 and 3616. A failure
  // therefore can leave earlier pieces in the file. The loop body runs once even for empty input,
  // so a missing file is still reported.
  do {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 8192));
    TrfsTransaction t;
    std::string b;
    int rc = begin(&t, path, true, {0, 0, piece ? piece : 1}, &b);
    if (rc)
      return rc;
    TrfsResolution r;
    rc = trfs_resolve(&t, t.rest, TRFS_WANT_FILE, TRFS_MUST_EXIST, &r);
    if (!rc && trfs_file_write(&t, r.target, offset + done, bytes.data() + done, piece) != piece)
      rc = t.error ? t.error : TRFS_EIO;
    rc = finish(this, &t, rc);
    if (rc)
      return rc;
    done += piece;
  } while (done < bytes.size());
  return 0;
}

int TrfsHostFs::read(const std::string& path, std::string* out) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, path, false, {}, &b);
  if (rc)
    return rc;
  TrfsResolution r;
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_FILE, TRFS_MUST_EXIST, &r);
  uint64_t size = 0;
  if (!rc)
    rc = trfs_item_stat(&t, r.target, nullptr, &size, nullptr);
  // The string is sized before the read because the core writes straight into it; an empty file
  // skips the read.
  out->assign(static_cast<size_t>(size), 0);
  if (!rc && size && trfs_file_read(&t, r.target, 0, out->data(), static_cast<uint32_t>(size)) !=
                         static_cast<int64_t>(size))
    rc = t.error ? t.error : TRFS_EIO;
  return finish(this, &t, rc);
}

int TrfsHostFs::truncate(const std::string& path, uint64_t length) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, path, true, {1, 0, 0}, &b);
  if (rc)
    return rc;
  TrfsResolution r;
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_FILE, TRFS_MUST_EXIST, &r);
  if (!rc)
    rc = trfs_file_truncate(&t, r.target, length);
  return finish(this, &t, rc);
}

int TrfsHostFs::unlink(const std::string& path) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, path, true, {1, 1, 0}, &b);
  if (rc)
    return rc;
  TrfsResolution r;
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_FILE, TRFS_MUST_EXIST, &r);
  // The name goes first; the orphaned item is then emptied in consistent steps and freed.
  if (!rc)
    rc = trfs_dir_remove(&t, r.parent, r.target);
  if (!rc)
    rc = trfs_file_truncate(&t, r.target, 0);
  if (!rc)
    rc = trfs_item_free(&t, r.target);
  return finish(this, &t, rc);
}

int TrfsHostFs::rmdir(const std::string& path) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, path, true, {1, 1, 64}, &b);
  if (rc)
    return rc;
  TrfsResolution r;
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_DIRECTORY, TRFS_MUST_EXIST, &r);
  // The root has no entry in a parent that could be removed, so it is refused before the other
  // checks.
  if (!rc && trfs_id_equal(r.target, t.volume->entry.rootDir))
    rc = TRFS_EBUSY;
  // A nonzero answer covers both a directory with entries and a failed check; t.error tells the
  // two apart.
  if (!rc && trfs_dir_not_empty(&t, r.target))
    rc = t.error ? t.error : TRFS_ENOTEMPTY;
  if (!rc)
    rc = trfs_dir_remove(&t, r.parent, r.target);
  if (!rc)
    rc = trfs_file_resize(&t, r.target, 0);
  if (!rc)
    rc = trfs_item_free(&t, r.target);
  return finish(this, &t, rc);
}

int TrfsHostFs::rename(const std::string& from, const std::string& to) {
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, from, true, {2, 3, 0}, &b);
  if (rc)
    return rc;
  TrfsResolution src, dst;
  rc = trfs_resolve(&t, t.rest, TRFS_WANT_ANY, TRFS_MUST_EXIST, &src);
  std::string b2 = prefix + "/" + to;
  TrfsDisk* d;
  TrfsVolume* v;
  const char* rest2 = nullptr;
  if (!rc)
    rc = trfs_path_parse(&rig->server, b2.data(), static_cast<uint32_t>(b2.size() + 1), &d, &v, &rest2);
  // Both names are handled in one transaction, which belongs to the source's volume, so a target
  // on another volume is refused.
  if (!rc && v != t.volume)
    rc = TRFS_EXDEV;
  if (!rc)
    rc = trfs_resolve(&t, rest2, src.targetType == TRFS_TYPE_DIRECTORY ? TRFS_WANT_DIRECTORY
                                                                       : TRFS_WANT_FILE,
                      TRFS_MAY_EXIST, &dst);
  bool replacing = !rc && trfs_id_valid(dst.target);
  // Source and target are the same item. Going on would remove its entry and then empty and free
  // the very item being renamed, so this ends as a success with nothing changed.
  if (replacing && trfs_id_equal(dst.target, src.target))
    return finish(this, &t, 0);
  if (replacing && dst.targetType == TRFS_TYPE_DIRECTORY && trfs_dir_not_empty(&t, dst.target))
    rc = TRFS_ENOTEMPTY;
  // The names switch inside this one write phase: the source's entry is removed and the target's
  // entry pointed at the source (or a new one made); no commit can come between.  Only then is the replaced
  // target emptied (where commits may come) and freed.
  if (!rc)
    rc = trfs_dir_remove(&t, src.parent, src.target);
  if (!rc) {
    if (replacing)
      rc = trfs_dir_replace(&t, dst.parent, dst.target, src.target, src.targetType);
    else
      rc = trfs_dir_insert(&t, dst.parent, src.target, dst.name, src.targetType);
  }
  // The item records its parent apart from the directory entries, so a move to another directory
  // has to update both.
  if (!rc)
    rc = trfs_item_set_parent(&t, src.target, dst.parent);
  if (!rc && replacing) {
    rc = dst.targetType == TRFS_TYPE_DIRECTORY ? trfs_file_resize(&t, dst.target, 0)
                                               : trfs_file_truncate(&t, dst.target, 0);
    if (!rc)
      rc = trfs_item_free(&t, dst.target);
  }
  return finish(this, &t, rc);
}

int TrfsHostFs::sync() {
  trfs_client_lock(worker);
  int rc = 0;
  // A failing volume does not stop the others from being synced; the first error is the one
  // returned.
  for (uint32_t v = 0; v < rig->disk->volumeCount; v++) {
    int r = trfs_sync(worker, rig->volume(v));
    if (r && !rc)
      rc = r;
  }
  trfs_client_unlock(worker);
  return rc;
}

namespace {
// Adds everything below dir to out, depth first, and stops at the first error, leaving what was
// gathered so far. Up to eight records are fetched per call, with position carrying the place in
// the listing from one call to the next.
int walk_dir(TrfsHostFs* fs, TrfsTransaction* t, TrfsItemId dir, const std::string& at, TrfsTree* out) {
  uint64_t position = 0;
  uint8_t records[8 * TRFS_DIR_RECORD];
  for (;;) {
    int64_t got = trfs_dir_list(t, dir, &position, records, sizeof records);
    if (got < 0)
      return t->error ? t->error : TRFS_EIO;
    if (got == 0)
      return 0;
    for (int64_t o = 0; o < got; o += TRFS_DIR_RECORD) {
      TrfsDirEntry e;
      trfs_dir_entry_load(&e, records + o);
      std::string name = e.name;
      // Following these two names would send the recursion back into the same directory or its
      // parent without end.
      if (name == "." || name == "..")
        continue;
      std::string path = at.empty() ? name : at + "/" + name;
      TrfsItemId id = {e.item, e.idWord};
      uint8_t type = 0;
      uint64_t size = 0;
      if (trfs_item_stat(t, id, &type, &size, nullptr))
        return t->error;
      // The type is held both in the directory entry and in the item; a mismatch means a damaged
      // tree, so the walk fails rather than pick one.
      if (type != e.type)
        return TRFS_EINCONSISTENT;
      TrfsNode& n = (*out)[path];
      n.dir = type == TRFS_TYPE_DIRECTORY;
      if (n.dir) {
        int rc = walk_dir(fs, t, id, path, out);
        if (rc)
          return rc;
      } else {
        n.data.assign(static_cast<size_t>(size), 0);
        if (size && trfs_file_read(t, id, 0, n.data.data(), static_cast<uint32_t>(size)) !=
                        static_cast<int64_t>(size))
          return t->error ? t->error : TRFS_EIO;
      }
    }
  }
}
}  // namespace

int TrfsHostFs::walk(TrfsTree* out) {
  out->clear();
  TrfsTransaction t;
  std::string b;
  int rc = begin(&t, "", false, {}, &b);
  if (rc)
    return rc;
  // The whole walk runs in one read transaction. The root itself gets no node, so an empty volume
  // gives an empty map.
  rc = walk_dir(this, &t, t.volume->entry.rootDir, "", out);
  return finish(this, &t, rc);
}
