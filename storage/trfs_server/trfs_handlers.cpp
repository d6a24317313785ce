// One handler per TRFS request.  Each runs one transaction of the core (begin, work, end) and
// answers a result and an errno; requests with reply data leave it at the start of the worker's
// data buffer.  Changes made inside a failed request's interval stay and are committed later.
#include "storage/trfs_server/trfs_handlers.h"

#include <stdio.h>
#include <string.h>

#include "probe/lib/pb_byteorder.h"

namespace {

// How a request names its object.
enum Access { PATH_REQUIRED, BY_HANDLE, PATH_OR_HANDLE };

struct Call {
  TrfsWorker* worker;
  TrfsClient* client;
  TrfsServer* server;
  TrfsRequest* request;
  uint8_t* data;
  uint32_t maxData;
  int64_t result;
  uint32_t replyLength;
  int handle;  // the request's handle when it names one, else -1
  TrfsItemId handleItem;
};

TrfsHandle* handle_of(Call& k) { return k.handle < 0 ? nullptr : &k.client->handles[k.handle]; }

bool handle_in_use(const TrfsClient* c, uint32_t h) {
  return h < TRFS_HANDLES && c->handles[h].disk != 0xFF;
}

// Begins the request's transaction on its object.  A handle is checked before the volume is
// locked and again after: the lock may wait, and another worker of the client may close or
// reuse the handle meanwhile.
int begin(Call& k, TrfsTransaction* t, Access access, bool write, TrfsBudget budget) {
  memset(t, 0, sizeof *t);
  TrfsRequest* r = k.request;
  TrfsTarget target = {nullptr, 0, -1, nullptr};
  k.handle = -1;
  if (r->path[0]) {
    if (access == BY_HANDLE)
      return TRFS_EBADF;
    target.path = r->path[0];
    target.pathLength = r->pathLength[0];
  } else {
    if (access == PATH_REQUIRED)
      return TRFS_EINVAL;
    uint32_t h = r->handle[0];
    if (!handle_in_use(k.client, h))
      return TRFS_EBADF;
    if (write && !k.client->handles[h].writable)
      return TRFS_EACCES;
    target.handle = static_cast<int>(h);
    k.handle = static_cast<int>(h);
    k.handleItem = k.client->handles[h].item;
  }
  int rc = trfs_begin(t, k.worker, &target, write, &budget, true);
  if (rc)
    return rc;
  if (k.handle >= 0 && (!handle_in_use(k.client, k.handle) ||
                        !trfs_id_equal(k.client->handles[k.handle].item, k.handleItem))) {
    trfs_end(t);
    return TRFS_EBADF;
  }
  return TRFS_OK;
}

int finish(TrfsTransaction* t, int rc) {
  if (rc == TRFS_OK && t->error)
    rc = t->error;
  trfs_end(t);
  return rc;
}

// The object of a begun transaction: the handle's item, or the path resolved.
int object(Call& k, TrfsTransaction* t, int wanted, TrfsItemId* id) {
  if (k.handle >= 0) {
    *id = handle_of(k)->item;
    return TRFS_OK;
  }
  TrfsResolution res;
  int rc = trfs_resolve(t, t->rest, wanted, TRFS_MUST_EXIST, &res);
  if (rc == TRFS_OK)
    *id = res.target;
  return rc;
}

// One request's transaction: begun on its object, body(t) run inside it, ended with the
// body's answer (or the transaction's own error when the body answered 0).
template <typename Body>
int in_transaction(Call& k, Access access, bool write, TrfsBudget budget, Body body) {
  TrfsTransaction t;
  int rc = begin(k, &t, access, write, budget);
  if (rc)
    return rc;
  return finish(&t, body(t));
}

// The same with the request's object found first: body(t, id).
template <typename Body>
int on_object(Call& k, Access access, bool write, TrfsBudget budget, int wanted, Body body) {
  return in_transaction(k, access, write, budget, [&](TrfsTransaction& t) -> int {
    TrfsItemId id;
    int rc = object(k, &t, wanted, &id);
    return rc ? rc : body(t, id);
  });
}

// What a failed step of the core answers: its transaction's errno, or 5.
int step_error(const TrfsTransaction& t) { return t.error ? t.error : TRFS_EIO; }

bool item_open(const TrfsTransaction* t, TrfsItemId id) {
  for (const TrfsHandle& h : t->client->handles)
    if (h.disk == t->diskIndex && h.volume == t->volumeIndex && trfs_id_equal(h.item, id))
      return true;
  return false;
}

uint32_t syntax_flags(const TrfsServer* s) {
  return s->params.pathSyntax == 0   ? TRFS_SYNTAX_DISK_COLON
         : s->params.pathSyntax == 1 ? TRFS_SYNTAX_TWO_SLASHES
                                     : TRFS_SYNTAX_ONE_SLASH;
}

// ---- answered by the dispatcher itself ----

int server_info(Call& k) {
  if (k.request->room < TRFS_SERVER_INFO_SIZE) {
    k.result = -1;
    return TRFS_OK;  // too little room: -1 with errno 0
  }
  TrfsServerInfo info = {};
  info.syntaxFlags = syntax_flags(k.server);
  info.nameMax = TRFS_NAME_MAX;
  info.pathMax = TRFS_NAME_BUFFER - 1;
  info.blockSize = k.server->params.blockSize;
  info.maxData = k.maxData;
  info.resizeStep = 4 * k.server->params.blockSize;
  trfs_server_info_store(&info, k.data);
  k.result = k.replyLength = TRFS_SERVER_INFO_SIZE;
  return TRFS_OK;
}

int disk_names(Call& k) {
  uint32_t number = k.request->header.argument, size = k.request->header.entrySize;
  // The product is taken in 64 bits: a wrapped one must not pass for the room.
  if (static_cast<uint64_t>(number) * size != k.request->room) {
    k.result = 0;
    return TRFS_OK;
  }
  uint32_t entries = number < k.server->diskCount ? number : k.server->diskCount;
  const char* form = k.server->params.pathSyntax == 0   ? "%s:"
                     : k.server->params.pathSyntax == 1 ? "//%s"
                                                        : "/%s";
  for (uint32_t i = 0; i < entries; i++) {
    char* at = reinterpret_cast<char*>(k.data) + i * size;
    memset(at, 0, size);
    if (size)
      snprintf(at, size, form, k.server->disks[i].name);
  }
  k.result = k.replyLength = entries * size;
  return TRFS_OK;
}

int initial_directory(Call& k) {
  for (uint32_t d = 0; d < k.server->diskCount; d++) {
    TrfsDisk* disk = &k.server->disks[d];
    if (!disk->mounted)
      continue;
    for (uint32_t v = 0; v < disk->volumeCount; v++) {
      if (trfs_access(k.server, k.client->index, d, v) == TRFS_ACCESS_NONE)
        continue;
      char path[TRFS_NAME_BUFFER];
      int n = trfs_volume_path(k.server, &disk->volumes[v], path, sizeof path);
      if (n < 0 || static_cast<uint32_t>(n) + 1 > k.request->room)
        return TRFS_ENAMETOOLONG;
      memcpy(k.data, path, static_cast<size_t>(n) + 1);
      k.result = k.replyLength = static_cast<uint32_t>(n);
      return TRFS_OK;
    }
  }
  k.result = 0;
  return TRFS_OK;
}

// ---- the handlers ----

int sync(Call& k) {
  uint32_t h = k.request->handle[0];
  int rc = TRFS_OK;
  if (h == TRFS_NO_HANDLE) {
    for (uint32_t d = 0; d < k.server->diskCount; d++) {
      TrfsDisk* disk = &k.server->disks[d];
      if (!disk->mounted)
        continue;
      for (uint32_t v = 0; v < disk->volumeCount; v++)
        if (trfs_access(k.server, k.client->index, d, v) == TRFS_ACCESS_WRITE &&
            trfs_sync(k.worker, &disk->volumes[v]) != TRFS_OK)
          rc = TRFS_EIO;
    }
    return rc;
  }
  if (!handle_in_use(k.client, h))
    return TRFS_EBADF;
  const TrfsHandle& handle = k.client->handles[h];
  if (!handle.writable)
    return TRFS_OK;
  TrfsDisk* disk = &k.server->disks[handle.disk];
  if (!disk->mounted || handle.volume >= disk->volumeCount)
    return TRFS_ENODEV;
  // A commit that failed left the changes unwritten: the caller must hear of it.
  return trfs_sync(k.worker, &disk->volumes[handle.volume]) == TRFS_OK ? TRFS_OK : TRFS_EIO;
}

int set_read_only(TrfsTransaction* t, TrfsItemId id, bool readOnly) {
  TrfsBuffer* b = trfs_item_get(t, id, true);
  if (!b)
    return t->error ? t->error : TRFS_EIO;
  if (readOnly)
    b->data[TRFS_IH_FLAGS] |= TRFS_FLAG_READ_ONLY;
  else
    b->data[TRFS_IH_FLAGS] &= static_cast<uint8_t>(~TRFS_FLAG_READ_ONLY);
  trfs_cache_release(t->worker, b);
  return TRFS_OK;
}

int read_header(TrfsTransaction* t, TrfsItemId id, uint8_t* type, uint8_t* flags,
                uint64_t* size, uint32_t* created, uint32_t* modified) {
  TrfsBuffer* b = trfs_item_get(t, id, false);
  if (!b)
    return t->error ? t->error : TRFS_EIO;
  const uint8_t* h = b->data;
  if (type) *type = h[TRFS_IH_TYPE];
  if (flags) *flags = h[TRFS_IH_FLAGS];
  if (size) *size = trfs_be64_load(h + TRFS_IH_SIZE);
  if (created) *created = pb_be32_load(h + TRFS_IH_CTIME);
  if (modified) *modified = pb_be32_load(h + TRFS_IH_MTIME);
  trfs_cache_release(t->worker, b);
  return TRFS_OK;
}

int open(Call& k) {
  uint32_t flags = k.request->header.argument;
  bool create = flags & TRFS_OPEN_CREATE;
  // Truncating changes the file as much as writing does: a read-only client may do neither.
  bool write = flags & (TRFS_OPEN_WRITE | TRFS_OPEN_CREATE | TRFS_OPEN_TRUNCATE);
  int existence = create ? (flags & TRFS_OPEN_EXCLUSIVE ? TRFS_MUST_NOT_EXIST : TRFS_MAY_EXIST)
                         : TRFS_MUST_EXIST;
  int wanted = flags & (TRFS_OPEN_WRITE | TRFS_OPEN_TRUNCATE) ? TRFS_WANT_FILE : TRFS_WANT_ANY;
  TrfsHandle* h = nullptr;
  TrfsResolution res;
  TrfsItemId id;
  int slot = -1;
  int answer = in_transaction(k, PATH_REQUIRED, write, {2, 1, 0}, [&](TrfsTransaction& t) -> int {
    int rc = trfs_resolve(&t, t.rest, wanted, existence, &res);
    if (rc)
      return rc;
    for (uint32_t i = 0; i < TRFS_HANDLES && slot < 0; i++)
      if (k.client->handles[i].disk == 0xFF)
        slot = static_cast<int>(i);
    if (slot < 0)
      return TRFS_EMFILE;
    h = &k.client->handles[slot];
    memset(h, 0, sizeof *h);
    h->disk = static_cast<uint8_t>(t.diskIndex);  // taken: no other request gets this slot
    h->volume = static_cast<uint8_t>(t.volumeIndex);
    h->item = TRFS_INVALID_ID;
    id = res.target;
    if (!trfs_id_valid(id)) {
      rc = trfs_item_create(&t, TRFS_TYPE_FILE, &res.parent, &id);
      if (!rc && (flags & TRFS_OPEN_READ_ONLY_ITEM))
        rc = set_read_only(&t, id, true);
      if (!rc) {
        rc = trfs_dir_insert(&t, res.parent, id, res.name, TRFS_TYPE_FILE);
        if (rc) {
          t.error = 0;
          TRFS_ASSERT(trfs_item_free(&t, id) == TRFS_OK);
          t.error = rc;
        }
      }
      return rc;
    }
    uint8_t itemFlags = 0;
    rc = read_header(&t, id, nullptr, &itemFlags, nullptr, nullptr, nullptr);
    if (!rc && (flags & TRFS_OPEN_WRITE) && (itemFlags & TRFS_FLAG_READ_ONLY))
      rc = TRFS_EACCES;
    if (!rc && (flags & TRFS_OPEN_TRUNCATE))
      rc = trfs_file_truncate(&t, id, 0);
    return rc;
  });
  if (answer) {
    if (h)
      h->disk = 0xFF;
    return answer;
  }
  h->item = id;
  h->parent = res.parent;
  h->position = 0;
  h->writable = flags & TRFS_OPEN_WRITE;
  h->append = h->writable && (flags & TRFS_OPEN_APPEND);
  k.result = slot;
  return TRFS_OK;
}

int close(Call& k) {
  uint32_t h = k.request->handle[0];
  if (k.request->path[0] || !handle_in_use(k.client, h))
    return TRFS_EBADF;
  k.client->handles[h].disk = 0xFF;
  k.result = 0;
  return TRFS_OK;
}

int read(Call& k) {
  return in_transaction(k, BY_HANDLE, false, {}, [&](TrfsTransaction& t) -> int {
    TrfsHandle* h = handle_of(k);
    uint64_t size = 0;
    if (int rc = trfs_item_stat(&t, h->item, nullptr, &size, nullptr))
      return rc;
    uint64_t at = k.request->atPosition ? h->position : k.request->offset;
    if (!k.request->atPosition && at > size)
      return TRFS_EINVAL;
    uint64_t left = at < size ? size - at : 0;
    uint32_t count = left < k.request->room ? static_cast<uint32_t>(left) : k.request->room;
    int64_t got = count ? trfs_file_read(&t, h->item, at, k.data, count) : 0;
    if (got < 0)
      return step_error(t);
    if (k.request->atPosition)
      h->position = at + static_cast<uint64_t>(got);
    k.result = got;
    k.replyLength = static_cast<uint32_t>(got);
    return TRFS_OK;
  });
}

int write(Call& k) {
  uint32_t count = k.request->dataIn;
  if (count > k.maxData)
    return TRFS_EINVAL;
  return in_transaction(k, BY_HANDLE, true, {1, 0, count}, [&](TrfsTransaction& t) -> int {
    TrfsHandle* h = handle_of(k);
    uint64_t size = 0;
    if (int rc = trfs_item_stat(&t, h->item, nullptr, &size, nullptr))
      return rc;
    uint64_t at = k.request->atPosition ? (h->append ? size : h->position) : k.request->offset;
    if (at > size)  // files have no holes
      return TRFS_EINVAL;
    int64_t done = count ? trfs_file_write(&t, h->item, at, k.data, count) : 0;
    if (done < 0)
      return step_error(t);
    if (k.request->atPosition)
      h->position = at + static_cast<uint64_t>(done);
    k.result = done;
    return TRFS_OK;
  });
}

int seek(Call& k) {
  return in_transaction(k, BY_HANDLE, false, {}, [&](TrfsTransaction& t) -> int {
    TrfsHandle* h = handle_of(k);
    uint64_t size = 0;
    if (int rc = trfs_item_stat(&t, h->item, nullptr, &size, nullptr))
      return rc;
    int64_t base;
    switch (k.request->header.argument) {
      case 0: base = 0; break;
      case 1: base = static_cast<int64_t>(h->position); break;
      case 2: base = static_cast<int64_t>(size); break;
      default: return TRFS_EINVAL;
    }
    int64_t to;
    if (__builtin_add_overflow(base, static_cast<int64_t>(k.request->offset), &to) || to < 0 ||
        static_cast<uint64_t>(to) > size)
      return TRFS_EINVAL;
    h->position = static_cast<uint64_t>(to);
    k.result = to;
    return TRFS_OK;
  });
}

int truncate(Call& k) {
  return on_object(k, PATH_OR_HANDLE, true, {1, 0, 0}, TRFS_WANT_FILE,
                   [&](TrfsTransaction& t, TrfsItemId id) -> int {
                     uint8_t type = 0;
                     int rc = trfs_item_stat(&t, id, &type, nullptr, nullptr);
                     if (!rc && type != TRFS_TYPE_FILE)
                       rc = TRFS_EISDIR;
                     if (!rc)
                       rc = trfs_file_truncate(&t, id, k.request->offset);
                     if (!rc)
                       k.result = 0;
                     return rc;
                   });
}

int read_directory(Call& k) {
  return in_transaction(k, BY_HANDLE, false, {}, [&](TrfsTransaction& t) -> int {
    TrfsHandle* h = handle_of(k);
    uint8_t type = 0;
    int rc = trfs_item_stat(&t, h->item, &type, nullptr, nullptr);
    if (!rc && type != TRFS_TYPE_DIRECTORY)
      rc = TRFS_ENOTDIR;
    if (rc)
      return rc;
    int64_t got = trfs_dir_list(&t, h->item, &h->position, k.data, k.request->room);
    if (got < 0)
      return step_error(t);
    k.result = got;
    k.replyLength = static_cast<uint32_t>(got);
    return TRFS_OK;
  });
}

int path_of_handle(Call& k) {
  if (k.request->room < TRFS_NAME_BUFFER)
    return TRFS_ENAMETOOLONG;
  return on_object(k, PATH_OR_HANDLE, false, {}, TRFS_WANT_ANY, [&](TrfsTransaction& t,
                                                                     TrfsItemId id) -> int {
    char* out = reinterpret_cast<char*>(k.data);
    int n = trfs_volume_path(k.server, t.volume, out, TRFS_NAME_BUFFER);
    if (n < 0)
      return TRFS_ENAMETOOLONG;
    // The names are put together from the end of the room, from the item up to the root.
    char tail[TRFS_NAME_BUFFER];
    uint32_t start = sizeof tail;
    tail[--start] = 0;
    TrfsItemId root = t.volume->entry.rootDir;
    TrfsItemId cur = id;
    while (!trfs_id_equal(cur, root)) {
      TrfsItemId parent;
      if (trfs_item_stat(&t, cur, nullptr, nullptr, &parent))
        break;
      TrfsDirEntry entry;
      if (trfs_id_equal(parent, cur) || trfs_dir_find_id(&t, parent, cur, &entry) != TRFS_OK)
        break;
      char name[TRFS_NAME_MAX + 1];
      memcpy(name, entry.name, TRFS_NAME_MAX);
      name[TRFS_NAME_MAX] = 0;
      uint32_t length = static_cast<uint32_t>(strlen(name));
      if (length + 1 > start - 1 - static_cast<uint32_t>(n))
        break;  // full
      start -= length;
      memcpy(tail + start, name, length);
      tail[--start] = '/';
      cur = parent;
    }
    t.error = 0;  // a walk cut short still answers the names found
    if (start == sizeof tail - 1)
      tail[--start] = '/';  // the root directory itself
    uint32_t total = static_cast<uint32_t>(n) + (sizeof tail - start);
    memcpy(out + n, tail + start, sizeof tail - start);
    k.result = k.replyLength = total;
    return TRFS_OK;
  });
}

int status(Call& k) {
  if (k.request->room < TRFS_FILE_STATUS_SIZE)
    return TRFS_EINVAL;
  return on_object(k, PATH_OR_HANDLE, false, {}, TRFS_WANT_ANY, [&](TrfsTransaction& t,
                                                                     TrfsItemId id) -> int {
    TrfsFileStatus s = {};
    uint8_t type = 0, flags = 0;
    if (int rc = read_header(&t, id, &type, &flags, &s.size, &s.created, &s.modified))
      return rc;
    s.item = id.item;
    s.idWord = id.idWord;
    s.disk = static_cast<int8_t>(t.diskIndex);
    s.volume = static_cast<int8_t>(t.volumeIndex);
    s.directory = type == TRFS_TYPE_DIRECTORY;
    s.writable = t.writeAccess && !(flags & TRFS_FLAG_READ_ONLY);
    trfs_file_status_store(&s, k.data);
    k.result = 0;
    k.replyLength = TRFS_FILE_STATUS_SIZE;
    return TRFS_OK;
  });
}

int set_attributes(Call& k) {
  return on_object(k, PATH_OR_HANDLE, true, {1, 0, 0}, TRFS_WANT_ANY, [&](TrfsTransaction& t,
                                                                           TrfsItemId id) -> int {
    uint32_t sub = k.request->header.argument;
    bool withData = k.request->dataIn >= TRFS_FILE_STATUS_SIZE;
    TrfsFileStatus s = {};
    if (withData)
      trfs_file_status_load(&s, k.data);
    int rc = TRFS_OK, answer = TRFS_OK;
    if (sub & TRFS_ATTR_WRITABLE) {
      if (!withData)
        answer = TRFS_EINVAL;  // and the time below is still set
      else
        rc = set_read_only(&t, id, s.writable == 0);
    }
    if (!rc && (sub == 0 || (sub & TRFS_ATTR_TIME))) {
      TrfsBuffer* b = trfs_item_get(&t, id, true);
      if (!b) {
        rc = step_error(t);
      } else {
        pb_be32_store(b->data + TRFS_IH_MTIME, withData ? s.modified : trfs_port_time_seconds());
        trfs_cache_release(k.worker, b);
      }
    }
    if (!rc)
      rc = answer;
    if (!rc)
      k.result = 0;
    return rc;
  });
}

void volume_status_of(const TrfsTransaction* t, uint8_t* out) {
  const TrfsVolume* v = t->volume;
  TrfsVolumeStatus s = {};
  s.itemLimit = v->entry.largestFile;
  s.spareCount = v->entry.spareCount;
  s.itemsInUse = v->committed.itemCount - v->entry.spareCount - v->committed.freeItems;
  s.freeItems = t->writeAccess ? v->working.freeItems : v->committed.freeItems;
  // Each name is kept NUL-terminated inside its field.
  memcpy(s.diskName, v->disk->name, strnlen(v->disk->name, sizeof s.diskName - 1));
  memcpy(s.diskLabel, v->disk->device.label, strnlen(v->disk->device.label, sizeof s.diskLabel - 1));
  memcpy(s.volumeName, v->entry.name, strnlen(v->entry.name, sizeof s.volumeName - 1));
  trfs_volume_status_store(&s, out);
}

int volume_status(Call& k) {
  if (k.request->room < TRFS_VOLUME_STATUS_SIZE)
    return TRFS_EINVAL;
  return in_transaction(k, PATH_OR_HANDLE, false, {}, [&](TrfsTransaction& t) -> int {
    if (k.handle < 0) {
      TrfsItemId id;
      if (int rc = object(k, &t, TRFS_WANT_ANY, &id))
        return rc;
    }
    volume_status_of(&t, k.data);
    k.result = 0;
    k.replyLength = TRFS_VOLUME_STATUS_SIZE;
    return TRFS_OK;
  });
}

int all_volumes(Call& k) {
  uint64_t offset = k.request->offset;
  uint32_t room = k.request->room;
  uint64_t at = 0;  // list bytes before this volume's record
  uint64_t available = 0;
  uint32_t written = 0;
  for (uint32_t d = 0; d < k.server->diskCount; d++) {
    TrfsDisk* disk = &k.server->disks[d];
    if (!disk->mounted)
      continue;
    for (uint32_t v = 0; v < disk->volumeCount; v++) {
      TrfsTransaction t;
      TrfsTarget target = {nullptr, 0, -1, &disk->volumes[v]};
      TrfsBudget none = {};
      if (trfs_begin(&t, k.worker, &target, false, &none, false) != TRFS_OK)
        continue;  // no access: not listed
      if (at >= offset) {
        available += TRFS_VOLUME_STATUS_SIZE;
        if (room && written + TRFS_VOLUME_STATUS_SIZE <= room) {
          volume_status_of(&t, k.data + written);
          written += TRFS_VOLUME_STATUS_SIZE;
        }
      }
      trfs_end(&t);
      at += TRFS_VOLUME_STATUS_SIZE;
    }
  }
  k.result = room ? written : static_cast<int64_t>(available);
  k.replyLength = room ? written : 0;
  return TRFS_OK;
}

int mkdir(Call& k) {
  return in_transaction(k, PATH_REQUIRED, true, {2, 1, TRFS_DIR_RECORD}, [&](TrfsTransaction& t) -> int {
    TrfsResolution res;
    int rc = trfs_resolve(&t, t.rest, TRFS_WANT_DIRECTORY, TRFS_MUST_NOT_EXIST, &res);
    TrfsItemId id;
    if (!rc)
      rc = trfs_item_create(&t, TRFS_TYPE_DIRECTORY, &res.parent, &id);
    if (rc)
      return rc;
    // The directory's header goes in before its name: no listed directory is ever short.
    uint8_t header[TRFS_DIR_RECORD] = {};
    if (trfs_file_write(&t, id, 0, header, sizeof header) != sizeof header)
      rc = step_error(t);
    if (!rc)
      rc = trfs_dir_insert(&t, res.parent, id, res.name, TRFS_TYPE_DIRECTORY);
    if (rc) {
      t.error = 0;
      if (trfs_file_resize(&t, id, 0) == TRFS_OK)
        trfs_item_free(&t, id);
      t.error = rc;
      return rc;
    }
    k.result = 0;
    return TRFS_OK;
  });
}

// Empties an item no directory lists any more and frees it.  The steps of a long truncate may
// commit between them; a cut there leaves an unlisted item, which the next mount frees.
int discard(TrfsTransaction* t, TrfsItemId id, uint8_t type) {
  int rc = type == TRFS_TYPE_DIRECTORY ? trfs_file_resize(t, id, 0) : trfs_file_truncate(t, id, 0);
  if (!rc)
    rc = trfs_item_free(t, id);
  return rc;
}

int remove(Call& k, bool directory) {
  return in_transaction(k, PATH_REQUIRED, true, {2, 1, 0}, [&](TrfsTransaction& t) -> int {
    TrfsResolution res;
    int rc = trfs_resolve(&t, t.rest, directory ? TRFS_WANT_DIRECTORY : TRFS_WANT_FILE,
                          TRFS_MUST_EXIST, &res);
    if (rc == TRFS_EISDIR && !directory)
      rc = TRFS_EPERM;
    if (!rc && item_open(&t, res.target))
      rc = TRFS_EBUSY;
    if (!rc && directory && trfs_id_equal(res.target, t.volume->entry.rootDir))
      rc = TRFS_EBUSY;
    if (!rc && directory && trfs_dir_not_empty(&t, res.target))
      rc = t.error ? t.error : TRFS_ENOTEMPTY;
    // The name goes first, then the item: a commit between never shows a name of a freed item.
    if (!rc)
      rc = trfs_dir_remove(&t, res.parent, res.target);
    if (!rc)
      rc = discard(&t, res.target, res.targetType);
    if (!rc)
      k.result = 0;
    return rc;
  });
}

int rename(Call& k) {
  TrfsRequest* r = k.request;
  if (!r->path[1])
    return TRFS_EINVAL;
  return in_transaction(k, PATH_REQUIRED, true, {2, 3, 0}, [&](TrfsTransaction& t) -> int {
    TrfsResolution src, dst;
    int rc = trfs_resolve(&t, t.rest, TRFS_WANT_ANY, TRFS_MUST_EXIST, &src);
    TrfsDisk* disk = nullptr;
    TrfsVolume* volume = nullptr;
    const char* rest = nullptr;
    if (!rc) {
      rc = trfs_path_parse(k.server, r->path[1], r->pathLength[1], &disk, &volume, &rest);
      if (rc == TRFS_OK && volume != t.volume)
        rc = TRFS_EXDEV;
    }
    if (!rc)
      rc = trfs_resolve(&t, rest,
                        src.targetType == TRFS_TYPE_DIRECTORY ? TRFS_WANT_DIRECTORY : TRFS_WANT_FILE,
                        TRFS_MAY_EXIST, &dst);
    if (rc)
      return rc;
    bool replacing = trfs_id_valid(dst.target);
    if (replacing && trfs_id_equal(dst.target, src.target)) {
      k.result = 0;
      return TRFS_OK;
    }
    TrfsItemId root = t.volume->entry.rootDir;
    if (trfs_id_equal(src.target, root))
      return TRFS_EINVAL;
    // A directory cannot move into its own subtree.
    for (TrfsItemId up = dst.parent; !trfs_id_equal(up, root);) {
      if (trfs_id_equal(up, src.target))
        return TRFS_EINVAL;
      TrfsItemId parent;
      if (trfs_item_stat(&t, up, nullptr, nullptr, &parent))
        return step_error(t);
      if (trfs_id_equal(parent, up))
        break;
      up = parent;
    }
    if (replacing && dst.targetType == TRFS_TYPE_DIRECTORY && trfs_dir_not_empty(&t, dst.target))
      return t.error ? t.error : TRFS_ENOTEMPTY;
    // The names switch first, inside this one reservation, so no commit can show both or
    // neither; only then is the replaced item emptied (commits may come between its steps).
    rc = trfs_dir_remove(&t, src.parent, src.target);
    if (!rc)
      rc = replacing ? trfs_dir_replace(&t, dst.parent, dst.target, src.target, src.targetType)
                     : trfs_dir_insert(&t, dst.parent, src.target, dst.name, src.targetType);
    if (!rc)
      rc = trfs_item_set_parent(&t, src.target, dst.parent);
    if (!rc && replacing)
      rc = discard(&t, dst.target, dst.targetType);
    if (!rc)
      k.result = 0;
    return rc;
  });
}

}  // namespace

void trfs_dispatch(TrfsWorker* worker, TrfsRequest* request, uint8_t* data, uint32_t maxData,
                   TrfsReply* reply) {
  Call k = {};
  k.worker = worker;
  k.client = worker->client;
  k.server = worker->client->server;
  k.request = request;
  k.data = data;
  k.maxData = maxData;
  k.result = -1;
  k.handle = -1;
  int rc;
  switch (request->header.code) {
    case TRFS_REQ_SERVER_INFO: rc = server_info(k); break;
    case TRFS_REQ_DISK_NAMES: rc = disk_names(k); break;
    case TRFS_REQ_INITIAL_DIRECTORY: rc = initial_directory(k); break;
    case TRFS_REQ_SYNC: rc = sync(k); if (!rc) k.result = 0; break;
    case TRFS_REQ_MKDIR: rc = mkdir(k); break;
    case TRFS_REQ_RMDIR: rc = remove(k, true); break;
    case TRFS_REQ_OPEN: rc = open(k); break;
    case TRFS_REQ_CLOSE: rc = close(k); break;
    case TRFS_REQ_UNLINK: rc = remove(k, false); break;
    case TRFS_REQ_RENAME: rc = rename(k); break;
    case TRFS_REQ_READ: rc = read(k); break;
    case TRFS_REQ_WRITE: rc = write(k); break;
    case TRFS_REQ_SEEK: rc = seek(k); break;
    case TRFS_REQ_TRUNCATE: rc = truncate(k); break;
    case TRFS_REQ_READ_DIRECTORY: rc = read_directory(k); break;
    case TRFS_REQ_PATH_OF_HANDLE: rc = path_of_handle(k); break;
    case TRFS_REQ_STATUS: rc = status(k); break;
    case TRFS_REQ_SET_ATTRIBUTES: rc = set_attributes(k); break;
    case TRFS_REQ_VOLUME_STATUS: rc = volume_status(k); break;
    case TRFS_REQ_ALL_VOLUMES: rc = all_volumes(k); break;
    default: rc = TRFS_ENOTSUP; break;  // 5, 22, 23 and every unknown code
  }
  if (rc != TRFS_OK) {
    reply->result = -1;
    reply->error = static_cast<uint32_t>(rc);
    reply->dataLength = 0;
    return;
  }
  reply->result = k.result;
  reply->error = 0;
  reply->dataLength = k.result < 0 ? 0 : k.replyLength;
}

void trfs_serve(TrfsWorker* worker, const TrfsReceived* received, uint8_t* data, uint32_t maxData,
                TrfsReply* reply) {
  TrfsRequest request;
  int rc = trfs_request_accept(received, maxData, &request);
  if (rc != TRFS_OK) {
    reply->result = -1;
    reply->error = static_cast<uint32_t>(rc);
    reply->dataLength = 0;
    return;
  }
  trfs_client_lock(worker);
  trfs_dispatch(worker, &request, data, maxData, reply);
  trfs_client_unlock(worker);
}
