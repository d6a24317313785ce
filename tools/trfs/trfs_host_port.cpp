// The TRFS port over host threads, the file device and the rig.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "tools/trfs/trfs_host.h"

// The native objects are placed inside the opaque fields by cast. A host whose types are larger
// would overwrite what follows those fields, so the build stops instead.
static_assert(sizeof(pthread_mutex_t) <= sizeof(TaskMutex::opaque));
static_assert(sizeof(sem_t) <= sizeof(TrfsSemaphore::opaque));

namespace {
// Guards logText, which threads append to while a test may be taking it.
std::mutex logLock;
std::string logText;
bool echo = false;
uint32_t fixedTime = 0;
}  // namespace

// Default attributes make a mutex that is not recursive: a thread must not lock one it already
// holds. The pthread result is passed on, 0 for success.
int trfs_mutex_init(TaskMutex* m) {
  return pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(m->opaque), nullptr);
}
int trfs_mutex_lock(TaskMutex* m) {
  return pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(m->opaque));
}
int trfs_mutex_unlock(TaskMutex* m) {
  return pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m->opaque));
}
// The count starts at 0, so a wait blocks until a release; a release that comes first is kept and
// lets the next wait through.
void trfs_semaphore_init(TrfsSemaphore* s) { sem_init(reinterpret_cast<sem_t*>(s->opaque), 0, 0); }
void trfs_semaphore_wait(TrfsSemaphore* s) {
  // sem_wait also returns when a signal interrupts it. Trying again ensures that the caller goes
  // on only after it has really taken a count.
  while (sem_wait(reinterpret_cast<sem_t*>(s->opaque)) != 0) {
  }
}
void trfs_semaphore_release(TrfsSemaphore* s) { sem_post(reinterpret_cast<sem_t*>(s->opaque)); }

uint32_t trfs_port_time_seconds(void) {
  return fixedTime ? fixedTime : static_cast<uint32_t>(time(nullptr));
}

void trfs_port_log(const char* text, size_t length) {
  std::lock_guard<std::mutex> g(logLock);
  logText.append(text, length);
  if (echo)
    fwrite(text, 1, length, stderr);
}

void trfs_port_assert_fail(const char* expression, const char* file, int line) {
  fprintf(stderr, "assertion \"%s\" failed: file \"%s\", line %d\n", expression, file, line);
  abort();
}

std::string trfs_host_take_log() {
  std::lock_guard<std::mutex> g(logLock);
  std::string s;
  // Swapping under the lock hands over the text and empties the log in one step, so no line is
  // lost or returned twice.
  s.swap(logText);
  return s;
}
void trfs_host_echo_log(bool on) { echo = on; }
void trfs_host_set_time(uint32_t seconds) { fixedTime = seconds; }

// ---- file device ----
namespace {

TrfsFileDevice* fdev(TrfsDevice* d) { return static_cast<TrfsFileDevice*>(d->handle); }

int file_open(TrfsDevice* d) {
  TrfsFileDevice* f = fdev(d);
  if (f->fd < 0)
    return TRFS_ENXIO;
  d->blockSize = TRFS_FILE_DEVICE_BLOCK;
  d->blockCount = f->blocks;
  // Widened before multiplying: 8388608 blocks make 4 GiB, which would wrap to 0 in 32 bits.
  d->size = static_cast<uint64_t>(f->blocks) * TRFS_FILE_DEVICE_BLOCK;
  d->maxTransfer = 16 * TRFS_FILE_DEVICE_BLOCK;
  return 0;
}

int file_read(TrfsDevice* d, uint32_t block, void* buffer, uint32_t bytes) {
  TrfsFileDevice* f = fdev(d);
  if (f->cut || bytes % TRFS_FILE_DEVICE_BLOCK || block + bytes / TRFS_FILE_DEVICE_BLOCK > f->blocks)
    return TRFS_EIO;
  // Runs once per call, not per block, and only after the range check has passed.
  if (f->beforeRead)
    f->beforeRead(f->hookArg);
  for (uint32_t i = 0; i < bytes / TRFS_FILE_DEVICE_BLOCK; i++) {
    f->reads++;
    // The count runs over the device's whole life, across calls and reopens. The trigger clears
    // itself, so a retry succeeds; blocks before the failing one are already in the buffer.
    if (f->failReadAt && f->reads == f->failReadAt) {
      f->failReadAt = 0;
      return TRFS_EIO;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer) + i * TRFS_FILE_DEVICE_BLOCK;
    off_t at = static_cast<off_t>(block + i) * TRFS_FILE_DEVICE_BLOCK;
    ssize_t got = pread(f->fd, out, TRFS_FILE_DEVICE_BLOCK, at);
    if (got < 0)
      return TRFS_EIO;
    // A read that ends early, as at the end of the file, is filled up with zeros so that no stale
    // buffer bytes reach the caller.
    if (got < static_cast<ssize_t>(TRFS_FILE_DEVICE_BLOCK))
      memset(out + got, 0, TRFS_FILE_DEVICE_BLOCK - got);
  }
  return 0;
}

// Writes block by block, so a failure leaves the earlier blocks of the request in the file. With
// writes at 10 and cutAfter at 12, a 2048-byte write stores two blocks; the third makes the count
// 13, cuts the device and is lost with the fourth.
int file_write(TrfsDevice* d, uint32_t block, const void* buffer, uint32_t bytes) {
  TrfsFileDevice* f = fdev(d);
  if (bytes % TRFS_FILE_DEVICE_BLOCK || block + bytes / TRFS_FILE_DEVICE_BLOCK > f->blocks)
    return TRFS_EIO;
  for (uint32_t i = 0; i < bytes / TRFS_FILE_DEVICE_BLOCK; i++) {
    // Writes refused after the cut are not counted.
    if (f->cut)
      return TRFS_EIO;
    f->writes++;
    if (f->cutAfter && f->writes > f->cutAfter) {
      f->cut = true;
      return TRFS_EIO;
    }
    if (f->failWriteAt && f->writes == f->failWriteAt) {
      f->failWriteAt = 0;
      return TRFS_EIO;
    }
    if (block + i == f->failWriteBlock) {
      f->failWriteBlock = 0xFFFFFFFFu;
      return TRFS_EIO;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer) + i * TRFS_FILE_DEVICE_BLOCK;
    off_t at = static_cast<off_t>(block + i) * TRFS_FILE_DEVICE_BLOCK;
    if (pwrite(f->fd, in, TRFS_FILE_DEVICE_BLOCK, at) != TRFS_FILE_DEVICE_BLOCK)
      return TRFS_EIO;
  }
  return 0;
}

int file_flush(TrfsDevice* d) {
  TrfsFileDevice* f = fdev(d);
  f->flushes++;
  if (f->cut)
    return TRFS_EIO;
  // Without syncOnFlush a flush is only counted: later reads through the file see the written data
  // anyway.
  return f->syncOnFlush && fdatasync(f->fd) != 0 ? TRFS_EIO : 0;
}

// A discarded block is overwritten with a pattern no file system writes: a block discarded
// while some root still reached it shows up as damage in the checks of the cut runs.
int file_discard(TrfsDevice* d, uint32_t block, uint32_t bytes) {
  TrfsFileDevice* f = fdev(d);
  if (f->cut || bytes % TRFS_FILE_DEVICE_BLOCK || block + bytes / TRFS_FILE_DEVICE_BLOCK > f->blocks)
    return TRFS_EIO;
  uint8_t poison[TRFS_FILE_DEVICE_BLOCK];
  memset(poison, TRFS_FILE_DEVICE_DISCARDED, sizeof poison);
  for (uint32_t i = 0; i < bytes / TRFS_FILE_DEVICE_BLOCK; i++) {
    // Discards have their own count and do not bring cutAfter or failWriteAt closer.
    f->discards++;
    off_t at = static_cast<off_t>(block + i) * TRFS_FILE_DEVICE_BLOCK;
    if (pwrite(f->fd, poison, TRFS_FILE_DEVICE_BLOCK, at) != TRFS_FILE_DEVICE_BLOCK)
      return TRFS_EIO;
  }
  return 0;
}

// One table for each pairing of flush and discard; a null entry marks an operation the device does
// not offer.
const TrfsDeviceOps opsWithFlush = {file_open, file_read, file_write, file_flush, file_discard};
const TrfsDeviceOps opsWithoutFlush = {file_open, file_read, file_write, nullptr, file_discard};
const TrfsDeviceOps opsWithFlushOnly = {file_open, file_read, file_write, file_flush, nullptr};
const TrfsDeviceOps opsPlain = {file_open, file_read, file_write, nullptr, nullptr};

}  // namespace

bool trfs_file_device_open(TrfsFileDevice* d, const char* path, uint32_t blocks) {
  // A nonzero size empties an existing file, which then reads as zeros. Zero opens the file as it
  // is and takes the size from it, dropping a partial last block: 1300 bytes give 2 blocks.
  int flags = O_RDWR | (blocks ? O_CREAT | O_TRUNC : 0);
  d->fd = open(path, flags, 0644);
  if (d->fd < 0)
    return false;
  if (blocks) {
    if (ftruncate(d->fd, static_cast<off_t>(blocks) * TRFS_FILE_DEVICE_BLOCK) != 0)
      return false;
    d->blocks = blocks;
  } else {
    struct stat st;
    if (fstat(d->fd, &st) != 0)
      return false;
    d->blocks = static_cast<uint32_t>(st.st_size / TRFS_FILE_DEVICE_BLOCK);
  }
  d->cut = false;
  return true;
}

void trfs_file_device_close(TrfsFileDevice* d) {
  if (d->fd >= 0)
    close(d->fd);
  d->fd = -1;
}

void trfs_file_device_reopen(TrfsFileDevice* d) {
  d->cut = false;
  // The write count is kept, so an old limit would cut the device again at the next write.
  d->cutAfter = 0;
  d->failReadAt = d->failWriteAt = 0;
  d->failWriteBlock = 0xFFFFFFFFu;
}

// The flags are read at this call, so they must be set before the table is handed to a rig; a
// remount asks again.
const TrfsDeviceOps* trfs_file_device_ops(const TrfsFileDevice* d) {
  if (d->withDiscard)
    return d->withFlush ? &opsWithFlush : &opsWithoutFlush;
  return d->withFlush ? &opsWithFlushOnly : &opsPlain;
}

// ---- rig ----
bool TrfsRig::init(const char* diskName, const char* label, const TrfsDeviceOps* ops, void* handle,
                   uint32_t workerCount, uint32_t cacheBuffers) {
  memset(&server, 0, sizeof server);
  if (trfs_parameters_init(&server.params, 2048, 2))
    return false;
  // Matches the client number 0 passed to trfs_client_init below.
  server.writerClient = 0;
  disk = trfs_disk_register(&server, diskName, label, ops, handle);
  if (!disk)
    return false;
  // There is at least one worker, since mount() uses the first. The client receives the raw array,
  // so the vector must not be resized afterwards.
  workers.assign(workerCount ? workerCount : 1, TrfsWorker{});
  trfs_client_init(&client, &server, 0, workers.data(), static_cast<uint32_t>(workers.size()));
  // Each buffer is reckoned as 2048 bytes plus 128 of overhead. For 64 buffers that is 139264
  // bytes, plus 4160 and the cache record. The cache is given only the start and end of this
  // memory, so the buffer count is approximate, and the region must stay in place as long as the
  // cache is used.
  region.assign(TRFS_CACHE_RECORD + 64 + static_cast<size_t>(cacheBuffers) * (2048 + 128) + 4096, 0);
  uint8_t* start = region.data();
  return trfs_cache_build(&client.cache, &client, start, start + region.size()) == TRFS_OK;
}

int TrfsRig::mount() {
  trfs_client_lock(worker());
  int rc = trfs_mount(worker(), disk);
  trfs_client_unlock(worker());
  return rc;
}
