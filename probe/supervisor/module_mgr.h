#pragma once
// The module manager: one module_record for every file of the system image, read from the
// image's system.ini and found by the image scan; the modules that start at boot, in order,
// each after the modules it depends on; and the queries of the request servers.
#include <stdint.h>

#include "probe/lib/inifile.h"
#include "probe/supervisor/system_image.h"

enum module_kind : uint32_t {
  kModuleKindUnknown = 0,
  kModuleKindKrn = 1,
  kModuleKindApp = 2,
  kModuleKindIni = 3,
  kModuleKindBin = 4,  // bin and zip
  kModuleKindTar = 5,
  kModuleKindPbscript = 6,
};

enum module_function : uint32_t {
  kModuleFunctionNone = 0,
  kModuleFunctionCore = 1,
  kModuleFunctionTargetServer = 2,
  kModuleFunctionDaemon = 3,
  kModuleFunctionProgram = 4,
};

enum module_state : uint32_t {
  kModuleNotStarted = 0,
  kModuleLoadingDepends = 1,
  kModuleReady = 2,
  kModuleStarting = 3,
  kModuleRunning = 4,
  kModuleFailed = 5,
};

// Record flags.
constexpr uint16_t kModuleStartAtBoot = 0x1, kModuleFoundByScan = 0x2, kModuleFileMissing = 0x4,
                   kModuleHasXswitches = 0x8;

struct module_record {
  ini_section* section;
  system_image_instance* instance;
  char* name;
  uint32_t kind;
  uint32_t state;
  uint32_t size;
  int32_t pages;
  uint16_t flags;
  uint16_t order;
  uint32_t version;
  int32_t timestamp;
  union {
    uint32_t function;  // kind app
    char* topath;       // kind tar
  };
};

// What a start hands back to a caller that asks for it.
struct module_start_out {
  module_record* record;
  uint32_t task;
  int32_t pages;
};

// Texts of system.ini.
uint32_t module_version_word(const char* text);
int32_t module_timestamp(const char* text);
uint32_t module_kind_of(const char* type);
uint32_t module_function_of(const char* text);

int32_t module_mgr_boot(uint32_t method, const char* host_path);
int32_t module_mgr_first_boot(void);
// Reads the instance's system.ini into its records and lists: 0, or 1 when it cannot be opened.
int32_t module_mgr_read_ini(system_image_instance* instance);
// Adds a record for each file of the image that has none: 0, or non-zero when the walk failed.
int32_t module_mgr_scan_image(system_image_instance* instance);
system_image_instance* module_mgr_current(void);
system_image_instance* module_mgr_instance(int32_t method);
module_record* module_mgr_find(system_image_instance* instance, const char* text);
int32_t module_mgr_start(module_record* record, module_start_out* out);
int32_t module_mgr_run_program(system_image_instance* instance, const char* name,
                               uint32_t* task_out);
module_record* module_mgr_loading(void);
void module_mgr_notify(module_record* record);
uint32_t module_mgr_free_pages(void);
void module_mgr_lock(void);
void module_mgr_unlock(void);
// The identity message to the xswitch manager; a null name is the end of the boot.
int32_t module_mgr_announce(const char* name, uint32_t version, uint32_t target_server);

// The console shell's extension: the Program modules of the current instance, one a line; and
// a command word that names a Program, which runs it with the line's words as its arguments
// (registered under the section's "asname", else the command word).  The run answers 0 when
// it took the command (the start's result in *status), -1 when the word names no Program.
void module_mgr_shell_list(void);
int32_t module_mgr_shell_run(int argc, char** argv, int32_t* status);

// The manager's state word and its status text (the last line the boot printed, empty until
// one was).
enum : uint32_t {
  kManagerNotBooted = 0,
  kManagerBooting = 1,
  kManagerBooted = 2,
  kManagerUpdating = 3,
};
uint32_t module_mgr_state(void);
void module_mgr_set_state(uint32_t state);
const char* module_mgr_status_text(void);

// The INI file's destructor of a section's record.
void module_mgr_section_freed(ini_section* section, void* record);
void module_record_free(module_record* record);
// Forgets both instances and their records (host tests and the fuzzer start each case from
// nothing); the lock stays.
void module_mgr_reset(void);
