// The supervisor server's requests over the request servers' skeleton (super_server_frame.h).
#include "probe/supervisor/super_server.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"
#include "oslib/services/service_calls.h"
#include "probe/lib/mem_stream.h"
#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_eep_partition.h"
#include "probe/lib/pb_error.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/firmware_update.h"
#include "probe/supervisor/kernel_service_client.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/supervisor.h"
#include "probe/supervisor/supervisor_servers.h"
#include "probe/supervisor/sysmon.h"

namespace {

constexpr uint32_t kPriority = 190, kStackBytes = 0x4000;
// Reply statuses, kept apart from the result codes below: a download request can answer status 0
// and still carry a failure in its result word.
constexpr uint32_t kStatusError = 1, kArgumentError = 133;
constexpr uint32_t kResourceNotAvailable = 138;
// Result codes of the download and update requests.
constexpr uint32_t kResultGeneral = 1, kResultNoMemory = 4, kResultInvalid = 14,
                   kResultOs = 76;
constexpr uint32_t kMegabyteShift = 20;
constexpr uint32_t kStatsWords = 6;
constexpr char kSourceFile[] = "sys_super_server";

// The download buffer.
struct download_state {
  // Owned here and closed by release_download; the client is given it by handle, not moved.
  Object connection;
  // release_download leaves this as it is, so a client that asked for more than the area holds
  // still learns the area's size.
  uint32_t area_size;
  // The bytes the client asked for, which may be fewer than area_size; write_block is bounded by
  // this and the update package has this length.
  uint32_t accepted;
  Object region;
  // Set only after the mapping succeeded: 0 means nothing is mapped, and start_update refuses on
  // it.
  uint32_t base;
};
// This state takes no lock: the code here touches it only in the request handlers, which run from
// the server's callback service.
download_state download;
mem_stream* package;
// Null until an update has started and again after end_update; update_output answers 1 while it is
// null.
update_record* update;
uint32_t reboot_cookie;

// ---- EEPROM partitions ------------------------------------------------------------------------

// Probe code inside a request records nothing: a client's mistake is no failure of ours.
struct quiet {
  // The lock lasts as long as the object, so every early return of a handler releases it too.
  quiet() { err_stack_lock(); }
  ~quiet() { err_stack_unlock(); }
};

// Device 0's table is the boot-info block's copy; any other device's is read afresh.
eep_partition_table* table_of(uint32_t device, eep_partition_table* scratch) {
  if (device == 0) {
    pb_boot_info* block = boot_info_block();
    return block ? &block->table : nullptr;
  }
  // The table returned may be the scratch itself, so the caller's scratch must outlive its use of
  // the pointer.
  return eep_read_partition_table(int(device), scratch) == ERR_NONE ? scratch : nullptr;
}

// The partition at the index (the partition operations check the range without wrap-around).
// Raw writes never go to the boot and network records: their changes are bracketed by the
// owner word, and the configuration server makes them.
bool partition_for(const pb_request& r, bool writing, eep_part_info* part) {
  eep_partition_table scratch;
  uint32_t device = server_word(r, 0);
  const eep_partition_table* table = table_of(device, &scratch);
  // Only the low 8 bits of the index word count: 0x102 selects partition 2.
  if (!table || eep_get_part_info(table, int(server_word(r, 1) & 0xFF), part) != ERR_NONE) return false;
  part->dev = device;
  // A read passes whatever the type; only a write is refused for the two record types.
  return !(writing && (part->type == EPAR_BOOT_CONFIG || part->type == EPAR_NET_CONFIG));
}

uint32_t find_partition(const pb_request& r, server_reply& reply) {
  // The parts are reserved in reply order, each padded to 4 bytes: length at 0, index at 4, flags
  // at 8, offset at 12. The two 1-byte parts still carry a length of 1.
  uint8_t* length = reply.data(4);
  uint8_t* index = reply.data(1);
  uint8_t* flags = reply.data(1);
  uint8_t* offset = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  uint32_t n = 0;
  const uint8_t* wanted = server_data(r, 0, &n);
  if (!wanted || n < 4) return kStatusError;
  // Echoes the requested length first: the parts go out whatever the status, so a failed search
  // answers 1 with this value in place.
  memcpy(length, wanted, 4);
  uint32_t requested = 0;
  memcpy(&requested, wanted, 4);
  quiet q;
  eep_partition_table scratch;
  uint32_t device = server_word(r, 0);
  eep_partition_table* table = table_of(device, &scratch);
  eep_part_info part = {};
  if (!table || eep_find_or_create_partition(int(device), table, server_word(r, 1), &part, requested) !=
                    ERR_NONE)
    return kStatusError;
  // The partition's real length replaces the echoed request, as the two may differ.
  memcpy(length, &part.length, 4);
  *index = part.index;
  *flags = part.flags;
  memcpy(offset, &part.offset, 4);
  return 0;
}

uint32_t read_partition(const pb_request& r, server_reply& reply) {
  // Words 0 to 3 are device, partition index, offset and length; the write and update requests use
  // the same order. A length beyond the reply buffer is refused here, before the EEPROM is read.
  uint8_t* out = reply.data(server_word(r, 3));
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (!out && server_word(r, 3)) return SERVER_MUST_NOT_BE_NULL;
  quiet q;
  eep_part_info part;
  if (!partition_for(r, false, &part)) return kStatusError;
  return eep_part_read(&part, server_word(r, 2), out, server_word(r, 3)) == ERR_NONE ? 0 : kStatusError;
}

uint32_t write_partition(const pb_request& r, server_reply&) {
  uint32_t n = 0;
  const uint8_t* bytes = server_data(r, 0, &n);
  if (!bytes) return SERVER_MUST_NOT_BE_NULL;
  // Never more than the item brought.
  if (server_word(r, 3) > n) return kStatusError;
  quiet q;
  eep_part_info part;
  if (!partition_for(r, true, &part)) return kStatusError;
  return eep_part_write(&part, server_word(r, 2), bytes, server_word(r, 3)) == ERR_NONE ? 0 : kStatusError;
}

uint32_t update_partition(const pb_request& r, server_reply&) {
  uint32_t old_n = 0, new_n = 0;
  const uint8_t* old_bytes = server_data(r, 0, &old_n);
  const uint8_t* new_bytes = server_data(r, 1, &new_n);
  if (!new_bytes) return SERVER_MUST_NOT_BE_NULL;
  // The old bytes are optional, but when they come they must cover the length as well: length 16
  // with 12 old bytes answers 1.
  if (server_word(r, 3) > new_n || (old_bytes && server_word(r, 3) > old_n)) return kStatusError;
  quiet q;
  eep_part_info part;
  if (!partition_for(r, true, &part)) return kStatusError;
  return eep_part_update(&part, server_word(r, 2), old_bytes, new_bytes, server_word(r, 3)) == ERR_NONE
             ? 0
             : kStatusError;
}

// ---- the system monitor ----------------------------------------------------------------------

uint32_t monitor_command(const pb_request& r, server_reply& reply) {
  uint32_t size = server_word(r, 0);
  char* out = reinterpret_cast<char*>(reply.data(size));
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  const char* command = server_text(r, 0);
  // The command must hold its NUL, or server_text gives null; the function itself is also tested,
  // since it can be null.
  if (!command || !sysmon_command) return kStatusError;
  return uint32_t(sysmon_command(command, out, size));
}

uint32_t target_value(const pb_request& r, server_reply& reply) {
  uint32_t size = server_word(r, 0);
  char* out = reinterpret_cast<char*>(reply.data(size));
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  const char* name = server_text(r, 0);
  if (!name || !out || !sysmon_target_value) return kStatusError;
  return uint32_t(sysmon_target_value(name, out, size));
}

// ---- program modules --------------------------------------------------------------------------

uint32_t run_program(const pb_request& r, server_reply& reply) {
  const char* name = server_text(r, 0);
  if (!name) {
    // A failed request still carries an object part, with object 0, so the reply keeps its layout.
    reply.object(0, true);
    return kStatusError;
  }
  // Held over both the lookup of the current instance and the start, so that the two see the same
  // module state.
  module_mgr_lock();
  uint32_t task = 0;
  int32_t e = module_mgr_run_program(module_mgr_current(), name, &task);
  module_mgr_unlock();
  // The loader's handle of the first task goes on to the client.
  reply.object(e == 0 ? task : 0, true);
  return uint32_t(e);
}

// ---- the download buffer and the update ------------------------------------------------------

void release_download() {
  // Each handle is cleared once it is given up, so a second call does nothing. It serves both as
  // the clean-up of a half-made mapping and as the normal end.
  if (download.region) UnmapMemory(LibraryMemoryPool, download.region);
  download.region = 0;
  download.base = 0;
  if (download.connection) CloseObject(download.connection);
  download.connection = 0;
  download.accepted = 0;
}

// Maps the kernel's download area onto a region of our own: 0 or the Error.
int32_t map_download(uint32_t wanted) {
  // A new request replaces the earlier buffer, and that one is gone even if the steps below fail.
  release_download();
  uint32_t size = 0;
  Object connection = 0;
  uint32_t e = kernel_service_download_region(kSuperKernelService, &size, &connection);
  if (e != 0) return int32_t(e);
  // Stored before any further check, so that release_download closes it on each failure below.
  download.connection = connection;
  download.area_size = size;
  if (size < wanted) {
    release_download();
    return MemoryAllocationFailed;
  }
  // The region spans the whole area, not just the wanted bytes, because the kernel's area is
  // mapped over it as a whole.
  Error error = AllocateAlignedFromMemoryPool(LibraryMemoryPool, size, kMegabyteShift,
                                              &download.region);
  uint32_t first = 0, last = 0;
  if (error == Success) error = GetMemoryRegionAddresses(download.region, &first, &last);
  if (error == Success) {
    // The first entry ends the input side, so the region stands on the reply side, where the area
    // is mapped onto it.
    MessageBuffer list[2] = {{kBufferValue | kBufferLastInput, 0, 0, 0},
                             {kBufferRegionMapping | kBufferLast, download.region, 0, 0}};
    error = Error(SynchronousSend(download.connection, list));
  }
  if (error != Success) {
    release_download();
    return error;
  }
  download.base = first;
  download.accepted = wanted;
  return 0;
}

uint32_t download_buffer(const pb_request& r, server_reply& reply) {
  uint8_t* result = reply.data(4);
  uint8_t* area = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  // Remapping would take the package's memory away from an installation in progress.
  if (update_installing()) return kResourceNotAvailable;
  int32_t e = map_download(server_word(r, 0));
  uint32_t code = 0;
  if (e != 0) {
    // A translated failure travels in the result word with status 0. When the translation gives
    // only 76, the Error itself becomes the status instead, and both words stay 0.
    code = uint32_t(err_code_from_error(kSourceFile, 153, e));
    if (code == kResultOs) return uint32_t(e);
  }
  memcpy(result, &code, 4);
  memcpy(area, &download.area_size, 4);
  // After a failure the connection is 0, and the part is still there.
  reply.object(download.connection, false);
  return 0;
}

uint32_t write_block(const pb_request& r, server_reply& reply) {
  uint8_t* result = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (update_installing()) return kResourceNotAvailable;
  uint32_t offset = server_word(r, 0), length = server_word(r, 1), n = 0;
  const uint8_t* bytes = server_data(r, 0, &n);
  uint32_t code = 0;
  // The 64-bit sum cannot wrap: offset 0xFFFFFFFF with length 2 would come to 1 in 32 bits and
  // pass. With 4096 accepted, offset 4000 and length 100 end at 4100 and give 14. Before any
  // download accepted is 0, so only an empty block at offset 0 gets as far as the base test, which
  // gives 1.
  if (uint64_t(offset) + length > download.accepted)
    code = kResultInvalid;
  else if (!download.base)
    code = kResultGeneral;
  else if (length > n || (length && !bytes))
    code = kResultInvalid;  // never more than the item brought
  else
    memcpy(reinterpret_cast<void*>(uintptr_t(download.base + offset)), bytes, length);
  memcpy(result, &code, 4);
  return 0;
}

uint32_t start_update(const pb_request& r, server_reply& reply) {
  uint8_t* result = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (update_installing()) return kResourceNotAvailable;
  uint32_t code = 0;
  if (!download.base) {
    code = kResultGeneral;
  } else {
    if (package) mem_stream_free(package);
    package = mem_stream_create(reinterpret_cast<const void*>(uintptr_t(download.base)),
                                int32_t(download.accepted));
    // A missing stream and an update that would not start are reported alike, as result 4.
    update = package ? update_start(package, server_word(r, 0)) : nullptr;
    if (!update) code = kResultNoMemory;
  }
  memcpy(result, &code, 4);
  // The semaphore part is present only on success; a failed start replies with the result word
  // alone.
  if (code == 0) reply.object(update_semaphore(), false);
  return 0;
}

uint32_t update_output(const pb_request& r, server_reply& reply) {
  uint8_t* result = reply.data(4);
  uint8_t* progress = reply.data(4);
  uint32_t size = server_word(r, 0);
  char* text = reinterpret_cast<char*>(reply.data(size));
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (!update) return kStatusError;
  int32_t word0 = update_result();
  uint32_t word1 = update_progress();
  memcpy(result, &word0, 4);
  memcpy(progress, &word1, 4);
  // Part 2 is the text, after result and progress; it is cut to the bytes read, with no NUL
  // counted on.
  reply.trim(2, update_read_output(text, size));
  return 0;
}

uint32_t end_update(const pb_request&, server_reply& reply) {
  // The result word stays 0: the part is cleared as it is made.
  reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (update_installing()) return kResourceNotAvailable;
  // The order matters: the update was started over the package, and the package was made over the
  // mapped region, so each goes before what it rests on.
  if (update) update_finish();
  update = nullptr;
  if (package) mem_stream_free(package);
  package = nullptr;
  release_download();
  return 0;
}

// ---- reboot ------------------------------------------------------------------------------------

uint32_t get_cookie(const pb_request& r, server_reply& reply) {
  uint8_t* out = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (server_word(r, 0) != 0) return kArgumentError;
  Time now = {0, 0};
  GetClockTime(HighResTimerClock, &now);
  // Each request replaces the cookie, so only the latest one handed out is accepted. Seconds 5 and
  // fraction 3 give 6.
  reboot_cookie = uint32_t(now.Seconds) ^ now.Fraction;
  memcpy(out, &reboot_cookie, 4);
  return 0;
}

uint32_t reboot(const pb_request& r, server_reply&) {
  if (server_word(r, 0) != reboot_cookie) return kStatusError;
  // The handler only signals, so it can return and have its reply written. Stop is already
  // released by the time wake is.
  ReleaseSemaphore(kSuperStop);
  ReleaseSemaphore(kSuperWake);
  return 0;
}

// ---- state, statistics and paths ---------------------------------------------------------------

uint32_t manager_state(const pb_request& r, server_reply& reply) {
  uint32_t size = server_word(r, 0);
  // Reserves part 0 for the status text, which reply.text fills by its number once the state is
  // known.
  reply.data(size);
  uint8_t* state = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (!module_mgr_current()) return kStatusError;
  uint32_t value = module_mgr_state();
  memcpy(state, &value, 4);
  const char* status = module_mgr_status_text();
  reply.text(0, status ? status : "");
  return 0;
}

uint32_t statistics_domains(const pb_request& r, server_reply& reply) {
  uint32_t size = server_word(r, 0);
  reply.data(size);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  // The list takes 13 bytes with its NUL; room for 8 gives "super,k" and its NUL.
  reply.text(0, "super,kernel");
  return 0;
}

uint32_t statistics(const pb_request& r, server_reply& reply) {
  uint8_t* parts[kStatsWords];
  // All six parts are reserved before the domain is looked at, so an unknown domain answers 133
  // with six zero words.
  for (auto& p : parts) p = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  const char* domain = server_text(r, 0);
  uint32_t words[kStatsWords];
  uint32_t status = 0;
  if (domain && strcmp(domain, "super") == 0) {
    uint32_t record[PB_MEMORY_STATS_WORDS];
    pb_memory_stats(record);
    // Words 4, 2, 6, 7, 8 and 9 of the record, counted from 1.
    static constexpr int kPicked[kStatsWords] = {3, 1, 5, 6, 7, 8};
    for (uint32_t i = 0; i < kStatsWords; i++) words[i] = record[kPicked[i]];
  } else if (domain && strcmp(domain, "kernel") == 0) {
    // The kernel service's status is passed on as the reply's status.
    status = kernel_service_statistics(kSuperKernelService, &words[0], &words[1], &words[2],
                                       &words[3], &words[4], &words[5]);
  } else {
    return kArgumentError;
  }
  for (uint32_t i = 0; i < kStatsWords; i++) memcpy(parts[i], &words[i], 4);
  return status;
}

uint32_t module_image_path(const pb_request& r, server_reply& reply) {
  uint32_t size = server_word(r, 1);
  char* text = reinterpret_cast<char*>(reply.data(size));
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  const char* name = server_text(r, 0);
  system_image_instance* instance = module_mgr_instance(int32_t(server_word(r, 0)));
  // A size of 0 is refused because the code below writes text[0] without a further check.
  if (!instance || !name || !size) return kStatusError;
  char relative[256];
  text[0] = 0;
  module_mgr_lock();
  module_record* record = module_mgr_find(instance, name);
  // The request's name serves as the path unless the module has a section whose path fits the
  // 256-byte buffer; a result of 256 or more counts as cut off and is not used.
  const char* path = name;
  if (record && record->section &&
      ini_section_path(record->section, relative, sizeof relative) < int(sizeof relative))
    path = relative;
  int32_t e = image_path(instance, text, size, path);
  module_mgr_unlock();
  // Whatever image_path left in the buffer is withdrawn: the part shrinks to a single NUL.
  if (e != 0) {
    text[0] = 0;
    reply.trim(0, 1);
    return kStatusError;
  }
  reply.trim(0, uint32_t(strlen(text)) + 1);
  return 0;
}

// Indexed by request code, so the positions must match the enum in super_server.h. Codes 5, 7 and
// 9 have no handler and answer 146, as does any code above 20.
constexpr server_handler kHandlers[kSuperLastCode + 1] = {
    find_partition,   read_partition,     write_partition, update_partition,
    monitor_command,  nullptr,            target_value,    nullptr,
    run_program,      nullptr,            download_buffer, write_block,
    start_update,     update_output,      end_update,      get_cookie,
    reboot,           manager_state,      statistics_domains, statistics,
    module_image_path,
};

uint32_t sys_super_request(const pb_request& r, server_reply& reply) {
  uint32_t code = uint32_t(r.code);
  server_handler handler = code <= kSuperLastCode ? kHandlers[code] : nullptr;
  return handler ? handler(r, reply) : SERVER_NOT_IMPLEMENTED;
}

const server_skeleton kServer = {kSysSuperServerName, SysSuperServerConnectionPassword,
                                 "SysSuperServerMgr", kPriority,    kStackBytes,
                                 sys_super_request};

}  // namespace

// The null argument declines the CallbackService, as this server adds no callbacks of its own.
int32_t sys_super_server_start(void) { return int32_t(server_skeleton_start(&kServer, nullptr)); }
