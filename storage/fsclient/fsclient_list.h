#pragma once
// Where the clients put themselves on their image's file-system list: the kernel's
// registration list (KernelFileSystemList, read by its start-up) or the AddressSpace start-up's
// ".list.startup_fs".  The order key places an entry whatever the link order; "trfs" takes 1
// (the root and the first current file system), "hostiomount" 2.
#include "oslib/posix/file_system_switch.h"

#if FIRMWARE_KERNEL
#include "kernel_services/startup/registration_lists.h"
#define FSCLIENT_LIST_ENTRY(order, entry) \
  KERNEL_LIST_ENTRY(KERNEL_LIST_FILE_SYSTEMS, order, FileSystemEntry, entry)
#else
#define FSCLIENT_LIST_ENTRY(order, entry)                                                  \
  __attribute__((section(".list.startup_fs.1." #order), used)) FileSystemEntry* const     \
      entry##_startup_entry = &entry
#endif
