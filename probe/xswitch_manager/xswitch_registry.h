#pragma once
// The xswitch registry: every named one-byte switch of the modules, one value byte per switch
// instance in XSwitchRegion, and the values persisted in the switch file.
//
// A switch name has exactly one dot ("sysmon.poll_10Hz"); the full name of one owner's instance
// is the owner's name, a dot and the switch name ("supervisor.sysmon.poll_10Hz"), an instance
// without owner standing under "unowned".  Everything runs on the manager's one serving task,
// so nothing here takes a lock.  Switch records and instances live until power-off.
#include <stddef.h>
#include <stdint.h>

#include "probe/lib/dynamic_array.h"

struct ini_file;

// Statuses of the registry operations.
enum : uint32_t {
  XSWITCH_OK = 0,
  XSWITCH_NOT_FOUND = 1,
  XSWITCH_INI_FAILED = 3,
  XSWITCH_NO_ROOM = 4,  // no memory, or XSwitchRegion full
  XSWITCH_BAD_NAME = 5,
  XSWITCH_MIXED = 6,  // the instances of a switch disagree
};

// Open flags, set flags and reset flags.
constexpr uint32_t XSWITCH_OPEN_IMPORT = 1u << 0;
constexpr uint32_t XSWITCH_OPEN_TAG = 1u << 1;
constexpr uint32_t XSWITCH_NOT_NOW = 1u << 0;    // set/reset: leave the values in force alone
constexpr uint32_t XSWITCH_NO_FILE = 1u << 1;    // set: do not persist; reset: keep the file's
constexpr uint32_t XSWITCH_IMPORT_PLACEHOLDER = 2;  // import status of a new placeholder

// Switch-record flags.
constexpr uint32_t XSWITCH_TAGGED = 1u << 1;
constexpr uint32_t XSWITCH_WIDE_IN_FORCE = 1u << 31;

// The longest full name, without its NUL.
constexpr size_t XSWITCH_NAME_MAX = 127;

// One client of the manager.
struct xswitch_owner {
  uint32_t client;     // client number + 1
  char* name;          // accounted memory, or null while the owner has none
  uint32_t identity1;  // the identity words the supervisor sent with the name; kept, not read
  uint32_t identity2;
  dynamic_array instances;  // xswitch_instance pointers it opened or imported
  uint32_t piece;           // the Object of its mapping of XSwitchRegion, 0 for none
};

struct xswitch_switch;

struct xswitch_instance {
  xswitch_switch* owner_switch;
  uint8_t requested;  // the default its owner registered
  uint8_t current;    // the value in force, mirrored in XSwitchRegion
  uint32_t index;     // its byte in XSwitchRegion
  int32_t owner_ndx;  // its owner's place in users, -1 while it has none
  dynamic_array users;  // xswitch_owner pointers: its owner and every importer
};

struct xswitch_switch {
  dynamic_array instances;  // in creation order
  uint8_t wide;             // the switch-wide value, in force while XSWITCH_WIDE_IN_FORCE
  uint32_t flags;
  char name[];
};

// Makes the empty registry over the value area `base` of `size` bytes (the manager's writable
// mapping of XSwitchRegion).  Byte 0 is never handed out.
void xswitch_registry_init(uint8_t* base, uint32_t size);
// Frees every record, for hosts that start over (the manager's records live until power-off).
void xswitch_registry_free(void);
const dynamic_array* xswitch_registry_switches(void);
uint32_t xswitch_region_size(void);

// True for a plain owner word: 1 to 127 letters, digits, '_' or '-'.
bool xswitch_owner_name_ok(const char* name);

uint32_t xswitch_open(const char* name, xswitch_owner* owner, uint8_t requested, uint32_t flags,
                      uint32_t* value_index, uint32_t* import_status);
uint32_t xswitch_get(const char* name, uint8_t* value, uint32_t* at_default);
uint32_t xswitch_set(const char* name, uint8_t value, uint32_t flags);
uint32_t xswitch_reset(const char* name, uint32_t flags);
uint32_t xswitch_reset_all(uint32_t flags);
// The next name of the listing after `previous` (null or empty: the first), cut to length - 1
// and terminated: 0, or 1 at the end with an empty text.
uint32_t xswitch_enumerate(const char* previous, char* buffer, size_t length, bool changed_only,
                           bool collapse_single_owners);
void xswitch_release_owner(xswitch_owner* owner);
void xswitch_full_name(const xswitch_instance* instance, char* buffer, size_t length);

// The switch file.  `xswitch_ini_path` names it ("//f/sys/xswitches.ini"); a save writes the
// whole file beside it as path + ".new", syncs it and renames it over the old one, so that a
// stop at any point leaves either the old file or the new one.
extern const char* xswitch_ini_path;
uint32_t xswitch_ini_open(void);
uint32_t xswitch_ini_load(void);
uint32_t xswitch_ini_save(void);
ini_file* xswitch_ini(void);
