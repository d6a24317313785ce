// The target-server manager's registry, target list, string pool, page books, enumerations and
// requests.  Plain code over its port (targetserv_port); every request runs on the manager's
// one task.
#include <string.h>

#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/targetserv_manager.h"

namespace {

// The file the manager's dtraps name.
constexpr char kDtrapFile[] = "targetserv_manager_rpc_impl.c";
// Given as the line of the equal-version dtrap, so that report keeps its number when this code
// moves; the other dtraps pass __LINE__.
constexpr int kEqualVersionLine = 425;
// Also the answer for a page index out of range, the end of a listing and a registration without a
// name.
constexpr uint32_t kNoServer = 1;
constexpr uint32_t kInvalidParameter = 14;
constexpr uint32_t kLastRequest = 16;
constexpr uint32_t kReleaseTagMask = 0xF0000000u;

// The one state behind the requests. A non-null port marks it as set up. Target entries and watch
// callbacks keep pointers into registry, so its records must stay where they are. Names of targets
// and records live in pool until targetserv_release, whichever server brought them.
struct manager {
  const targetserv_port* port;
  target_server registry[TARGETSERV_RECORDS];
  // Starts at 1, so that 0 can mean no server.
  uint32_t next_id;
  dynamic_array targets;  // chain heads, sorted by name
  dynamic_array pool;
  // Moves on with changes to servers, targets, versions and records; a listing compares it with
  // the value saved at its start.
  uint32_t generation;
  Object start_pages[TARGETSERV_START_PAGES];
  // Books of pages taken back, ready to be lent again. A book in this list holds at least one
  // page; lend_page frees a book when it takes the last one.
  page_book* spare;
  target_entry* free_entries;
  // One listing position for the whole manager, not one per client: a new list start rewinds it
  // for everybody.
  uint32_t cursor, cursor_generation;
  uint32_t record_server, record_index, record_generation;
};
manager m;

// Holds the port's lock to the end of the scope, so early returns release it too. A port may leave
// both hooks null.
struct locked {
  locked() {
    if (m.port->lock) m.port->lock();
  }
  ~locked() {
    if (m.port->unlock) m.port->unlock();
  }
};

// With the switch on, 0x61020300 and 0x01020300 compare as equal, because bits 28-31 are dropped.
uint32_t compared(uint32_t version) {
  return m.port->ignore_release_tag && m.port->ignore_release_tag() ? version & ~kReleaseTagMask
                                                                    : version;
}

void advance() { m.generation++; }

// Null stands both for a missing text and for lack of memory; a caller that must tell them apart
// checks the text first.
char* copy_text(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* out = static_cast<char*>(global_alloc(n));
  if (out) memcpy(out, text, n);
  return out;
}

// The key is a bare name while the item is an entry. Searching and inserting both use this order,
// which keeps the binary order of the list consistent.
int compare_name(const void* key, const void* item) {
  return strcmp(static_cast<const char*>(key), static_cast<const target_entry*>(item)->name);
}

// The name has to be tested as well, because targetserv_remove leaves the old id in a freed
// record.
target_server* server_of(uint32_t id) {
  if (id == 0) return nullptr;
  for (target_server& s : m.registry)
    if (s.name && s.id == id) return &s;
  return nullptr;
}

// ---- reply parts ----

void put(void* part, uint32_t value) {
  // The part is null when it did not fit; reply.fits() reports that later. The copy makes no
  // demand on alignment, which matters after one-byte parts.
  if (part) memcpy(part, &value, 4);
}

// A text part of at most `size` bytes: the text (cut to size - 1) and its NUL; reserved at its
// full size so the fit is that of the client's buffer, then shortened to what it carries.
void text_part(server_reply& reply, const char* text, uint32_t size) {
  if (reply.data(size)) reply.text(reply.count - 1, text);
}

void bypass_part(server_reply& reply, const uint8_t* bypass, uint32_t size) {
  uint8_t* part = reply.data(size);
  if (part && bypass) memcpy(part, bypass, size < BYPASS_INST_LEN ? size : BYPASS_INST_LEN);
}

// ---- the target list ----

void equal_version(const target_entry* e) {
  // 0x61020300 prints as 1.2.3; the top four bits and the lowest byte are left out.
  uint32_t v = e->server->version;
  dtrap_printf(kDtrapFile, kEqualVersionLine, "Target %s supported by two servers with version %d.%d.%d",
               e->name, int((v >> 24) & 0xF), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF));
}

// Keeps one chain per name with the highest version at its head. With versions 5 and 3 present, 4
// goes between them and 6 becomes the head. A version equal to the head's is reported and not
// linked, so the earlier entry stays. The server's version is read now and later changes do not
// sort again, so a server has to send its version before its targets.
void list_insert(target_entry* e) {
  int at = dynamic_array_insertion_point(&m.targets, e->name, compare_name);
  auto* head = at >= 0 && uint32_t(at) < m.targets.count
                   ? static_cast<target_entry*>(m.targets.items[at])
                   : nullptr;
  // The insertion point gives only a place; the entry there may carry another name, in which case
  // a new chain starts.
  if (!head || strcmp(head->name, e->name) != 0) {
    e->next = nullptr;
    dynamic_array_insert(&m.targets, e, at < 0 ? -1 : at);
    return;
  }
  uint32_t version = compared(e->server->version);
  uint32_t head_version = compared(head->server->version);
  if (version > head_version) {
    e->next = head;
    m.targets.items[at] = e;
    return;
  }
  if (version == head_version) {
    equal_version(e);
    return;
  }
  // The head is known to be higher here, so the search can begin behind it and always has an entry
  // to link after.
  target_entry* before = head;
  while (before->next && compared(before->next->server->version) > version) before = before->next;
  if (before->next && compared(before->next->server->version) == version) equal_version(e);
  e->next = before->next;
  before->next = e;
}

// Takes every entry of the server out of the chain of `name` (a server can stand in one chain
// more than once), and the name out of the list once its chain is empty.
void list_unlink(const char* name, const target_server* server) {
  int at = dynamic_array_find_index(&m.targets, name, compare_name);
  if (at < 0) return;
  // Treats the array slot like any next link, so the head is taken out the same way as later
  // entries.
  auto** link = reinterpret_cast<target_entry**>(&m.targets.items[at]);
  while (*link) {
    if ((*link)->server == server) *link = (*link)->next;
    else link = &(*link)->next;
  }
  // An emptied slot must go, since compare_name reads the name of whatever item it is given.
  if (!m.targets.items[at]) dynamic_array_remove(&m.targets, at);
}

target_entry* take_entry(target_server* server) {
  target_entry* e = m.free_entries;
  if (e) m.free_entries = e->next;
  else e = static_cast<target_entry*>(global_alloc(sizeof(target_entry)));
  if (!e) return nullptr;
  // A reused entry still carries its free-list link, which must not pass for a chain link.
  memset(e, 0, sizeof *e);
  e->server = server;
  return e;
}

// Entries go back to the free list and not to the heap; targetserv_release frees them. The
// clearing must come before the link is set.
void free_entry(target_entry* e) {
  memset(e, 0, sizeof *e);
  e->next = m.free_entries;
  m.free_entries = e;
}

// ---- pages ----

void take_back_pages(target_server* s) {
  // Unmaps the pages but keeps them in their books, and moves the books to the spare list for the
  // next lend_page.
  while (page_book* b = s->books) {
    s->books = b->next;
    for (uint32_t i = 0; i < b->page_count; i++) m.port->unmap_page(b->pages[i]);
    if (b->page_count == 0) {
      // An empty book (a lend that failed after the book was made) would stand in front of
      // every later lend as a spare without a page.
      global_free(b);
      continue;
    }
    b->next = m.spare;
    m.spare = b;
  }
  s->pages_lent = 0;
}

// Makes sure of a place in the server's front book before it takes a page, so a page in hand can
// always be recorded. The 33rd page of a server opens a second book. When no page is found the new
// book stays with the server, and its next lend uses it.
uint32_t lend_page(target_server* s, server_reply& reply) {
  if (!s->books || s->books->page_count >= TARGETSERV_BOOK_PAGES) {
    auto* b = static_cast<page_book*>(global_alloc(sizeof(page_book)));
    if (!b) return TARGETSERV_NO_MEMORY;
    memset(b, 0, sizeof *b);
    b->next = s->books;
    s->books = b;
  }
  Object page = 0;
  // Spare pages go first and need no check of the reserve, as they are already allocated.
  if (page_book* spare = m.spare) {
    if (spare->page_count == 0) {
      dtrap_printf(kDtrapFile, __LINE__, "Assertion failed: pbk->page_count > 0");
      m.spare = spare->next;
      global_free(spare);
      return kNoServer;
    }
    page = spare->pages[--spare->page_count];
    if (spare->page_count == 0) {
      m.spare = spare->next;
      global_free(spare);
    }
  } else {
    uint32_t free_pages = 0;
    // The port's own Error is passed on here, while the refusals below answer status 1.
    if (int32_t e = m.port->free_page_count(&free_pages)) return uint32_t(e);
    // With 32 free pages the loan is refused, with 33 it goes ahead.
    if (free_pages <= TARGETSERV_PAGE_RESERVE) return kNoServer;
    if (m.port->allocate_page(&page) != 0 || !page) return kNoServer;
  }
  s->books->pages[s->books->page_count++] = page;
  s->pages_lent++;
  reply.object(page, false);
  return 0;
}

// ---- requests ----

uint32_t register_server(const pb_request& r, server_reply& reply) {
  Object watch = r.object_count ? r.objects[0] : 0;
  Object object = r.handle_count ? r.handles[0] : 0;
  const char* name = server_text(r, 0);
  target_server* s = nullptr;
  for (target_server& candidate : m.registry)
    if (!candidate.name) {
      s = &candidate;
      break;
    }
  // A registration without a name would be a record that counts as free: refused, and the
  // objects that came with it are not kept.
  uint32_t status = !s ? TARGETSERV_NO_MEMORY : !name ? kNoServer : 0;
  char* copy = status == 0 ? copy_text(name) : nullptr;
  if (status == 0 && !copy) status = TARGETSERV_NO_MEMORY;
  if (status == 0) {
    locked l;
    void* callback = nullptr;
    // The watch gets the record's address before the record is filled; the clearing below keeps
    // that address valid and starts from empty lists.
    if (watch) status = uint32_t(m.port->add_watch(watch, s, &callback));
    if (status == 0) {
      memset(s, 0, sizeof *s);
      s->name = copy;
      s->object = object;
      s->watch = callback;
      s->id = m.next_id++;
      dynamic_array_init(&s->targets);
      uint32_t version = 0;
      s->module = m.port->loading_module ? m.port->loading_module(&version) : nullptr;
      // A server started by the module manager takes the module's version, and set_version then
      // leaves it alone.
      s->version = s->module ? version : 0;
      advance();
      reply.word(s->id);
      return 0;
    }
  }
  // Reached by failures alone, with the lock already released; copy is null unless the watch was
  // what failed.
  global_free(copy);
  if (watch) m.port->close_object(watch);
  if (object) m.port->close_object(object);
  return status;
}

uint32_t add_target(const pb_request& r) {
  target_server* s = server_of(server_word(r, 0));
  if (!s) return kNoServer;
  const char* name = server_text(r, 0);
  // A length of 40 copies 32 bytes, reports a dtrap and still adds the target, provided that at
  // least 32 bytes arrived.
  uint32_t bypass_length = server_word(r, 3);
  uint32_t copied = bypass_length < BYPASS_INST_LEN ? bypass_length : BYPASS_INST_LEN;
  // Without a name there is nothing to sort by; bypass bytes are never read past what came.
  if (!name || copied > server_data_length(r, 3)) return kInvalidParameter;
  target_entry* e = take_entry(s);
  if (!e) return TARGETSERV_NO_MEMORY;
  locked l;
  // The entry joins the server's own list first, because targetserv_remove finds a server's
  // entries through that list.
  if (dynamic_array_insert(&s->targets, e, -1) < 0) {
    free_entry(e);
    return TARGETSERV_NO_MEMORY;
  }
  e->name = string_pool_add(&m.pool, name, -1);
  e->second_name = string_pool_add(&m.pool, server_text(r, 1), -1);
  e->third_name = string_pool_add(&m.pool, server_text(r, 2), -1);
  // Only the first name is required, as it is the sort key. Without it the entry just appended is
  // taken off again, by the same -1 that stands for the end.
  if (!e->name) {
    dynamic_array_remove(&s->targets, -1);
    free_entry(e);
    return TARGETSERV_NO_MEMORY;
  }
  e->word1 = server_word(r, 1);
  e->word2 = server_word(r, 2);
  if (bypass_length > BYPASS_INST_LEN)
    dtrap_printf(kDtrapFile, __LINE__, "Assertion failed: bypass_inst_len <= BYPASS_INST_LEN");
  if (copied) memcpy(e->bypass, r.data[3], copied);
  e->word3 = server_word(r, 4);
  e->word4 = server_word(r, 5);
  // Comes last, so the entry is complete before a look-up can reach it.
  list_insert(e);
  advance();
  return 0;
}

uint32_t set_version(const pb_request& r) {
  target_server* s = server_of(server_word(r, 0));
  if (!s) return kNoServer;
  // Version 1.2.3 becomes 0x61020300. The major number keeps four bits, so 17 would be stored as
  // 1.
  if (!s->module)
    s->version = 0x60000000u | (server_word(r, 1) & 0xF) << 24 | (server_word(r, 2) & 0xFF) << 16 |
                 (server_word(r, 3) & 0xFF) << 8;
  s->word_a = server_word(r, 5);
  s->word_b = server_word(r, 4);
  // The old text goes first; a request without a release text leaves the field null.
  global_free(s->release);
  s->release = copy_text(server_text(r, 0));
  advance();
  return 0;
}

// A look-up answers the id before word 2, a listing after it.
void entry_parts(server_reply& reply, const target_entry* e, uint32_t bypass_size, bool id_first) {
  uint32_t id = e ? e->server->id : 0, word2 = e ? e->word2 : 0;
  put(reply.data(4), id_first ? id : word2);
  put(reply.data(4), id_first ? word2 : id);
  bypass_part(reply, e ? e->bypass : nullptr, bypass_size);
  put(reply.data(4), e ? e->word3 : 0);
  put(reply.data(4), e ? e->word4 : 0);
  put(reply.data(4), e ? e->word1 : 0);
}

uint32_t look_up(const pb_request& r, server_reply& reply) {
  const char* name = server_text(r, 0);
  // The array holds chain heads, so this yields the highest version of the name.
  auto* e = name ? static_cast<target_entry*>(dynamic_array_find(&m.targets, name, compare_name))
                 : nullptr;
  // The fit is checked before anything is looked at.
  reply.object(e ? e->server->object : 0, false);
  entry_parts(reply, e, server_word(r, 0), true);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (!e) {
    // Drops the zero parts again, so an unknown name answers a bare status.
    reply.count = 0;
    return kNoServer;
  }
  return 0;
}

uint32_t list_next(const pb_request& r, server_reply& reply) {
  const target_entry* e = nullptr;
  // A change since the list start ends the listing with status 1, the same answer as at its end;
  // the client starts again.
  if (m.generation == m.cursor_generation && m.cursor < m.targets.count)
    e = static_cast<const target_entry*>(m.targets.items[m.cursor]);
  text_part(reply, e ? e->name : nullptr, server_word(r, 0));
  text_part(reply, e ? e->second_name : nullptr, server_word(r, 1));
  text_part(reply, e ? e->third_name : nullptr, server_word(r, 2));
  entry_parts(reply, e, server_word(r, 3), false);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (!e) return kNoServer;
  // Moves on after success alone, so a client whose buffers were too small can ask for the same
  // entry again.
  m.cursor++;
  return 0;
}

uint32_t add_record(const pb_request& r) {
  target_server* s = server_of(server_word(r, 0));
  if (!s) return kNoServer;
  locked l;
  if (s->record_count == s->record_capacity) {
    // Capacities run 10, 25, 47 and so on. The constant is what gets the first array started from
    // zero.
    uint32_t capacity = s->record_capacity * 3 / 2 + 10;
    auto* grown = static_cast<targetserv_record*>(global_alloc(capacity * sizeof(targetserv_record)));
    if (!grown) return TARGETSERV_NO_MEMORY;
    if (s->record_count) memcpy(grown, s->records, s->record_count * sizeof(targetserv_record));
    // The old array is freed after the copy, so a failed allocation above leaves the records as
    // they were.
    global_free(s->records);
    s->records = grown;
    s->record_capacity = capacity;
  }
  targetserv_record& rec = s->records[s->record_count++];
  rec.word_a = server_word(r, 2);
  rec.byte_a = uint8_t(server_word(r, 1));
  rec.byte_b = uint8_t(server_word(r, 3));
  rec.name = string_pool_add(&m.pool, server_text(r, 0), -1);
  rec.word_b = server_word(r, 4);
  rec.word_c = server_word(r, 5);
  advance();
  return 0;
}

uint32_t records_start(server_reply& reply) {
  uint32_t total = 0;
  for (const target_server& s : m.registry)
    if (s.name) total += s.record_count;
  // Rewinds the record listing and ties it to the present generation, as the list start does for
  // targets.
  m.record_server = 0;
  m.record_index = 0;
  m.record_generation = m.generation;
  reply.word(total);
  return 0;
}

uint32_t records_next(const pb_request& r, server_reply& reply) {
  const target_server* s = nullptr;
  const targetserv_record* rec = nullptr;
  if (m.generation == m.record_generation) {
    // Steps over free records and servers whose records are used up. The position stays in the
    // manager, so the next request resumes in the same server.
    while (m.record_server < TARGETSERV_RECORDS) {
      const target_server& c = m.registry[m.record_server];
      if (c.name && m.record_index < c.record_count) {
        s = &c;
        rec = &c.records[m.record_index];
        break;
      }
      m.record_server++;
      m.record_index = 0;
    }
  }
  text_part(reply, rec ? rec->name : nullptr, server_word(r, 0));
  if (auto* a = reply.data(1)) *a = rec ? rec->byte_a : 0;
  put(reply.data(4), rec ? rec->word_a : 0);
  if (auto* b = reply.data(1)) *b = rec ? rec->byte_b : 0;
  put(reply.data(4), rec ? rec->word_b : 0);
  put(reply.data(4), rec ? rec->word_c : 0);
  put(reply.data(4), s ? s->id : 0);
  put(reply.data(4), s ? compared(s->version) : 0);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  if (!rec) return kNoServer;
  m.record_index++;
  return 0;
}

uint32_t server_information(const pb_request& r, server_reply& reply) {
  target_server* s = server_of(server_word(r, 0));
  if (!s) return kNoServer;
  reply.object(s->object, false);
  text_part(reply, s->name, server_word(r, 1));
  reply.word(compared(s->version));
  return reply.fits() ? 0 : SERVER_ILLEGAL_LENGTH;
}

}  // namespace

// Needs the port still set, since removing servers closes objects and unmaps pages through it.
// Servers go first: their removal still reads names from the pool and fills the free list and the
// spare books, which are emptied after it.
void targetserv_release(void) {
  for (target_server& s : m.registry) targetserv_remove(&s);
  for (uint32_t i = 0; i < m.targets.count; i++) m.targets.items[i] = nullptr;
  dynamic_array_free(&m.targets);
  for (uint32_t i = 0; i < m.pool.count; i++) global_free(m.pool.items[i]);
  dynamic_array_free(&m.pool);
  while (target_entry* e = m.free_entries) {
    m.free_entries = e->next;
    global_free(e);
  }
  while (page_book* b = m.spare) {
    m.spare = b->next;
    global_free(b);
  }
  memset(&m, 0, sizeof m);
}

int32_t targetserv_init(const targetserv_port* port) {
  // A port left from an earlier set-up, even one that failed at its start pages, means there is
  // state to release.
  if (m.port) targetserv_release();
  memset(&m, 0, sizeof m);
  m.port = port;
  m.next_id = 1;
  for (Object& page : m.start_pages)
    if (int32_t e = port->allocate_page(&page)) return e;
  dynamic_array_init(&m.targets);
  dynamic_array_init(&m.pool);
  return 0;
}

// Does nothing for a free record, so a late or second call for the same server is harmless.
void targetserv_remove(target_server* s) {
  if (!s || !s->name) return;
  // Unlinking must come before the freeing below, because free_entry clears the name searched for
  // here and reuses the chain link.
  for (uint32_t i = 0; i < s->targets.count; i++)
    list_unlink(static_cast<target_entry*>(s->targets.items[i])->name, s);
  for (uint32_t i = 0; i < s->targets.count; i++)
    free_entry(static_cast<target_entry*>(s->targets.items[i]));
  dynamic_array_free(&s->targets);
  global_free(s->records);
  s->records = nullptr;
  s->record_count = s->record_capacity = 0;
  global_free(s->name);
  // From here on the record counts as free, and register_server may hand it out again.
  s->name = nullptr;
  if (s->object) m.port->close_object(s->object);
  s->object = 0;
  global_free(s->release);
  s->release = nullptr;
  s->watch = nullptr;
  take_back_pages(s);
  advance();
}

// Reads the request code and runs the matching step. Handlers that fill a reply check its fit
// before they move a cursor.
uint32_t targetserv_request(const pb_request& r, server_reply& reply) {
  switch (uint32_t(r.code)) {
    case 0:
      return register_server(r, reply);
    case 1: {
      uint32_t index = server_word(r, 1);
      if (index >= TARGETSERV_START_PAGES) return kNoServer;
      reply.object(m.start_pages[index], false);
      return 0;
    }
    case 2:
      return add_target(r);
    case 3:
      return set_version(r);
    case 4:
      return look_up(r, reply);
    case 5:
      m.cursor = 0;
      // Saved so that list_next can tell a changed list from the one counted here.
      m.cursor_generation = m.generation;
      reply.word(m.targets.count);
      reply.word(m.generation);
      return 0;
    case 6:
      return list_next(r, reply);
    case 7:
      return kNoServer;
    case 8:
      return add_record(r);
    case 9:
      return records_start(reply);
    case 10:
      return records_next(r, reply);
    case 11: {
      Object object = r.handle_count ? r.handles[0] : 0;
      if (!object) return kNoServer;
      m.port->set_event_connection(object);
      return 0;
    }
    case 12:
      reply.word(m.generation);
      return 0;
    case 13: {
      target_server* s = server_of(server_word(r, 0));
      return s ? lend_page(s, reply) : kNoServer;
    }
    case 14: {
      target_server* s = server_of(server_word(r, 0));
      if (!s) return kNoServer;
      // Taken here because take_back_pages does not lock itself; targetserv_remove calls it too.
      locked l;
      take_back_pages(s);
      return 0;
    }
    case 15:
      return server_information(r, reply);
    case kLastRequest: {
      target_server* s = server_of(server_word(r, 0));
      if (!s) return kNoServer;
      // Passes the module noted at registration, which is null for a server that registered while
      // none was being started.
      if (m.port->module_started) m.port->module_started(s->module);
      return 0;
    }
    default:
      return SERVER_NOT_IMPLEMENTED;
  }
}

target_server* targetserv_find(uint32_t id) { return server_of(id); }

uint32_t targetserv_generation(void) { return m.generation; }

// The entry belongs to the manager and is good until the next change to the targets.
const target_entry* targetserv_chain(const char* name) {
  return static_cast<const target_entry*>(dynamic_array_find(&m.targets, name, compare_name));
}

// Counts by walking the spare list; books may be null when just the pages matter.
uint32_t targetserv_spare_pages(uint32_t* books) {
  uint32_t pages = 0, n = 0;
  for (const page_book* b = m.spare; b; b = b->next) {
    n++;
    pages += b->page_count;
  }
  if (books) *books = n;
  return pages;
}
