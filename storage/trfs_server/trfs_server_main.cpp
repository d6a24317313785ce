// The file-system server: publishes the TRFS connection, attaches disk "f" to "KLFSDev0",
// mounts it and serves TRFS requests with its workers.  The connection is published before the
// device is asked for, so that a client started ahead of KLFS2's boot module connects at once:
// its requests wait on the connection until the workers run.  A disk that does not mount (or
// whose device never comes) is still served: every request then answers errno 19, so that no
// client waits for ever.
#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/paged_stack.h"
#include "oslib/services/resource_client.h"
#include "oslib/services/service_calls.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "storage/trfs_server/trfs_handlers.h"
#include "storage/trfs_server/trfs_klfs_glue.h"

// The server's start-up settings: heap from objects 16 and 17, the initial task at 127.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x940000, kFileSystemServerHeapRegions.First, kFileSystemServerHeapRegions.Count,
    2, 5};

// The library's memory pool (its header's task mutex is not the one the core's port names).
struct MemoryPool;
extern MemoryPool* LibraryMemoryPool;

namespace {

constexpr Object kClientRegion = 14;
constexpr uint32_t kBlockSize = 0x800;
constexpr uint32_t kConfigurationFlags = 2;
constexpr uint32_t kWorkerPriority = 120;
constexpr uint32_t kWorkerCount = 4;
constexpr uint32_t kClientRecordBytes = 0x440;
// Measured: the deepest request of the conformance run uses well under half of this.
constexpr uint32_t kWorkerStackBytes = 16 * 1024;

// One worker's record in the client region: the core's part, its objects, its lists and its
// buffers, the data buffer last.
struct ServerWorker {
  TrfsWorker core;
  Object task;
  Object activity;
  Object connection;
  uint32_t index;
  MessageBuffer list[6];
  alignas(8) uint8_t header[TRFS_HEADER_SIZE];
  uint8_t reply[TRFS_REPLY_SIZE];
  char names[2][TRFS_NAME_BUFFER];
  alignas(64) uint8_t data[TRFS_MAX_DATA];
};

TrfsServer server;
TrfsKlfsDevice klfs;

void Say(const char* format, const char* text) {
  char line[160];
  int n = snprintf(line, sizeof line, "TRFS: ");
  snprintf(line + n, sizeof line - n, format, text);
  WriteConsoleString(line);
}

// Answers one request after another on the worker's own Activity until its connection closes.
uint32_t WorkerLoop() {
  uint32_t word = 0;
  if (GetTaskArgument(CurrentTask(), &word) != Success) ExitCurrentTask(1);
  ServerWorker* w = reinterpret_cast<ServerWorker*>(uintptr_t(word));
  for (;;) {
    MessageBuffer* l = w->list;
    l[0] = {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(w->header)), TRFS_HEADER_SIZE, 0};
    l[1] = {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(w->names[0])), TRFS_NAME_BUFFER, 0};
    l[2] = {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(w->names[1])), TRFS_NAME_BUFFER, 0};
    l[3] = {kBufferData | kBufferMayTruncate | kBufferLastInput, uint32_t(uintptr_t(w->data)),
            TRFS_MAX_DATA, 0};
    l[4] = {kBufferData, uint32_t(uintptr_t(w->reply)), TRFS_REPLY_SIZE, 0};
    l[5] = {kBufferData | kBufferLast, uint32_t(uintptr_t(w->data)), 0, 0};
    memset(w->reply, 0, sizeof w->reply);
    w->names[0][0] = w->names[1][0] = 0;
    Error error = AsynchronousReceive(w->activity, w->connection, uint32_t(uintptr_t(l)));
    if (error != Success) return error;
    uint32_t user = 0, status = 0;
    error = WaitForOwnActivity(&user, &status);
    if (error == ObjectClosed) return 0;
    Error outcome = GetActivityStatus(w->activity);
    if (outcome == ObjectClosed) return 0;
    if (outcome != WaitingForAReply) continue;  // the caller went away, or sent nonsense
    TrfsReceived in = {};
    in.header = w->header;
    in.headerBytes = l[0].Transferred;
    in.names[0] = w->names[0];
    in.names[1] = w->names[1];
    in.nameBytes[0] = l[1].Transferred;
    in.nameBytes[1] = l[2].Transferred;
    in.dataBytes = l[3].Transferred;
    TrfsReply reply = {};
    trfs_serve(&w->core, &in, w->data, TRFS_MAX_DATA, &reply);
    trfs_reply_store(&reply, w->reply);
    l[4] = {kBufferData, uint32_t(uintptr_t(w->reply)), TRFS_REPLY_SIZE, 0};
    l[5] = {kBufferData | kBufferLast, uint32_t(uintptr_t(w->data)), reply.dataLength, 0};
    if (ResumeActivity(w->activity) != Success) continue;
    error = WaitForOwnActivity(&user, &status);
    if (error == ObjectClosed || GetActivityStatus(w->activity) == ObjectClosed) return 0;
  }
}

extern "C" uint32_t WorkerEntry() { ExitCurrentTask(int32_t(WorkerLoop())); }

// The connection pair, published once; a second instance finds it and uses it.
Object Publish() {
  Object own = 0;
  Error error = ProcureResource(&own, "TRFSServerConnection", nullptr);
  if (error == Success) return own;
  if (error != ResourceNotAvailable) CheckSuccess(error);
  Object client_end = 0, server_end = 0;
  CheckSuccess(CreateOwnConnection(&client_end, &server_end));
  CheckSuccess(RegisterResourceLinkNonNull(client_end, "TRFSClientConnection", nullptr));
  CheckSuccess(RegisterResourceLinkNonNull(server_end, "TRFSServerConnection", nullptr));
  CheckSuccess(ProcureResource(&own, "TRFSServerConnection", nullptr));
  return own;
}

// The block device, which KLFS2's boot module publishes: this space may start before that
// module has run, so a name not published yet is asked for again every 10 ms of the board's
// time, until a minute of it has passed since the first look (a deadline, not a count of looks:
// each look costs a call of its own besides the pause).  A device that never comes is said, and
// the disk is then served unmounted.
Error ProcureBlockDevice(Object* device) {
  constexpr int64_t kPatience = int64_t(60) << 32;  // seconds.fraction, as Time counts
  const Time pause = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  auto ticks = [](const Time& t) { return (int64_t(t.Seconds) << 32) + int64_t(t.Fraction); };
  Time start = {0, 0}, now = {0, 0};
  GetCurrentTime(&start);
  Error error = ProcureResource(device, "KLFSDev0", nullptr);
  while (error == ResourceNotAvailable) {
    if (GetCurrentTime(&now) != Success || ticks(now) - ticks(start) >= kPatience) break;
    Sleep(&pause);
    error = ProcureResource(device, "KLFSDev0", nullptr);
  }
  return error;
}

}  // namespace

int main(int, char**, char**) {
  uint32_t first = 0, last = 0;
  CheckSuccess(GetMemoryRegionAddresses(kClientRegion, &first, &last));
  Object connection = Publish();
  Object device = 0;
  if (ProcureBlockDevice(&device) != Success) {
    Say("could not get %s.\n", "KLFSDev0");
    device = 0;
  }
  klfs.object = device;
  klfs.fsBlockBytes = kBlockSize;

  CheckSuccess(trfs_parameters_init(&server.params, kBlockSize, kConfigurationFlags) ? Failure
                                                                                     : Success);
  server.flags = kConfigurationFlags;
  server.writerClient = 0;
  TrfsDisk* disk = trfs_disk_register(&server, "f", "FlashDisk1", trfs_klfs_device_ops(), &klfs);

  // The client's records: the client, the workers, then the cache in all that is left.
  uint8_t* start = reinterpret_cast<uint8_t*>(uintptr_t(first));
  uint8_t* end = reinterpret_cast<uint8_t*>(uintptr_t(last) + 1);
  uint32_t clientBytes = (sizeof(TrfsClient) + 63) & ~63u;
  if (clientBytes < kClientRecordBytes) clientBytes = kClientRecordBytes;
  TRFS_ASSERT(uint32_t(end - start) > clientBytes);
  memset(start, 0, size_t(end - start));
  TrfsClient* client = reinterpret_cast<TrfsClient*>(start);
  ServerWorker* workers = reinterpret_cast<ServerWorker*>(start + clientBytes);
  uint8_t* cache = reinterpret_cast<uint8_t*>(workers + kWorkerCount);
  TrfsWorker cores[kWorkerCount];
  trfs_client_init(client, &server, 0, cores, kWorkerCount);
  // The core's worker records live in the region with the rest of each worker.
  for (uint32_t i = 0; i < kWorkerCount; i++) {
    workers[i].core = cores[i];
    workers[i].core.next = i + 1 < kWorkerCount ? &workers[i + 1].core : nullptr;
  }
  client->workers = &workers[0].core;
  if (cache >= end || trfs_cache_build(&client->cache, client, cache, end) != TRFS_OK) {
    WriteConsoleString("TRFS: not enough memory to initialize client.\n");
    CheckSuccess(Failure);
  }
  for (uint32_t i = 0; i < kWorkerCount; i++) {
    ServerWorker* w = &workers[i];
    char name[24];
    snprintf(name, sizeof name, "Worker_%d_%d", 0, int(i));
    w->index = i;
    w->connection = connection;
    // With a pool the stack is paged with a guard page below it, so that an overflow faults
    // instead of running into the next worker's stack; without one it comes from the heap.
    uint32_t entry = uint32_t(uintptr_t(&WorkerEntry));
    CheckSuccess(LibraryMemoryPool
                     ? CreateTaskWithGuardPage(entry, uint32_t(uintptr_t(w)), kWorkerStackBytes,
                                               kWorkerPriority, &w->task)
                     : CreateTaskWithHeapStack(kWorkerPriority, entry, kWorkerStackBytes, name,
                                               &w->task));
    if (LibraryMemoryPool) SetTaskName(w->task, uint32_t(uintptr_t(name)), uint32_t(strlen(name)));
    CheckSuccess(CreateActivity(w->task, i + 2, 0, uint32_t(uintptr_t(w)), &w->activity));
    CheckSuccess(SetTaskArgument(w->task, uint32_t(uintptr_t(w))));
  }

  // The mount runs on the first worker's record, under the client's lock.
  if (device) {
    trfs_client_lock(&workers[0].core);
    trfs_mount(&workers[0].core, disk);
    trfs_client_unlock(&workers[0].core);
  }

  for (uint32_t i = 0; i < kWorkerCount; i++) CheckSuccess(RunTask(workers[i].task));
  ExitCurrentTask(0);
}
