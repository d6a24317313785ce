// The target-server manager's registry, chains, enumerations, records and page books, driven
// request by request through its handler over a port of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "probe/supervisor/targetserv_manager.h"
#include "tests/unit/probe_lib/fake_port.h"

namespace {

// Records what the manager asks of its port and supplies the answers a test has chosen. A test
// calls the fixture's ask, which packs a request, runs targetserv_request and copies the reply,
// then compares that copy with this state and with the manager's own look-ups. Objects are
// numbered from 1000 upwards, so a test can work out a handle beforehand.
struct fake_supervisor {
  Object next_object = 1000;
  std::vector<Object> closed, unmapped;
  uint32_t free_pages = 100;
  int32_t free_result = 0, watch_result = 0;
  int allocations = 0;
  std::vector<std::pair<Object, target_server*>> watches;
  void* loading = nullptr;
  uint32_t loading_version = 0;
  std::vector<void*> started;
  Object event = 0;
  bool ignore = false;
};
fake_supervisor sv;

// The initialisers are positional and must follow the member order of targetserv_port. The lambdas
// capture nothing, so that they convert to plain function pointers; they reach the test's state
// through the global sv.
const targetserv_port kPort = {
    [](Object o) { sv.closed.push_back(o); },
    [](Object c, target_server* s, void** cb) {
      // A chosen failure leaves before the watch is recorded or *cb is written.
      if (sv.watch_result) return sv.watch_result;
      sv.watches.push_back({c, s});
      *cb = &sv;
      return 0;
    },
    [](Object* r) {
      // Counts the allocation but leaves free_pages alone, so the number of free pages stays what
      // the test set.
      sv.allocations++;
      *r = sv.next_object++;
      return 0;
    },
    [](uint32_t* n) {
      *n = sv.free_pages;
      return sv.free_result;
    },
    [](Object r) {
      sv.unmapped.push_back(r);
      return 0;
    },
    [](uint32_t* v) {
      *v = sv.loading_version;
      return sv.loading;
    },
    [](void* m) { sv.started.push_back(m); },
    [](Object o) { sv.event = o; },
    nullptr,
    nullptr,
    [] { return sv.ignore; },
};

// A copy of one reply, with parts and bytes running in parallel. The copy is needed because the
// next ask overwrites the fixture's buffer.
struct answer {
  uint32_t status;
  std::vector<server_part> parts;
  std::vector<std::vector<uint8_t>> bytes;
  // A part that is absent or shorter than four bytes reads as 0, so a check against 0 does not
  // show that the part was there.
  uint32_t word(size_t n) const {
    uint32_t v = 0;
    if (n < bytes.size() && bytes[n].size() >= 4) memcpy(&v, bytes[n].data(), 4);
    return v;
  }
  std::string text(size_t n) const {
    // The marker tells a missing part from an empty text; the bounded length below copes with a
    // text that fills its part without a NUL.
    if (n >= bytes.size()) return "<none>";
    return std::string(reinterpret_cast<const char*>(bytes[n].data()),
                       strnlen(reinterpret_cast<const char*>(bytes[n].data()), bytes[n].size()));
  }
};

// Filled by position, with trailing members left out: {0, {}, {name}, {watch}, {object}} is code 0
// with no words, one text, one moved object and one handle.
struct request {
  uint32_t code;
  std::vector<uint32_t> words;
  std::vector<std::string> data;  // "" with a NUL each; use raw for others
  std::vector<Object> moved, handles;
  std::vector<std::vector<uint8_t>> raw;  // replaces data when given
};

class TargetServTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // The state must be fresh before targetserv_init, which allocates through it. Two tests call
    // SetUp again inside their loops and count on each round starting with empty chains and no
    // recorded traps.
    sv = fake_supervisor();
    ASSERT_EQ(targetserv_init(&kPort), 0);
    start_pages = sv.allocations;
  }
  void TearDown() override { targetserv_release(); }
  answer ask(request q) {
    pb_request r;
    memset(&r, 0, sizeof r);
    r.code = int32_t(q.code);
    r.value_count = uint32_t(q.words.size());
    // The copies into the request's arrays are not bounded here, so a test must keep its lists
    // within the sizes of pb_request.
    for (size_t i = 0; i < q.words.size(); i++) r.values[i] = q.words[i];
    items.clear();
    // Each text is sent with its NUL counted in the length, so "jtag" goes as 5 bytes. Raw items
    // go exactly as given, which allows binary data and lengths that disagree with the words.
    if (q.raw.empty())
      for (auto& d : q.data) items.emplace_back(d.begin(), d.end()), items.back().push_back(0);
    else
      items = q.raw;
    r.data_count = uint32_t(items.size());
    for (size_t i = 0; i < items.size(); i++) {
      // An empty item is sent as a null pointer with length 0.
      r.data[i] = items[i].empty() ? nullptr : items[i].data();
      r.data_length[i] = uint32_t(items[i].size());
    }
    r.object_count = uint32_t(q.moved.size());
    for (size_t i = 0; i < q.moved.size(); i++) r.objects[i] = q.moved[i];
    r.handle_count = uint32_t(q.handles.size());
    for (size_t i = 0; i < q.handles.size(); i++) r.handles[i] = q.handles[i];
    // The pattern makes bytes the manager left unwritten show up as 0xEE instead of passing for
    // zeros.
    memset(buffer, 0xEE, sizeof buffer);
    server_reply reply;
    reply.init(buffer, SERVER_BUFFER_SIZE);
    answer a;
    a.status = targetserv_request(r, reply);
    // A reply that does not fit gives its status alone, with no parts to read.
    if (!reply.fits()) return a;
    for (uint32_t i = 0; i < reply.count; i++) {
      a.parts.push_back(reply.parts[i]);
      // For a data part, first is an address inside buffer; for other kinds it is an object's
      // number, stored as four bytes so that word can read it too.
      if (reply.parts[i].kind == kBufferData) {
        auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(reply.parts[i].first));
        a.bytes.emplace_back(p, p + reply.parts[i].length);
      } else {
        uint32_t o = reply.parts[i].first;
        a.bytes.emplace_back(reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + 4);
      }
    }
    return a;
  }
  // Registers a server with a watch connection and its object; answers its id.
  uint32_t add_server(const std::string& name, uint32_t major = 0, uint32_t minor = 0) {
    Object watch = sv.next_object++, object = sv.next_object++;
    answer a = ask({0, {}, {name}, {watch}, {object}});
    EXPECT_EQ(a.status, 0u) << name;
    uint32_t id = a.word(0);
    // Request 3 is sent only when a version is given; otherwise the server keeps what registration
    // gave it.
    if (major || minor) EXPECT_EQ(ask({3, {id, major, minor, 0, 0, 0}, {"rel"}}).status, 0u);
    return id;
  }
  answer add_target(uint32_t id, const std::string& name, uint32_t word1 = 0) {
    // The fourth word is the bypass length. It is 0 here, so no fourth data item is sent.
    return ask({2, {id, word1, 2, 0, 3, 4}, {name, name + "-2", name + "-3"}});
  }
  answer look_up(const std::string& name, uint32_t bypass = 8) {
    // The word is the size wanted for the bypass in the reply: 40 makes part 3 of the answer 40
    // bytes long.
    return ask({4, {bypass}, {name}});
  }
  // Removes the server directly, with no callback through the port. The id must be registered,
  // since the result of the find is passed on unchecked.
  void close_watch(uint32_t id) { targetserv_remove(targetserv_find(id)); }
  alignas(4) uint8_t buffer[SERVER_BUFFER_SIZE];
  // Owns the bytes the request points to, so it must stay unchanged until targetserv_request
  // returns.
  std::vector<std::vector<uint8_t>> items;
  int start_pages = 0;
};

TEST_F(TargetServTest, FiftyRecordsAndIdsNeverReused) {
  // The allocations made by targetserv_init itself.
  EXPECT_EQ(start_pages, 4);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 50; i++) ids.push_back(add_server("s" + std::to_string(i)));
  for (int i = 0; i < 50; i++) EXPECT_EQ(ids[i], uint32_t(i + 1));
  // Marks where the refused registration's closes begin, so earlier ones are not compared. A set
  // is used because the order of the two closes does not matter.
  size_t closed = sv.closed.size();
  Object watch = sv.next_object++, object = sv.next_object++;
  answer full = ask({0, {}, {"s50"}, {watch}, {object}});
  EXPECT_EQ(full.status, TARGETSERV_NO_MEMORY);
  EXPECT_EQ(std::set<Object>(sv.closed.begin() + long(closed), sv.closed.end()),
            (std::set<Object>{watch, object})) << "a refused registration keeps nothing";
  // Kept to compare addresses after the removal, to show that the same record is used again.
  target_server* seventh = targetserv_find(7);
  close_watch(7);
  EXPECT_EQ(targetserv_find(7), nullptr);
  uint32_t again = add_server("again");
  EXPECT_EQ(again, 51u);
  EXPECT_EQ(targetserv_find(again), seventh) << "the freed record, with a new id";
}

TEST_F(TargetServTest, RegistrationWithoutNameOrWatchFailure) {
  Object watch = sv.next_object++, object = sv.next_object++;
  EXPECT_EQ(ask({0, {}, {}, {watch}, {object}}).status, 1u);
  sv.watch_result = 161;
  // The port's own failure, 161, comes back unchanged as the request's status.
  EXPECT_EQ(ask({0, {}, {"w"}, {sv.next_object++}, {sv.next_object++}}).status, 161u);
  sv.watch_result = 0;
  EXPECT_EQ(add_server("w"), 1u) << "no id was spent on the refusals";
  // One registration succeeded and the generation is 1, so the two refusals did not count as
  // changes.
  EXPECT_EQ(targetserv_generation(), 1u);
}

TEST_F(TargetServTest, HigherVersionHeadsTheChainInEitherOrder) {
  for (bool newer_first : {false, true}) {
    SetUp();
    uint32_t a = 0, b = 0;
    if (newer_first) {
      b = add_server("three", 3);
      a = add_server("two", 2);
    } else {
      a = add_server("two", 2);
      b = add_server("three", 3);
    }
    // Targets are added in the order the servers registered. In the first round 3.0.0 must be put
    // in front of 2.0.0, in the second 2.0.0 must go behind 3.0.0; both end as b, then a.
    add_target(newer_first ? b : a, "jtag");
    add_target(newer_first ? a : b, "jtag");
    const target_entry* head = targetserv_chain("jtag");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->server->id, b) << newer_first;
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->server->id, a);
    answer found = look_up("jtag");
    ASSERT_EQ(found.status, 0u);
    EXPECT_EQ(found.parts[0].kind, kBufferObjectByHandle);
    EXPECT_EQ(found.parts[0].first, targetserv_find(b)->object);
    EXPECT_EQ(found.word(1), b);
    EXPECT_EQ(fake::port.dtraps.size(), 0u);
  }
}

TEST_F(TargetServTest, EqualVersionDtrapsAndIsNotFound) {
  uint32_t a = add_server("first", 2), b = add_server("second", 2);
  add_target(a, "jtag");
  add_target(b, "jtag");
  // Two servers with one version leave no way to choose, so the manager traps and keeps the entry
  // that came first.
  ASSERT_EQ(fake::port.dtraps.size(), 1u);
  EXPECT_EQ(fake::port.dtraps[0].message, "Target jtag supported by two servers with version 2.0.0");
  EXPECT_EQ(fake::port.dtraps[0].line, 425);
  EXPECT_EQ(fake::port.dtraps[0].file, "targetserv_manager_rpc_impl.c");
  EXPECT_EQ(look_up("jtag").word(1), a);
  close_watch(a);
  // With a gone the chain is empty. Had b's entry been linked behind a's, it would be found here.
  EXPECT_EQ(look_up("jtag").status, 1u) << "the second never stood in the list";
}

TEST_F(TargetServTest, ReleaseTagCountsOnlyWhileTheSwitchIsOff) {
  for (bool ignore : {false, true}) {
    SetUp();
    sv.ignore = ignore;
    uint32_t a = add_server("a"), b = add_server("b");
    // Written straight into the record to set the top four bits. The words differ only there, 1
    // against 6: with the switch off b is higher and heads the chain, with it on both compare as
    // 0x02000000, which traps and leaves a in place.
    targetserv_find(a)->version = 0x12000000;
    targetserv_find(b)->version = 0x62000000;
    add_target(a, "t");
    add_target(b, "t");
    EXPECT_EQ(fake::port.dtraps.size(), ignore ? 1u : 0u);
    EXPECT_EQ(look_up("t").word(1), ignore ? a : b);
    answer info = ask({15, {b, 64}});
    // The switch also clears the top four bits of the reported version.
    EXPECT_EQ(info.word(2), ignore ? 0x02000000u : 0x62000000u);
  }
}

TEST_F(TargetServTest, RemovalUnlinksEveryEntryOfTheServer) {
  uint32_t a = add_server("a", 3), b = add_server("b", 2);
  add_target(a, "x");
  add_target(b, "x");
  add_target(b, "x");  // stands in front of its own entry of equal version
  int in_chain = 0;
  // Counts the entries of b: the equal-version trap concerns two different servers, so one server
  // may hold a target twice.
  for (const target_entry* e = targetserv_chain("x"); e; e = e->next) in_chain += e->server->id == b;
  ASSERT_EQ(in_chain, 2);
  // The two entries of b are neighbours, which catches an unlink that steps over the entry
  // following a removed one.
  close_watch(b);
  const target_entry* head = targetserv_chain("x");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->server->id, a);
  EXPECT_EQ(head->next, nullptr);
  close_watch(a);
  EXPECT_EQ(targetserv_chain("x"), nullptr);
  // The freed entries are handed out again, zero-filled.
  uint32_t c = add_server("c", 1);
  add_target(c, "y");
  // A next pointer left over from the entry's earlier use would make this chain longer than one.
  EXPECT_EQ(targetserv_chain("y")->next, nullptr);
  EXPECT_EQ(ask({5, {0}}).word(0), 1u);
}

TEST_F(TargetServTest, ListingEndsAtTheEndAndOnAnyChange) {
  uint32_t a = add_server("a", 1);
  for (const char* n : {"gamma", "alpha", "beta"}) add_target(a, n, 7);
  // Request 5 starts the listing and answers the number of targets and the generation it belongs
  // to.
  answer start = ask({5, {0}});
  EXPECT_EQ(start.word(0), 3u);
  EXPECT_EQ(start.word(1), targetserv_generation());
  std::vector<std::string> names;
  for (;;) {
    // The words are the sizes of the text buffers. With 4 bytes "gamma" comes back as "gam" and a
    // NUL.
    answer n = ask({6, {4, 64, 64, 4}});
    if (n.status) {
      EXPECT_EQ(n.status, 1u);
      EXPECT_EQ(n.text(0), "");
      break;
    }
    names.push_back(n.text(0) + "/" + n.text(1));
    EXPECT_EQ(n.word(8), 7u);
  }
  // The targets were added as gamma, alpha, beta, so the order shown is the listing's own.
  EXPECT_EQ(names, (std::vector<std::string>{"alp/alpha-2", "bet/beta-2", "gam/gamma-2"}))
      << "byte order, texts cut to their buffers";
  ask({5, {0}});
  EXPECT_EQ(ask({6, {64, 64, 64, 4}}).status, 0u);
  // Registering a server, even one without targets, changes the generation and so ends the listing
  // under way.
  add_server("late");
  answer n = ask({6, {64, 64, 64, 4}});
  EXPECT_EQ(n.status, 1u);
  EXPECT_EQ(n.text(0), "");
  // A length that is too large has its own status, which a caller can tell from the 1 that ends a
  // listing.
  EXPECT_EQ(ask({6, {3997, 4, 4, 4}}).status, SERVER_ILLEGAL_LENGTH);
}

TEST_F(TargetServTest, BypassIsKeptToThirtyTwoBytes) {
  uint32_t a = add_server("a", 1);
  std::vector<uint8_t> bypass(40);
  // The values 1 to 40 are distinct and none is zero, so a kept byte cannot be taken for padding.
  for (size_t i = 0; i < bypass.size(); i++) bypass[i] = uint8_t(i + 1);
  auto text = [](const char* t) { return std::vector<uint8_t>(t, t + strlen(t) + 1); };
  answer added = ask({2, {a, 1, 2, 40, 3, 4}, {}, {}, {}, {text("b40"), text(""), text(""), bypass}});
  EXPECT_EQ(added.status, 0u);
  // A bypass over 32 bytes traps, yet the request still succeeds and the target is added.
  ASSERT_EQ(fake::port.dtraps.size(), 1u);
  EXPECT_EQ(fake::port.dtraps[0].message, "Assertion failed: bypass_inst_len <= BYPASS_INST_LEN");
  answer found = look_up("b40", 40);
  ASSERT_EQ(found.status, 0u);
  std::vector<uint8_t> want(bypass.begin(), bypass.begin() + 32);
  want.resize(40, 0);
  EXPECT_EQ(found.bytes[3], want) << "32 bytes kept, the rest of the part zero";
  // A bypass length past the bytes that came is refused and adds nothing.
  uint32_t generation = targetserv_generation();
  // The request claims 8 bytes of bypass and brings 4.
  std::vector<uint8_t> few(4, 9);
  EXPECT_EQ(ask({2, {a, 1, 2, 8, 3, 4}, {}, {}, {}, {text("short"), text(""), text(""), few}}).status, 14u);
  EXPECT_EQ(targetserv_chain("short"), nullptr);
  EXPECT_EQ(targetserv_generation(), generation);
  EXPECT_EQ(ask({2, {a, 1, 2, 0, 3, 4}}).status, 14u) << "no name";
  EXPECT_EQ(ask({4, {8}}).status, 1u) << "a look-up without a name";
}

TEST_F(TargetServTest, PagesAreLentWhileMoreThanThirtyTwoAreFree) {
  uint32_t a = add_server("a", 1);
  // The limit itself is refused: a fresh page needs at least 33 free.
  sv.free_pages = 32;
  EXPECT_EQ(ask({13, {a}}).status, 1u);
  sv.free_result = 5;
  sv.free_pages = 100;
  EXPECT_EQ(ask({13, {a}}).status, 5u) << "the count's failure";
  sv.free_result = 0;
  std::vector<Object> lent;
  // A book holds 32 pages, so 33 loans need a second one; after the return both books are spare.
  for (int i = 0; i < 33; i++) {
    answer p = ask({13, {a}});
    ASSERT_EQ(p.status, 0u);
    ASSERT_EQ(p.parts[0].kind, kBufferObjectByHandle);
    lent.push_back(p.parts[0].first);
  }
  EXPECT_EQ(targetserv_find(a)->pages_lent, 33u);
  EXPECT_EQ(ask({14, {a, 0}}).status, 0u);
  // Request 14 unmaps exactly the pages that were lent.
  EXPECT_EQ(std::set<Object>(sv.unmapped.begin(), sv.unmapped.end()),
            std::set<Object>(lent.begin(), lent.end()));
  uint32_t books = 0;
  EXPECT_EQ(targetserv_spare_pages(&books), 33u);
  EXPECT_EQ(books, 2u);
  // Spare pages go out before any fresh one, even with few pages free.
  int allocations = sv.allocations;
  sv.free_pages = 0;
  // Takes 32 of the 33 spare pages with no page free. The next request takes the last one, and the
  // one after that is refused.
  for (int i = 0; i < 32; i++) ASSERT_EQ(ask({13, {a}}).status, 0u);
  EXPECT_EQ(sv.allocations, allocations);
  EXPECT_EQ(targetserv_spare_pages(&books), 1u);
  ASSERT_EQ(ask({13, {a}}).status, 0u);
  EXPECT_EQ(ask({13, {a}}).status, 1u) << "nothing spare, too few free";
  sv.free_pages = 100;
  ASSERT_EQ(ask({13, {a}}).status, 0u);
  // A removed server's pages return to the spare books as well.
  close_watch(a);
  // The 33 pages lent again from the spares and the one fresh page make 34.
  EXPECT_EQ(targetserv_spare_pages(nullptr), 34u);
  EXPECT_EQ(ask({13, {a}}).status, 1u) << "unknown id";
}

TEST_F(TargetServTest, AnEmptyBookNeverBlocksALend) {
  uint32_t a = add_server("a", 1);
  for (int i = 0; i < 32; i++) ASSERT_EQ(ask({13, {a}}).status, 0u);
  sv.free_pages = 0;
  // The first book is full, so this request makes a second one before the page itself is refused.
  // That leaves a book with no pages in it.
  EXPECT_EQ(ask({13, {a}}).status, 1u) << "a new book made, no page for it";
  ask({14, {a, 0}});
  uint32_t books = 0;
  EXPECT_EQ(targetserv_spare_pages(&books), 32u);
  EXPECT_EQ(books, 1u) << "the empty book is not kept as a spare";
  sv.free_pages = 100;
  // The first 32 come from the spare book and the last needs a fresh page.
  for (int i = 0; i < 33; i++) ASSERT_EQ(ask({13, {a}}).status, 0u) << i;
  EXPECT_EQ(fake::port.dtraps.size(), 0u);
}

TEST_F(TargetServTest, RecordsAcrossServers) {
  uint32_t a = add_server("a", 1, 2), b = add_server("b", 2);
  // Twelve records for one server and one for the next make the listing cross from one server to
  // another.
  for (uint32_t i = 0; i < 12; i++)
    ASSERT_EQ(ask({8, {a, 0x100 + i, i, 0x200 + i, 10 + i, 20 + i}, {"ra"}}).status, 0u);
  ASSERT_EQ(ask({8, {b, 1, 2, 3, 4, 5}, {"rb"}}).status, 0u);
  EXPECT_EQ(ask({8, {99, 1, 2, 3, 4, 5}, {"r"}}).status, 1u);
  EXPECT_EQ(ask({9, {}}).word(0), 13u);
  std::vector<std::string> seen;
  for (;;) {
    answer n = ask({10, {8}});
    if (n.status) break;
    // Checked first, because the byte is read directly below.
    ASSERT_EQ(n.bytes[1].size(), 1u);
    seen.push_back(n.text(0) + ":" + std::to_string(n.bytes[1][0]) + ":" + std::to_string(n.word(6)));
  }
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[0], "ra:0:" + std::to_string(a));
  EXPECT_EQ(seen[12], "rb:1:" + std::to_string(b));
  answer versions = ask({9, {}});
  ask({10, {8}});
  answer second = ask({10, {8}});
  // The version 1.2 gives 0x01020000, here with 6 in the top four bits.
  EXPECT_EQ(second.word(7), 0x61020000u) << "version from request 3 without a module";
  // Adding a target ends a listing of records too, since both listings depend on the generation.
  add_target(a, "change");
  answer after = ask({10, {8}});
  EXPECT_EQ(after.status, 1u);
  EXPECT_EQ(after.text(0), "");
}

TEST_F(TargetServTest, VersionFromTheModuleBeingStarted) {
  // Only its address matters; it stands for the module being started.
  int module = 0;
  // Set before the registration, which is when the manager asks for the module, and cleared before
  // request 3 to show that the server remembers it.
  sv.loading = &module;
  sv.loading_version = 0x13040506;
  uint32_t a = add_server("m");
  sv.loading = nullptr;
  // The request is accepted, but 9.9.9 does not replace the module's version.
  EXPECT_EQ(ask({3, {a, 9, 9, 9, 1, 2}, {"r"}}).status, 0u);
  answer info = ask({15, {a, 2}});
  EXPECT_EQ(info.text(1), "m");
  EXPECT_EQ(info.bytes[1].size(), 2u);
  EXPECT_EQ(info.word(2), 0x13040506u) << "a module's version stays";
  // Request 16 hands the remembered module to the port, which records it in started.
  EXPECT_EQ(ask({16, {a}}).status, 0u);
  ASSERT_EQ(sv.started.size(), 1u);
  EXPECT_EQ(sv.started[0], &module);
  EXPECT_EQ(ask({16, {77}}).status, 1u);
  EXPECT_EQ(ask({3, {77}}).status, 1u);
}

TEST_F(TargetServTest, SmallRequests) {
  for (uint32_t index : {0u, 3u}) {
    answer p = ask({1, {0, index}});
    EXPECT_EQ(p.status, 0u);
    // The four pages made by targetserv_init are the first objects handed out, so index 3 is 1003.
    EXPECT_EQ(p.parts[0].first, 1000 + index);
  }
  // 0xFFFFFFFF would pass an upper-bound check made on signed numbers.
  for (uint32_t index : {4u, 0xFFFFFFFFu}) EXPECT_EQ(ask({1, {0, index}}).status, 1u);
  EXPECT_EQ(ask({7, {0}}).status, 1u);
  EXPECT_EQ(ask({11, {}, {}, {}, {4321}}).status, 0u);
  EXPECT_EQ(sv.event, 4321u);
  EXPECT_EQ(ask({11, {}}).status, 1u);
  uint32_t g = targetserv_generation();
  EXPECT_EQ(ask({12, {}}).word(0), g);
  for (uint32_t code : {17u, 1000u}) EXPECT_EQ(ask({code, {}}).status, SERVER_NOT_IMPLEMENTED);
  EXPECT_EQ(look_up("none", 3997).status, SERVER_ILLEGAL_LENGTH);
}

}  // namespace
