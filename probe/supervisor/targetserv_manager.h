#pragma once
// The target-server manager: the supervisor's directory of the target servers (program modules
// of function TargetServer).  A server registers, declares the targets it supports with its
// version and its extra records, and borrows 16 KB pages; other modules look targets up by
// name (the highest version first), list them and reach the serving module's object.  It runs
// on the supervisor's task "TargetServMgr" and publishes "targetserv_manager_connection".
//
// Requests (w value words, d data, o moved object, h object by handle; status 1 for an
// unknown server id):
//    0 register      d0 name; o0 watch connection; h0 server object  -> id
//    1 start page    w1 index 0-3                                    -> page (h)
//    2 add target    w0 id, w1 word 1, w2 word 2, w3 bypass length, w4 word 3, w5 word 4;
//                    d0-d2 the three names, d3 the bypass bytes
//    3 version       w0 id, w1 major, w2 minor, w3 patch, w4 word B, w5 word A; d0 release
//    4 look up       w0 bypass size; d0 name -> object (h), id, word 2, bypass, word 3, 4, 1
//    5 list start                             -> names, generation
//    6 list next     w0-w2 name sizes, w3 bypass size -> three names, word 2, id, bypass,
//                                                        word 3, word 4, word 1
//    7               status 1
//    8 add record    w0 id, w1 byte A, w2 word A, w3 byte B, w4 word B, w5 word C; d0 name
//    9 records start                          -> total records
//   10 records next  w0 name size -> name, byte A, word A, byte B, word B, word C, id, version
//   11 event connection h0
//   12 generation                             -> generation
//   13 lend a page   w0 id                    -> page (h)
//   14 take pages back w0 id
//   15 server information w0 id, w1 name size -> object (h), name, version
//   16 started       w0 id
#include <stdint.h>

#include "kernel/objects/types.h"
#include "probe/lib/dynamic_array.h"
#include "probe/supervisor/super_server_frame.h"

constexpr uint32_t TARGETSERV_RECORDS = 50;
constexpr uint32_t BYPASS_INST_LEN = 32;
constexpr uint32_t TARGETSERV_BOOK_PAGES = 32;
constexpr uint32_t TARGETSERV_START_PAGES = 4;
// A fresh page is lent only while the supervisor keeps more free pages than this.
constexpr uint32_t TARGETSERV_PAGE_RESERVE = 32;
constexpr uint32_t TARGETSERV_NO_MEMORY = 210;

struct target_server;

struct target_entry {
  target_server* server;
  const char* name;  // interned in the manager's string pool
  const char* second_name;
  const char* third_name;
  uint32_t word1, word2;
  uint8_t bypass[BYPASS_INST_LEN];
  uint32_t word3, word4;
  target_entry* next;  // the next of the same name (lower version); the free list's link
};

struct targetserv_record {
  uint32_t word_a;
  uint8_t byte_a, byte_b;
  const char* name;
  uint32_t word_b, word_c;
};

struct page_book {
  uint8_t page_count;
  Object pages[TARGETSERV_BOOK_PAGES];
  page_book* next;
};

struct target_server {
  char* name;  // null: the record is free
  Object object;
  void* watch;  // the watch connection's callback, or null
  uint32_t id;
  uint32_t version;
  uint32_t word_a, word_b;
  char* release;
  dynamic_array targets;  // its own entries, in the order added
  targetserv_record* records;
  uint32_t record_count, record_capacity;
  page_book* books;  // newest first
  uint32_t pages_lent;
  void* module;  // the module being started when it registered, or null
};

// What the manager needs of the supervisor; the firmware's over the OS library and the module
// manager, the host tests' their own.
struct targetserv_port {
  void (*close_object)(Object object);
  // Adds the watch callback on the connection for the record; its Closed and Message handlers
  // end in targetserv_remove.  Answers an Error.
  int32_t (*add_watch)(Object connection, target_server* server, void** callback);
  int32_t (*allocate_page)(Object* region);
  int32_t (*free_page_count)(uint32_t* count);
  int32_t (*unmap_page)(Object region);
  // The module the module manager is starting now (null when none) and its version word.
  void* (*loading_module)(uint32_t* version);
  void (*module_started)(void* module);
  void (*set_event_connection)(Object object);
  void (*lock)(void);
  void (*unlock)(void);
  // The switch "tservmgr.ignore_release_tag": versions compared without bits 28-31.
  bool (*ignore_release_tag)(void);
};

// Sets the manager up empty with its four start pages; answers the first failing Error.
int32_t targetserv_init(const targetserv_port* port);
// The reply to one request (the server's handler).
uint32_t targetserv_request(const pb_request& request, server_reply& reply);
// Frees everything the manager holds and leaves it unset (the supervisor's manager lives until
// the supervisor ends; tests start afresh).
void targetserv_release(void);
// Ends a registration: its targets leave the list, its pages go to the spare books, its
// object is closed, and the record is free.
void targetserv_remove(target_server* server);

// For the checks of tests: the record of an id (null when none), the manager's generation,
// the chain of a target name (head first), the number of spare books and their pages.
target_server* targetserv_find(uint32_t id);
uint32_t targetserv_generation(void);
const target_entry* targetserv_chain(const char* name);
uint32_t targetserv_spare_pages(uint32_t* books);

// Sets the manager up on the supervisor: the port, the start pages, the published name and
// the "TargetServMgr" task.  A failure halts the caller.
int32_t targetserv_manager_start(void);

// The password of the manager's name: a setting of the image (a weak default).
extern "C" const char TargetservManagerConnectionPassword[];
