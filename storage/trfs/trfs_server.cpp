// Parameters, the disk table, device opening, the access rule and log lines.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "storage/trfs/trfs_core.h"

void trfs_log(const char* format, ...) {
  char line[256];
  memcpy(line, "TRFS: ", 6);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + 6, sizeof line - 6, format, args);
  va_end(args);
  if (n < 0)
    return;
  size_t length = 6 + (static_cast<size_t>(n) < sizeof line - 6 ? n : sizeof line - 7);
  trfs_port_log(line, length);
}

int trfs_parameters_init(TrfsParameters* p, uint32_t blockSize, uint32_t flags) {
  memset(p, 0, sizeof *p);
  if (blockSize < 0x100 || (blockSize & (blockSize - 1)) != 0 || blockSize % 64 != 0)
    return TRFS_EINVAL;
  p->pathSyntax = (flags & 2) ? 1 : (flags & 4) ? 2 : 0;
  p->blockSize = blockSize;
  while ((1u << p->blockShift) < blockSize)
    p->blockShift++;
  p->mapEntries = blockSize / 8;
  p->mapShift = p->blockShift - 3;
  p->direct = (blockSize - TRFS_IH_DIRECT) / 4;
  p->perIndirect = blockSize / 4;
  p->doubleCount = p->perIndirect * p->perIndirect;
  uint64_t triple = static_cast<uint64_t>(p->doubleCount) * p->perIndirect;
  uint64_t room = 0x7FFFFFFFull - p->direct - p->perIndirect - p->doubleCount;
  p->tripleCount = static_cast<uint32_t>(triple < room ? triple : room);
  p->headerSize = TRFS_IH_INLINE;
  p->inlineCapacity = blockSize - TRFS_IH_INLINE;
  p->shrinkStep = 4ull * blockSize;
  uint32_t asked = blockSize > 0x200 ? blockSize : 0x200;
  p->cacheAlign = asked < blockSize ? asked : blockSize;
  if (p->cacheAlign < 0x40)
    p->cacheAlign = 0x40;
  return TRFS_OK;
}

TrfsDisk* trfs_disk_register(TrfsServer* server, const char* name, const char* label,
                             const TrfsDeviceOps* ops, void* handle) {
  if (server->diskCount >= TRFS_MAX_DISKS)
    return nullptr;
  TrfsDisk* d = &server->disks[server->diskCount];
  memset(d, 0, sizeof *d);
  strncpy(d->name, name, sizeof d->name - 1);
  strncpy(d->device.label, label, sizeof d->device.label - 1);
  d->device.ops = *ops;
  d->device.handle = handle;
  trfs_mutex_init(&d->device.mutex);
  d->index = server->diskCount++;
  d->server = server;
  return d;
}

TrfsDisk* trfs_disk_find(TrfsServer* server, const char* name) {
  for (uint32_t i = 0; i < server->diskCount; i++)
    if (strncmp(server->disks[i].name, name, sizeof server->disks[i].name) == 0)
      return &server->disks[i];
  trfs_log("no such disk: %s\n", name);
  return nullptr;
}

int trfs_device_open(TrfsDisk* disk) {
  if (disk->deviceOpened)
    return TRFS_OK;
  TrfsDevice* dev = &disk->device;
  uint32_t bs = disk->server->params.blockSize;
  if (dev->ops.open == nullptr || dev->ops.open(dev) != 0) {
    trfs_log("failed to mount dev: %s.\n", disk->name);
    return TRFS_ENXIO;
  }
  if (dev->blockSize > bs) {
    trfs_log("blockSize too large for dev: %s.\n", disk->name);
    return TRFS_ENXIO;
  }
  if (dev->size == 0 || dev->blockSize == 0 || dev->maxTransfer == 0 || dev->size % bs != 0 ||
      bs % dev->blockSize != 0) {
    trfs_log("bad cfg for dev: %s.\n", disk->name);
    return TRFS_ENXIO;
  }
  disk->deviceOpened = true;
  return TRFS_OK;
}

int trfs_access(const TrfsServer* server, uint32_t client, uint32_t disk, uint32_t volume) {
  if (disk < server->diskCount && server->disks[disk].maintenance)
    return TRFS_ACCESS_WRITE;
  int right = TRFS_ACCESS_NONE;
  if (disk == 0 && volume <= 1)
    right = client == server->writerClient ? TRFS_ACCESS_WRITE : TRFS_ACCESS_READ;
  if (right == TRFS_ACCESS_WRITE &&
      (server->flags & (TRFS_FLAG_READ_ONLY_SERVER | TRFS_FLAG_READ_ONLY_ALT)))
    right = TRFS_ACCESS_READ;
  return right;
}
