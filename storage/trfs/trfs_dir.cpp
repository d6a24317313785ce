// Directories (files of 64-byte records after a 64-byte header) and path names.
#include <stdio.h>
#include <string.h>

#include "storage/trfs/trfs_core.h"

namespace {

// Keeps directories as files of fixed-size records behind a one-record header holding the entry
// count, and turns path text into a volume and an item. A path is first normalised in place and
// split into disk, volume and remaining components; trfs_resolve then walks those components from
// the volume's root directory, one directory search per component. Entry operations start by
// checking the count against the file size, so a change to the number of records must be followed
// by a matching count write in the same transaction. Errors raised here go into t->error, where
// the first one sticks.
int fail(TrfsTransaction* t, int error) {
  if (t->error == 0)
    t->error = error;
  return t->error;
}

// The entry count of a directory, with its size checked against it.
int dir_count(TrfsTransaction* t, TrfsItemId dir, uint32_t* count) {
  uint8_t type = 0;
  uint64_t size = 0;
  int rc = trfs_item_stat(t, dir, &type, &size, nullptr);
  if (rc)
    return rc;
  if (type != TRFS_TYPE_DIRECTORY)
    return fail(t, TRFS_ENOTDIR);
  uint8_t head[4];
  if (size < TRFS_DIR_RECORD || trfs_file_read(t, dir, 0, head, 4) != 4)
    return t->error ? t->error : trfs_inconsistent(t, "short directory");
  *count = pb_be32_load(head);
  // The header takes one record itself, so a directory of 3 entries must be exactly 64 + 3 * 64 =
  // 256 bytes long. The product is widened to 64 bits so that a damaged count cannot wrap round to
  // a plausible size.
  if (TRFS_DIR_RECORD + static_cast<uint64_t>(*count) * TRFS_DIR_RECORD != size)
    return trfs_inconsistent(t, "directory count does not match its size");
  return TRFS_OK;
}

// The name may be a component inside a longer path, so it is bounded by length, not by a NUL. The
// check of stored[length] keeps "ab" from matching a stored "abc". A name of TRFS_NAME_MAX bytes
// or more is compared by its first TRFS_NAME_MAX bytes, which agrees with the cut trfs_dir_insert
// makes.
bool name_matches(const char* stored, const char* name, size_t length) {
  if (length > TRFS_NAME_MAX)
    length = TRFS_NAME_MAX;
  return strncmp(stored, name, length) == 0 && (length == TRFS_NAME_MAX || stored[length] == 0);
}

// Index of the entry holding id, or -1; the record is returned in *entry.
int64_t find_entry(TrfsTransaction* t, TrfsItemId dir, uint32_t count, TrfsItemId id,
                   const char* name, size_t nameLength, TrfsDirEntry* entry) {
  // Scans eight records per read. A non-null name selects matching by name, otherwise id is
  // compared. The result -2 means the directory could not be read, which callers must keep apart
  // from -1, not found. *entry is overwritten by every record scanned, so it is meaningful only
  // after a hit.
  uint8_t chunk[8 * TRFS_DIR_RECORD];
  for (uint32_t i = 0; i < count;) {
    uint32_t n = count - i < 8 ? count - i : 8;
    // The 1 steps over the header: entry 0 lies at byte 64 and entry 8, the start of the second
    // chunk, at byte 576.
    int64_t got = trfs_file_read(t, dir, TRFS_DIR_RECORD * (1ull + i), chunk, n * TRFS_DIR_RECORD);
    if (got != static_cast<int64_t>(n * TRFS_DIR_RECORD)) {
      if (!t->error)
        trfs_inconsistent(t, "short directory");
      return -2;
    }
    for (uint32_t k = 0; k < n; k++) {
      trfs_dir_entry_load(entry, chunk + k * TRFS_DIR_RECORD);
      bool hit = name ? name_matches(entry->name, name, nameLength)
                      : trfs_id_equal({entry->item, entry->idWord}, id);
      if (hit)
        return i + k;
    }
    i += n;
  }
  return -1;
}

// Rewrites only the count at the start of the header; the caller must already have brought the
// file to the size that dir_count will expect for it.
int set_count(TrfsTransaction* t, TrfsItemId dir, uint32_t count) {
  uint8_t head[4];
  pb_be32_store(head, count);
  return trfs_file_write(t, dir, 0, head, 4) == 4 ? TRFS_OK : (t->error ? t->error : TRFS_EIO);
}

// A missing name gives TRFS_INVALID_ID with *error still 0, so callers must test both. The special
// names have no stored records: "." is the directory itself and ".." comes from the parent kept
// with the item.
TrfsItemId lookup(TrfsTransaction* t, TrfsItemId dir, const char* name, size_t length, int* error) {
  *error = TRFS_OK;
  if (length == 1 && name[0] == '.')
    return dir;
  if (length == 2 && name[0] == '.' && name[1] == '.') {
    TrfsItemId parent = TRFS_INVALID_ID;
    *error = trfs_item_stat(t, dir, nullptr, nullptr, &parent);
    return *error ? TRFS_INVALID_ID : parent;
  }
  uint32_t count = 0;
  if ((*error = dir_count(t, dir, &count)) != 0)
    return TRFS_INVALID_ID;
  TrfsDirEntry e;
  int64_t at = find_entry(t, dir, count, TRFS_INVALID_ID, name, length, &e);
  if (at == -2) {
    *error = t->error;
    return TRFS_INVALID_ID;
  }
  return at < 0 ? TRFS_INVALID_ID : TrfsItemId{e.item, e.idWord};
}

}  // namespace

TrfsItemId trfs_dir_lookup(TrfsTransaction* t, TrfsItemId dir, const char* name, int* error) {
  return lookup(t, dir, name, strlen(name), error);
}

int trfs_dir_find_id(TrfsTransaction* t, TrfsItemId dir, TrfsItemId id, TrfsDirEntry* entry) {
  uint32_t count = 0;
  int rc = dir_count(t, dir, &count);
  if (rc)
    return rc;
  int64_t at = find_entry(t, dir, count, id, nullptr, 0, entry);
  return at >= 0 ? TRFS_OK : at == -1 ? TRFS_ENOENT : (t->error ? t->error : TRFS_EIO);
}

int trfs_dir_count(TrfsTransaction* t, TrfsItemId dir, uint32_t* count) {
  return dir_count(t, dir, count);
}

// Appends without looking for an entry of the same name, so the caller must have established that
// the name is free.
int trfs_dir_insert(TrfsTransaction* t, TrfsItemId dir, TrfsItemId id, const char* name,
                    uint32_t type) {
  uint32_t count = 0;
  int rc = dir_count(t, dir, &count);
  if (rc)
    return rc;
  TrfsDirEntry e = {};
  e.item = id.item;
  e.idWord = id.idWord;
  e.type = type;
  strncpy(e.name, name, TRFS_NAME_MAX);
  uint8_t record[TRFS_DIR_RECORD];
  trfs_dir_entry_store(&e, record);
  // With 3 entries the new record goes to byte 256, just past the last one. Until the count is
  // written below, size and count disagree and dir_count would report an inconsistency.
  if (trfs_file_write(t, dir, TRFS_DIR_RECORD * (1ull + count), record, TRFS_DIR_RECORD) !=
      TRFS_DIR_RECORD)
    return t->error ? t->error : TRFS_EIO;
  return set_count(t, dir, count + 1);
}

// Keeps the records dense by moving the last one into the gap, so the order of entries is not
// stable. With 5 entries, removing index 1 copies the record at byte 320 to byte 128, cuts the
// file to 320 bytes and stores a count of 4.
int trfs_dir_remove(TrfsTransaction* t, TrfsItemId dir, TrfsItemId id) {
  uint32_t count = 0;
  int rc = dir_count(t, dir, &count);
  if (rc)
    return rc;
  TrfsDirEntry e;
  int64_t at = find_entry(t, dir, count, id, nullptr, 0, &e);
  if (at == -2)
    return t->error;
  // An id that is not listed counts as already removed, unlike in trfs_dir_replace. Past this
  // point count is at least 1, so count - 1 cannot wrap.
  if (at < 0)
    return TRFS_OK;
  if (static_cast<uint32_t>(at) != count - 1) {
    uint8_t last[TRFS_DIR_RECORD];
    if (trfs_file_read(t, dir, TRFS_DIR_RECORD * static_cast<uint64_t>(count), last,
                       TRFS_DIR_RECORD) != TRFS_DIR_RECORD ||
        trfs_file_write(t, dir, TRFS_DIR_RECORD * (1ull + at), last, TRFS_DIR_RECORD) !=
            TRFS_DIR_RECORD)
      return t->error ? t->error : TRFS_EIO;
  }
  // The old count times the record size is the new length, because the header occupies one record.
  // trfs_file_truncate would not do here: it renews the reservation between steps, while the copy,
  // the cut and the new count belong to one write phase.
  if ((rc = trfs_file_resize(t, dir, TRFS_DIR_RECORD * static_cast<uint64_t>(count))) != 0)
    return rc;
  return set_count(t, dir, count - 1);
}

int trfs_dir_replace(TrfsTransaction* t, TrfsItemId dir, TrfsItemId old, TrfsItemId replacement,
                     uint32_t type) {
  uint32_t count = 0;
  int rc = dir_count(t, dir, &count);
  if (rc)
    return rc;
  TrfsDirEntry e;
  int64_t at = find_entry(t, dir, count, old, nullptr, 0, &e);
  if (at == -2)
    return t->error;
  if (at < 0)
    return fail(t, TRFS_ENOENT);
  // Only the id and type change; the name loaded by find_entry is stored back in the same slot, so
  // size and count stay as they are.
  e.item = replacement.item;
  e.idWord = replacement.idWord;
  e.type = type;
  uint8_t record[TRFS_DIR_RECORD];
  trfs_dir_entry_store(&e, record);
  if (trfs_file_write(t, dir, TRFS_DIR_RECORD * (1ull + at), record, TRFS_DIR_RECORD) !=
      TRFS_DIR_RECORD)
    return t->error ? t->error : TRFS_EIO;
  return TRFS_OK;
}

bool trfs_dir_not_empty(TrfsTransaction* t, TrfsItemId dir) {
  uint32_t count = 0;
  // A directory that cannot be read also answers true, so a failure is not mistaken for an empty
  // directory.
  return dir_count(t, dir, &count) != 0 || count != 0;
}

int64_t trfs_dir_list(TrfsTransaction* t, TrfsItemId dir, uint64_t* position, uint8_t* out,
                      uint32_t room) {
  // Positions 0 and 1 stand for "." and ".."; from 64 on, the position is the byte offset in the
  // directory file, where the first stored entry begins. Values 2 to 63 are therefore invalid. A
  // room of 200 is cut to 192, and from position 0 that yields both dot entries and one stored
  // entry, leaving the position at 128.
  room -= room % TRFS_DIR_RECORD;
  if (room == 0 || (*position >= 2 && *position < TRFS_DIR_RECORD)) {
    fail(t, TRFS_EINVAL);
    return -1;
  }
  uint32_t written = 0;
  while (written < room && *position < TRFS_DIR_RECORD) {
    TrfsDirEntry e = {};
    TrfsItemId id = dir;
    // For ".." the stat replaces id with the parent; for "." it is skipped and id stays the
    // directory.
    if (*position == 1 && trfs_item_stat(t, dir, nullptr, nullptr, &id))
      return -1;
    e.item = id.item;
    e.idWord = id.idWord;
    e.type = TRFS_TYPE_DIRECTORY;
    strcpy(e.name, *position == 0 ? "." : "..");
    trfs_dir_entry_store(&e, out + written);
    written += TRFS_DIR_RECORD;
    *position = *position == 0 ? 1 : TRFS_DIR_RECORD;
  }
  if (written < room) {
    uint32_t count = 0;
    // Called for its type and size checks; the count itself is not used, as the read is bounded by
    // the room left.
    if (dir_count(t, dir, &count))
      return -1;
    int64_t got = trfs_file_read(t, dir, *position, out + written, room - written);
    if (got < 0)
      return -1;
    got -= got % TRFS_DIR_RECORD;
    written += static_cast<uint32_t>(got);
    *position += got;
  }
  return written;
}

// ---- paths ----

int trfs_path_normalise(char* path, uint32_t length) {
  // The path must carry its NUL inside its buffer; nothing is scanned outside it.
  if (length == 0 || path[length - 1] != 0)
    return TRFS_EINVAL;
  uint32_t n = static_cast<uint32_t>(strlen(path));
  for (uint32_t i = 0; i < n; i++)
    if (path[i] == '\\')
      path[i] = '/';
  uint32_t o = 0;
  // Compacts in place: o does not pass i, so the text still to be read is intact. Dot components
  // are removed textually, before any directory is consulted.
  for (uint32_t i = 0; i < n; i++) {
    char c = path[i];
    if (c == '/') {
      // A second slash at the very start is kept because path syntax 1 needs "//disk"; later runs
      // shrink to one slash.
      if (o > 1 && path[o - 1] == '/')
        continue;
      if (path[i + 1] == '.' && (path[i + 2] == '/' || path[i + 2] == 0)) {
        i += 1;
        continue;
      }
      if (path[i + 1] == '.' && path[i + 2] == '.' && (path[i + 3] == '/' || path[i + 3] == 0)) {
        // Back to the slash before the previous component, never before the path's start.
        while (o > 0 && path[o - 1] != '/')
          o--;
        // Drops the slash as well, since the text after ".." brings its own: "//d/v/a/../b" goes
        // back to "//d/v" and becomes "//d/v/b". A leading "/" or "//" is kept.
        if (o > 0 && !(o <= 2 && path[0] == '/'))
          o--;
        i += 2;
        continue;
      }
    }
    path[o++] = c;
  }
  while (o > 2 && path[o - 1] == '/')
    o--;
  // The loop above stops at two characters, so "a/" is trimmed here, while a bare "//" stays.
  if (o == 2 && path[0] != '/' && path[1] == '/')
    o--;
  path[o] = 0;
  return TRFS_OK;
}

int trfs_path_parse(TrfsServer* server, char* path, uint32_t length, TrfsDisk** disk,
                    TrfsVolume** volume, const char** rest) {
  int rc = trfs_path_normalise(path, length);
  if (rc)
    return rc;
  const char* p = path;
  const char* name = nullptr;
  size_t nameLength = 0;
  // Each syntax leaves name and nameLength on the disk name and p just after it. The name is not
  // NUL-terminated, hence the comparison of lengths as well as bytes below.
  switch (server->params.pathSyntax) {
    case 0: {
      const char* colon = strchr(p, ':');
      if (!colon || (colon[1] != '/' && colon[1] != 0))
        return TRFS_ENODEV;
      name = p;
      nameLength = static_cast<size_t>(colon - p);
      p = colon + 1;
      break;
    }
    case 1:
      if (p[0] != '/' || p[1] != '/')
        return TRFS_ENODEV;
      name = p + 2;
      nameLength = strcspn(name, "/");
      p = name + nameLength;
      break;
    default:
      if (p[0] != '/')
        return TRFS_ENODEV;
      name = p + 1;
      nameLength = strcspn(name, "/");
      p = name + nameLength;
      break;
  }
  TrfsDisk* d = nullptr;
  for (uint32_t i = 0; i < server->diskCount; i++) {
    const char* dn = server->disks[i].name;
    if (strlen(dn) == nameLength && strncmp(dn, name, nameLength) == 0) {
      d = &server->disks[i];
      break;
    }
  }
  if (!d)
    return TRFS_ENODEV;
  if (*p == '/')
    p++;
  size_t volLength = strcspn(p, "/");
  TrfsVolume* v = nullptr;
  for (uint32_t i = 0; i < d->volumeCount; i++) {
    const char* vn = d->volumes[i].entry.name;
    if (strlen(vn) == volLength && strncmp(vn, p, volLength) == 0) {
      v = &d->volumes[i];
      break;
    }
  }
  // The length test is needed because a table entry with an empty name would match a path that
  // gives no volume.
  if (!v || volLength == 0)
    return TRFS_ENODEV;
  // *rest points into the caller's path buffer, which must outlive its use. In syntax 1,
  // "//d0/v1/a/b" leaves "a/b".
  p += volLength;
  if (*p == '/')
    p++;
  *disk = d;
  *volume = v;
  *rest = p;
  return TRFS_OK;
}

int trfs_resolve(TrfsTransaction* t, const char* rest, int wanted, int existence,
                 TrfsResolution* out) {
  // These defaults are the answer for an empty rest: the root directory as its own parent, with an
  // empty name.
  TrfsItemId cur = t->volume->entry.rootDir;
  memset(out, 0, sizeof *out);
  out->parent = cur;
  out->target = cur;
  out->targetType = TRFS_TYPE_DIRECTORY;
  const char* p = rest;
  while (*p) {
    size_t length = strcspn(p, "/");
    const char* next = p + length;
    // A trailing slash does not count as a further component. For "a/b/c" cur moves from the root
    // to a and then b, and c is reported as target with b as parent.
    bool more = *next == '/' && next[1] != 0;
    // Must come before the lookup, which compares only the first TRFS_NAME_MAX bytes, and it also
    // bounds the copy into out->name.
    if (length > TRFS_NAME_MAX)
      return fail(t, TRFS_ENAMETOOLONG);
    int err = 0;
    TrfsItemId found = lookup(t, cur, p, length, &err);
    if (err)
      return fail(t, err);
    if (trfs_id_valid(found)) {
      uint8_t type = 0;
      if (trfs_item_stat(t, found, &type, nullptr, nullptr))
        return t->error;
      if (more) {
        if (type != TRFS_TYPE_DIRECTORY)
          return fail(t, TRFS_ENOTDIR);
        cur = found;
      } else {
        out->parent = cur;
        out->target = found;
        out->targetType = type;
      }
    } else {
      if (more)
        return fail(t, TRFS_ENOENT);
      out->parent = cur;
      out->target = TRFS_INVALID_ID;
      out->targetType = 0;
    }
    if (!more) {
      memcpy(out->name, p, length);
      out->name[length] = 0;
      break;
    }
    p = next + 1;
  }
  // Only the last component can be missing here. Unless it must exist, that is success with an
  // invalid target, and parent and name tell the caller where to create it.
  if (!trfs_id_valid(out->target))
    return existence == TRFS_MUST_EXIST ? fail(t, TRFS_ENOENT) : TRFS_OK;
  if (existence == TRFS_MUST_NOT_EXIST)
    return fail(t, TRFS_EEXIST);
  if (wanted == TRFS_WANT_DIRECTORY && out->targetType != TRFS_TYPE_DIRECTORY)
    return fail(t, TRFS_ENOTDIR);
  if (wanted == TRFS_WANT_FILE && out->targetType == TRFS_TYPE_DIRECTORY)
    return fail(t, TRFS_EISDIR);
  return TRFS_OK;
}

int trfs_volume_path(const TrfsServer* server, const TrfsVolume* volume, char* out, uint32_t room) {
  const char* form = server->params.pathSyntax == 0 ? "%s:/%s"
                     : server->params.pathSyntax == 1 ? "//%s/%s" : "/%s/%s";
  int n = snprintf(out, room, form, volume->disk->name, volume->entry.name);
  // snprintf returns the length the full text needs without its NUL, so n equal to room already
  // means it was cut: "//d0/v1" needs a room of 8.
  return n < 0 || static_cast<uint32_t>(n) >= room ? -1 : n;
}
