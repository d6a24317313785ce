// The kernel's link-time registration lists: NULL-terminated arrays of pointers that the
// linker collects from sections ".list.<key>.<order>" (image/firmware.ld sorts them by name).
// The keys fix the order of the lists behind the build checksum word; within a list an
// entry's order key fixes its place, so that components linked in any order land where the
// list's readers expect them.  Each list is bracketed by a begin marker (order "0") and its
// NULL terminator (order "9").
#pragma once

#include <stdint.h>

#define KERNEL_LIST_SECTION(key, order) ".list." key "." order

// The list keys, in the order the lists stand in the image.  The board support's linker
// regions (".list.bsp_mr.*", the board memory-table records) sort between the PHY rows and
// the KLFS2 registry, where they belong; every key here sorts after the checksum's.
#define KERNEL_LIST_CHECKSUM "a0_checksum"
#define KERNEL_LIST_LOADER "a1_loader"
#define KERNEL_LIST_ETHERNET "a2_ethernet"
#define KERNEL_LIST_PHY "a3_phy"
#define KERNEL_LIST_MEMORY_TABLE "b0_memory_table"
#define KERNEL_LIST_KLFS2 "c5_klfs2"
#define KERNEL_LIST_EARLY_HOOKS "c6_early_hooks"
#define KERNEL_LIST_DEVICE_HOOKS "c7_device_hooks"
#define KERNEL_LIST_BOOT_MODULES "c8_boot_modules"
#define KERNEL_LIST_FILE_SYSTEMS "c9_file_systems"

// One entry of a list: a pointer to record, at order key "1<order>" (order: digits).
#define KERNEL_LIST_ENTRY(key, order, type, record)                                           \
  __attribute__((section(KERNEL_LIST_SECTION(key, "1" #order)), used)) type* const            \
      record##_list_entry = &record

// The kernel's build checksum, the first word of the lists.
extern const uint32_t KernelBuildChecksum;

// The other lists' first entries (each NULL-terminated), for the components that read them.
extern void* const* KernelLoaderList;
extern void* const* KernelEthernetList;
extern void* const* KernelPhyList;
extern void* const* KernelMemoryTableList;
extern void* const* Klfs2BackEndList;
extern void* const* KernelFileSystemList;
