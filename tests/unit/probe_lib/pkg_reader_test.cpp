/*
 * Builds packages in memory and feeds them to the reader layer by layer: the byte stream, the
 * chunk parser on top of it, then the package walk that installs or verifies. Small helpers
 * compose chunks with correct lengths, pads and checksums, and the test cases damage or reorder
 * them. The walk reports through a table of callbacks, which write what they were told into one
 * global recorder; a test resets it before each walk it wants to judge separately. A second
 * fixture passes a report along with the walk and checks faults, skipped chunks and missing
 * checksums by their offsets. The fixture also compares the allocator's byte count before and
 * after each test, so a name the reader fails to free shows up as a failure.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "probe/lib/iff.h"
#include "probe/lib/mem_stream.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pkg_reader.h"
#include "tests/unit/probe_lib/test_support.h"

namespace {

using iffw::be32;
using iffw::chunk;
using iffw::group;

// A package's bytes as the reader gets them: a stream over a heap block of exactly their size,
// so that the address sanitizer reports any read that leaves the package, even by one byte.
struct package_stream {
  // The bytes are copied out of the string because a std::string keeps a terminator behind its
  // data, and reading that one extra byte would go unnoticed.
  explicit package_stream(const std::string& bytes) : data(new char[bytes.size()]) {
    memcpy(data.get(), bytes.data(), bytes.size());
    mem_stream_init(&stream, data.get(), static_cast<int32_t>(bytes.size()));
  }
  // Owns the block the stream reads from, so the stream is usable for as long as this object
  // lives.
  std::unique_ptr<char[]> data;
  mem_stream stream;
};

uint32_t crc_of(const std::string& data) {
  // The checksum covers the data alone, without the chunk header or the pad byte.
  return pb_crc32(PB_CRC32_START, data.data(), static_cast<int32_t>(data.size()));
}
// The stored value is a big-endian word, which makes the whole chunk 8 + 4 = 12 bytes.
std::string crc_chunk(const std::string& data) { return chunk("CRC ", be32(crc_of(data))); }
std::string sini(const std::string& text) { return chunk("SINI", text) + crc_chunk(text); }
// The order matters: the reader treats DATA that comes before NAME as malformed, because it needs
// the name to open the file before it copies the data.
std::string file_group(const std::string& id, const std::string& name, const std::string& data) {
  return chunk(id, chunk("NAME", name) + chunk("DATA", data) + crc_chunk(data));
}
std::string ppkg(const std::string& body) { return group("FORM", "PPKG", body); }

// These 23 bytes are an odd length on purpose of the layout: the SINI chunk takes 8 + 23 + 1 pad =
// 32 bytes, and with its CRC chunk 44.
const std::string kIni = "[System]\ndelayload = 3\n";

// What the walker told the callbacks.
struct recorder {
  // Errors and information share one string, so a comparison checks their relative order as well
  // as their wording.
  std::string log;  // "E:" and "I:" texts in order
  std::string ini;
  bool ini_opened = false;
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;
  std::vector<pkg_file> finished;
  int ini_done_calls = 0;
  int32_t ini_done_result = 0;
  // A value of 1 marks a file as failed and lets the walk continue; -1 stops it.
  int32_t file_done_result = 0;
  bool refuse_open = false;
  // Tells the two kinds of refusal apart: with 0 the file is skipped, with ENOMEM the walk fails.
  int refuse_errno = 0;
  long write_budget = -1;  // bytes that may still be written; -1 unlimited
  // Sizes are noted before the budget is checked, so a refused write is listed too.
  std::vector<uint32_t> write_sizes;
};
// Global because the text callbacks and the INI-done callback have no parameter through which a
// test could pass its own object.
recorder rec;

void add_text(const char* tag, const char* format, va_list args) {
  char buf[512];
  vsnprintf(buf, sizeof buf, format, args);
  rec.log += tag;
  rec.log += buf;
}
void on_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  add_text("E:", format, args);
  va_end(args);
}
void on_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  add_text("I:", format, args);
  va_end(args);
}
void* on_open_ini() {
  rec.ini_opened = true;
  // The address of the string serves as the sink handle, which on_write casts back.
  return &rec.ini;
}
void* on_open_file(const char* name, uint32_t) {
  if (rec.refuse_open) {
    // errno is set explicitly, to 0 as well, because the reader looks at it to decide between
    // skipping and failing.
    errno = rec.refuse_errno;
    return nullptr;
  }
  rec.opened.push_back(name);
  // A std::map keeps its elements in place when others are inserted, so this handle stays valid
  // while more files are opened.
  return &rec.files[name];
}
int32_t on_close(void*) { return 0; }
int32_t on_write(void* sink, const void* bytes, uint32_t count) {
  rec.write_sizes.push_back(count);
  if (rec.write_budget >= 0) {
    // A write is refused as a whole when it exceeds what is left; nothing of it reaches the sink.
    if (rec.write_budget < static_cast<long>(count))
      return -1;
    rec.write_budget -= count;
  }
  static_cast<std::string*>(sink)->append(static_cast<const char*>(bytes), count);
  return static_cast<int32_t>(count);
}
int32_t on_ini_done() {
  rec.ini_done_calls++;
  return rec.ini_done_result;
}
int32_t on_file_done(pkg_file* f) {
  // The struct is copied because it belongs to the walker and is looked at after the walk has
  // ended.
  pkg_file copy = *f;
  copy.name = nullptr;  // freed by the walker
  rec.finished.push_back(copy);
  return rec.file_done_result;
}

const pkg_ops kInstaller = {on_error, on_info,  on_open_ini, on_open_file,
                            on_close, on_write, on_ini_done, on_file_done};
// Without open, write and done callbacks the walk has nowhere to put data, so it reads and checks
// the files and reports them in text.
const pkg_ops kTextsOnly = {on_error, on_info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Resets the recorder and takes the allocator's byte count before each test, then requires the
// same count at the end. Tests that receive allocated memory, such as the field tables, must
// therefore free it themselves.
struct PbPackage : ProbeLibTest {
  int32_t before = 0;
  void SetUp() override {
    ProbeLibTest::SetUp();
    rec = recorder{};
    // Taken after the base fixture's setup, so that whatever this does to the counter is not
    // mistaken for a leak.
    before = malloc_bytes_allocated;
  }
  void TearDown() override {
    // Compared before the base teardown runs, while the counter still shows what the test left
    // behind.
    EXPECT_EQ(malloc_bytes_allocated, before) << "every name was freed";
    ProbeLibTest::TearDown();
  }
  int32_t read(const std::string& bytes, const pkg_ops& ops = kInstaller) {
    package_stream p(bytes);
    // The stream lives until the call returns, and the reader's results go into the recorder, so
    // nothing refers to the package afterwards.
    return pkg_read(&p.stream, &ops);
  }
  int32_t verify(const std::string& bytes) {
    package_stream p(bytes);
    // The full installer table is passed so that a verification that opened or wrote anything
    // would be seen.
    return pkg_verify(&p.stream, &kInstaller);
  }
};

// ---- the byte stream ----

TEST_F(PbPackage, StreamSeeksStayInsideTheData) {
  const char data[10] = {};
  mem_stream s;
  mem_stream_init(&s, data, 10);
  // The cases form one sequence: each starts where the last one stopped. After -3 from the end the
  // position is 7, then +2 gives 9, and the refused seeks that follow must leave it at 9. The last
  // one would overflow 32 bits when added to 9.
  struct {
    int32_t offset;
    int whence, result;
    int32_t position;
  } cases[] = {
      {4, MEM_SEEK_SET, 0, 4},   {10, MEM_SEEK_SET, 0, 10}, {11, MEM_SEEK_SET, -1, 10},
      {-1, MEM_SEEK_SET, -1, 10}, {-3, MEM_SEEK_END, 0, 7}, {1, MEM_SEEK_END, -1, 7},
      {2, MEM_SEEK_CUR, 0, 9},   {-10, MEM_SEEK_CUR, -1, 9}, {0, 3, -1, 9},
      {0x7FFFFFFF, MEM_SEEK_CUR, -1, 9},
  };
  for (auto& c : cases) {
    // Cleared first, so that a successful seek is also shown to leave errno alone.
    errno = 0;
    EXPECT_EQ(mem_stream_seek(&s, c.offset, c.whence), c.result) << c.offset << "/" << c.whence;
    EXPECT_EQ(errno, c.result ? EINVAL : 0);
    EXPECT_EQ(mem_stream_tell(&s), c.position);
  }
}

TEST_F(PbPackage, StreamReadsWholeElements) {
  const char data[] = "0123456789";
  mem_stream* s = mem_stream_create(data, 10);
  ASSERT_NE(s, nullptr);
  char buf[16] = {};
  // Elements are delivered whole: of 10 bytes, two elements of 4 fit and 8 bytes are consumed.
  EXPECT_EQ(mem_stream_read(s, buf, 4, 3), 2u);
  EXPECT_EQ(std::string(buf), "01234567");
  // The 2 bytes left do not make an element of 4. They are not consumed either, since the next
  // read still gets both.
  EXPECT_EQ(mem_stream_read(s, buf, 4, 1), 0u);
  EXPECT_EQ(mem_stream_read(s, buf, 1, 5), 2u);
  EXPECT_EQ(mem_stream_read(s, buf, 1, 1), 0u);
  EXPECT_EQ(mem_stream_size(s), 10);
  mem_stream_free(s);
  mem_stream negative;
  mem_stream_init(&negative, data, -4);
  // Misuse gives distinct negative codes: -3 for a negative length, -5 for a null stream. Reading
  // the former yields nothing.
  EXPECT_EQ(mem_stream_size(&negative), -3);
  EXPECT_EQ(mem_stream_read(&negative, buf, 1, 1), 0u);
  EXPECT_EQ(mem_stream_size(nullptr), -5);
  EXPECT_EQ(mem_stream_tell(nullptr), -5);
}

// ---- the chunk parser ----

struct chunk_walk {
  std::vector<int32_t> ids;  // the top chunk, then the chunks inside it, then the final code
};

// Opens the stream, steps to the top chunk, enters it and collects ids until a result that is not
// positive. Ids and status codes share one list, so a case can state exactly how far the parser
// got before it stopped.
chunk_walk walk_chunks(const std::string& bytes) {
  chunk_walk w;
  package_stream p(bytes);
  iff_context top, inner;
  int32_t r = iff_open(&top, &p.stream, nullptr);
  // A stream refused at opening contributes a single code and no ids.
  if (r != 0) {
    w.ids.push_back(r);
    return w;
  }
  r = iff_next_chunk(&top);
  w.ids.push_back(r);
  if (r < 0)
    return w;
  EXPECT_EQ(iff_enter(&top, &inner), 0);
  do {
    r = iff_next_chunk(&inner);
    w.ids.push_back(r);
  } while (r > 0);
  iff_leave(&inner);
  return w;
}

// A length must fit the level that holds the chunk, not just the stream. A missing pad is noticed
// late: in a FORM of 13 bytes (4 type, 8 header, 1 data) the chunk is still delivered, and the
// step to the next one fails.
TEST_F(PbPackage, ChunkLengthsAreCheckedAgainstTheirLevel) {
  const int32_t form = iff_id("FORM"), aaaa = iff_id("AAAA"), bbbb = iff_id("BBBB");
  const std::string a5 = chunk("AAAA", "hello");  // padded to 14 bytes
  struct {
    const char* what;
    std::string bytes;
    std::vector<int32_t> ids;
  } cases[] = {
      {"odd chunk and its pad", group("FORM", "TEST", a5 + chunk("BBBB", "xy")),
       {form, aaaa, bbbb, IFF_END}},
      {"not an IFF file", chunk("JUNK", "abcd"), {IFF_NOT_IFF}},
      {"fewer than 8 bytes", "FORM", {IFF_NOT_IFF}},
      {"group shorter than its type", "FORM" + be32(2) + "PP", {IFF_MALFORMED}},
      {"inner group shorter than its type", group("FORM", "TEST", "LIST" + be32(0)),
       {form, IFF_MALFORMED}},
      {"length past the stream", "FORM" + be32(100) + "TEST", {IFF_MALFORMED}},
      {"length past the level", group("FORM", "TEST", "AAAA" + be32(50) + "short"),
       {form, IFF_MALFORMED}},
      {"negative length", group("FORM", "TEST", "AAAA" + be32(0xFFFFFFFFu)), {form, IFF_MALFORMED}},
      {"odd last chunk without its pad",
       "FORM" + be32(13) + "TEST" + "AAAA" + be32(1) + "x", {form, aaaa, IFF_MALFORMED}},
      {"header cut short", group("FORM", "TEST", a5 + "BBBB"), {form, aaaa, IFF_MALFORMED}},
      {"id with a high first byte", group("FORM", "TEST", chunk("\xC1" "AAA", "")),
       {form, IFF_MALFORMED}},
      {"id with a zero first byte", group("FORM", "TEST", chunk(std::string("\0AAA", 4), "")),
       {form, IFF_MALFORMED}},
  };
  // Ids are returned as positive numbers and errors as negative ones, so an id with its top bit
  // set, such as one starting with 0xC1, could not be told from an error and is refused.
  for (auto& c : cases)
    EXPECT_EQ(walk_chunks(c.bytes).ids, c.ids) << c.what;
}

TEST_F(PbPackage, ReadsStayInsideTheChunk) {
  std::string bytes = group("FORM", "TEST", chunk("AAAA", "hello") + chunk("BBBB", "xy"));
  package_stream p(bytes);
  iff_context top, inner;
  ASSERT_EQ(iff_open(&top, &p.stream, nullptr), 0);
  ASSERT_EQ(iff_next_chunk(&top), static_cast<int32_t>(iff_id("FORM")));
  ASSERT_EQ(iff_enter(&top, &inner), 0);
  ASSERT_EQ(iff_next_chunk(&inner), static_cast<int32_t>(iff_id("AAAA")));
  char buf[8] = {};
  EXPECT_EQ(iff_read(&inner, buf, 3), 0);
  // Two bytes remain, so a read of 3 is refused without moving the position; the read of 2 further
  // down still gets the end of the word.
  EXPECT_EQ(iff_read(&inner, buf + 3, 3), IFF_BEYOND_CHUNK);
  EXPECT_EQ(iff_read(&inner, buf + 3, -1), IFF_NEGATIVE_LENGTH);
  EXPECT_EQ(iff_read(&inner, buf + 3, 2), 0);
  EXPECT_STREQ(buf, "hello");
  // The next header starts 6 bytes after the data of a chunk of length 5.
  EXPECT_EQ(iff_next_chunk(&inner), static_cast<int32_t>(iff_id("BBBB")));
  // Positions count from the start of the stream: 12 for the FORM header and type, 8 for the first
  // header, 6 for its data and pad, 8 for the second header, 34 in all, where the data of BBBB
  // begins.
  EXPECT_EQ(inner.position, 12 + 8 + 6 + 8);
  EXPECT_EQ(iff_next_chunk(&inner), IFF_END);
}

TEST_F(PbPackage, CopiesInBlocksAndComputesTheCrc) {
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>(i * 13 + 1);
  std::string bytes = group("FORM", "TEST", chunk("DATA", data));
  package_stream p(bytes);
  iff_context top, inner;
  // The callbacks are needed here because copying delivers its blocks through the write callback.
  ASSERT_EQ(iff_open(&top, &p.stream, &kInstaller), 0);
  iff_next_chunk(&top);
  iff_enter(&top, &inner);
  iff_next_chunk(&inner);
  std::string sink;
  uint32_t crc = 0;
  // One byte more than the chunk holds is refused before anything is written, as the list of write
  // sizes below confirms.
  EXPECT_EQ(iff_copy_chunk(&inner, &sink, inner.length + 1, &crc), IFF_BEYOND_CHUNK);
  EXPECT_EQ(iff_copy_chunk(&inner, &sink, inner.length, &crc), 0);
  EXPECT_EQ(sink, data);
  EXPECT_EQ(crc, crc_of(data));
  // Blocks of 4096 bytes: 10000 = 4096 + 4096 + 1808.
  EXPECT_EQ(rec.write_sizes, (std::vector<uint32_t>{4096, 4096, 1808}));
}

// The target of the field table below. Entries give a member's offset in it, and the reader stores
// there; text and blob receive allocated memory that the test frees.
struct field_record {
  char* text;
  char small[6];
  void* blob;
  uint8_t raw[4];
  uint32_t word;
  int handled;
};

int32_t count_handler(iff_context*, uint32_t id, const iff_field*, void* record, int32_t length) {
  EXPECT_EQ(id, iff_id("HNDL"));
  // The handler receives the length of the chunk's data, so "abc" adds 3. It reads none of it, and
  // the parser must still find the next chunk.
  static_cast<field_record*>(record)->handled += length;
  return 0;
}
// Returning IFF_END from a handler makes the reader leave the group at once, as if it had ended
// there.
int32_t stop_handler(iff_context*, uint32_t, const iff_field*, void*, int32_t) { return IFF_END; }

// Covers the storing rules of each kind. A repeated TEXT replaces the first string, which must be
// freed for the byte count to balance. A string is cut to its field with room for the zero, so 6
// bytes hold "trunc", and raw data is cut to 4 bytes.
TEST_F(PbPackage, FieldTablesReadEveryKind) {
  const iff_field table[] = {
      {iff_id("TEXT"), IFF_FIELD_STRING_ALLOC, offsetof(field_record, text), 0, nullptr},
      {iff_id("SMAL"), IFF_FIELD_STRING, offsetof(field_record, small), 6, nullptr},
      {iff_id("BLOB"), IFF_FIELD_DATA_ALLOC, offsetof(field_record, blob), 0, nullptr},
      {iff_id("RAW "), IFF_FIELD_DATA, offsetof(field_record, raw), 4, nullptr},
      {iff_id("WORD"), IFF_FIELD_WORD, offsetof(field_record, word), 4, nullptr},
      {iff_id("HNDL"), IFF_FIELD_HANDLER, 0, 0, count_handler},
      {iff_id("STOP"), IFF_FIELD_HANDLER, 0, 0, stop_handler},
      {0, IFF_FIELD_END, 0, 0, nullptr},
  };
  std::string body = chunk("TEXT", "first") + chunk("TEXT", "name") + chunk("SMAL", "truncated") +
                     chunk("BLOB", "bl") + chunk("RAW ", "123456") + chunk("JUNK", "skipped") +
                     chunk("WORD", be32(0xCAFEF00Du)) + chunk("HNDL", "abc");
  struct {
    std::string tail;
    int32_t result;
  } cases[] = {
      {"", IFF_END},
      {chunk("STOP", "") + chunk("WORD", be32(1)), IFF_END},  // a handler ends the group early
      {chunk("WORD", "12"), IFF_BEYOND_CHUNK},
  };
  // The common part of the group is read before each tail, so the fields must hold the same values
  // whatever the outcome. After STOP the second WORD is not stored, and a WORD of 2 bytes fails
  // without changing the earlier value.
  for (auto& c : cases) {
    std::string bytes = group("FORM", "TEST", chunk("GRUP", body + c.tail));
    package_stream p(bytes);
    iff_context top, inner;
    ASSERT_EQ(iff_open(&top, &p.stream, nullptr), 0);
    iff_next_chunk(&top);
    iff_enter(&top, &inner);
    ASSERT_EQ(iff_next_chunk(&inner), static_cast<int32_t>(iff_id("GRUP")));
    // Zeroed so that pointers and the handled count start from a known state.
    field_record r = {};
    EXPECT_EQ(iff_read_fields(&inner, table, &r), c.result);
    EXPECT_STREQ(r.text, "name");
    EXPECT_STREQ(r.small, "trunc");
    EXPECT_EQ(memcmp(r.blob, "bl", 2), 0);
    EXPECT_EQ(memcmp(r.raw, "1234", 4), 0);
    EXPECT_EQ(r.word, 0xCAFEF00Du);
    EXPECT_EQ(r.handled, 3);
    EXPECT_EQ(iff_next_chunk(&inner), IFF_END);  // the parent goes on after the group
    global_free(r.text);
    global_free(r.blob);
  }
}

// ---- the package walk ----

TEST_F(PbPackage, InstallsEveryFileOfAGoodPackage) {
  // 5001 bytes need more than one block of 4096 and, being odd, a pad byte.
  std::string kernel(5001, 'k');
  std::string pkg = ppkg(sini(kIni) + file_group("PKRN", "sys/kernel.bin", kernel) +
                         file_group("PFIL", "sys/fpga/main/K7LM.bin", "bits") +
                         group("FORM", "PFIL",
                               chunk("NAME", "odd") + chunk("DATA", "12345") + crc_chunk("12345")));
  // The walk returns 0 when no file failed.
  EXPECT_EQ(read(pkg), 0);
  EXPECT_EQ(rec.log, "");
  EXPECT_EQ(rec.ini, kIni);
  EXPECT_EQ(rec.ini_done_calls, 1);
  EXPECT_EQ(rec.opened,
            (std::vector<std::string>{"sys/kernel.bin", "sys/fpga/main/K7LM.bin", "odd"}));
  EXPECT_EQ(rec.files["sys/kernel.bin"], kernel);
  EXPECT_EQ(rec.files["odd"], "12345");
  ASSERT_EQ(rec.finished.size(), 3u);
  EXPECT_EQ(rec.finished[0].group_id, iff_id("PKRN"));
  EXPECT_EQ(rec.finished[0].data_length, 5001u);
  EXPECT_EQ(rec.finished[0].stored_crc, crc_of(kernel));
  EXPECT_EQ(rec.finished[0].computed_crc, crc_of(kernel));
  // A file wrapped in a FORM is recorded under the FORM's type, not under "FORM" itself.
  EXPECT_EQ(rec.finished[2].group_id, iff_id("PFIL"));
}

// "abc" followed by its own CRC has the CRC 0.
const std::string kZeroCrcData = "abc" + be32(0x9B73448Cu);

// One package with the complete outcome expected from the installing walk. The table is also used
// by a verification test, which relies on the results to pick the packages that have to be
// refused.
struct walk_case {
  const char* what;
  std::string package;
  // 0 when the walk completed without a failed file, a positive count of failed files, or an IFF
  // code when the walk was broken off.
  int32_t result;
  std::string log;
  // A file with a wrong checksum is listed here too: its data is written while the checksum is
  // being computed, so the mismatch is known after the open.
  std::vector<std::string> opened;
};

std::vector<walk_case> read_cases() {
  const std::string good = sini(kIni);
  char bad_crc_text[96];
  snprintf(bad_crc_text, sizeof bad_crc_text,
           "E:ERROR: File f checksum verify failed (12345678!=%08x).\n", crc_of("data"));
  // With no CRC chunk the stored value counts as 0, so data passes the installing walk in that
  // state if its own CRC happens to be 0. Verification treats this case more strictly.
  char no_crc_text[96];
  snprintf(no_crc_text, sizeof no_crc_text,
           "E:ERROR: File f checksum verify failed (00000000!=%08x).\n", crc_of("data"));
  // The INI message prints the computed value first, while the file message prints the stored one
  // first.
  char ini_text[96];
  snprintf(ini_text, sizeof ini_text, "E:ERROR: INI checksum verify failed (%08x!=00000001).\n",
           crc_of(kIni));
  // A failed file is counted and the walk goes on to the next, but a wrong INI checksum or broken
  // structure ends it. A stream that is not a package gives 0 here with an error text. Names are
  // judged by path component: "sys/../../etc/passwd" is refused for its "..", while "a..b" and
  // "..." are ordinary names.
  return {
      {"CRC before SINI is unknown and the INI is not checked",
       ppkg(chunk("CRC ", be32(1)) + chunk("SINI", kIni) + file_group("PFIL", "f", "data")), 0,
       "I:WARNING: Unknown CRC tag.\n", {"f"}},
      {"DATA before NAME",
       ppkg(good + chunk("PFIL", chunk("DATA", "d") + chunk("NAME", "f"))), IFF_MALFORMED,
       "E:Error reading file (id=5046494c).\n", {}},
      // An empty name is still a name (the file is not unnamed), but one that would name the
      // image's root: it is refused like any unsafe name, and nothing is opened for it.
      {"empty NAME", ppkg(good + file_group("PFIL", "", "data") + file_group("PFIL", "ok", "d")),
       1, "E:ERROR: File  has an unsafe name.\n", {"ok"}},
      {"missing NAME", ppkg(good + chunk("PFIL", chunk("JUNK", "x"))), 1,
       "E:ERROR: Unnamed file chunk!\n", {}},
      {"no CRC chunk", ppkg(good + chunk("PFIL", chunk("NAME", "f") + chunk("DATA", "data"))), 1,
       no_crc_text, {"f"}},
      {"no CRC chunk, data whose CRC is 0",
       ppkg(good + chunk("PFIL", chunk("NAME", "z") + chunk("DATA", kZeroCrcData))), 0, "", {"z"}},
      {"the only file has a wrong CRC",
       ppkg(good + chunk("PFIL", chunk("NAME", "f") + chunk("DATA", "data") +
                                     chunk("CRC ", be32(0x12345678u)))),
       1, bad_crc_text, {"f"}},
      {"unlisted sub-chunk is skipped",
       ppkg(good + chunk("PFIL", chunk("NAME", "f") + chunk("MODE", "0755") +
                                     chunk("DATA", "data") + crc_chunk("data"))),
       0, "", {"f"}},
      {"second SINI", ppkg(good + good), IFF_MALFORMED,
       "E:More than one SINI section in package.\n", {}},
      {"wrong INI CRC", ppkg(chunk("SINI", kIni) + chunk("CRC ", be32(1)) +
                             file_group("PFIL", "f", "data")),
       IFF_MALFORMED, ini_text, {}},
      {"second CRC after SINI", ppkg(good + chunk("CRC ", be32(7))), 0,
       "I:WARNING: Unknown CRC tag.\n", {}},
      {"second kernel", ppkg(good + file_group("PKRN", "k1", "a") + file_group("PKRN", "k2", "b")),
       0, "I:More than one kernel present in package.\n", {"k1", "k2"}},
      {"file before SINI", ppkg(file_group("PFIL", "f", "data") + good), IFF_MALFORMED,
       "E:INI file not found before file data.\n", {}},
      {"unknown chunk", ppkg(good + chunk("JUNK", "x") + group("FORM", "ABCD", "")), 0,
       "I:Skipping unknown chunk JUNK\nI:Skipping unknown chunk ABCD\n", {}},
      {"FORM of another type", group("FORM", "XPKG", good), 0, "E:File is not a Probe Package.\n", {}},
      {"LIST instead of FORM", group("LIST", "PPKG", good), 0, "E:File is not a Probe Package.\n", {}},
      {"not an IFF file", "#!/bin/sh\necho hello\n", 0, "E:File is not a Probe Package.\n", {}},
      {"fewer than 8 bytes", "FORM", 0, "E:File is not a Probe Package.\n", {}},
      {"package cut short", ppkg(good + file_group("PFIL", "f", "data")).substr(0, 40),
       IFF_MALFORMED, "", {}},
      {"inner chunk longer than the package",
       ppkg(good + "PFIL" + be32(0x100) + chunk("NAME", "f")), IFF_MALFORMED, "", {}},
      {"odd last chunk without its pad",
       "FORM" + be32(4 + static_cast<uint32_t>(good.size()) + 9) + "PPKG" + good + "JUNK" +
           be32(1) + "x",
       IFF_MALFORMED, "I:Skipping unknown chunk JUNK\n", {}},
      {"short group inside the package", ppkg(good + "FORM" + be32(2) + "PF"), IFF_MALFORMED, "",
       {}},
      {"odd last chunk of a file group without its pad",
       ppkg(good + chunk("PFIL", "NAME" + be32(7) + "sys/odd")), IFF_MALFORMED,
       "E:Error reading file (id=5046494c).\n", {}},
      {"file group longer than the package",
       ppkg(good + "PFIL" + be32(0x7FFFFFF0u) + chunk("NAME", "f") + chunk("DATA", "d")),
       IFF_MALFORMED, "", {}},
      {"name with ..", ppkg(good + file_group("PFIL", "sys/../../etc/passwd", "data") +
                            file_group("PFIL", "ok", "data")),
       1, "E:ERROR: File sys/../../etc/passwd has an unsafe name.\n", {"ok"}},
      {"absolute name", ppkg(good + file_group("PFIL", "/f/sys/system.ini", "data")), 1,
       "E:ERROR: File /f/sys/system.ini has an unsafe name.\n", {}},
      {"backslashes", ppkg(good + file_group("PFIL", "a\\..\\b", "data")), 1,
       "E:ERROR: File a\\..\\b has an unsafe name.\n", {}},
      {"dots inside names are fine",
       ppkg(good + file_group("PFIL", "a..b/..c/d..", "data") + file_group("PFIL", ".../x", "y")),
       0, "", {"a..b/..c/d..", ".../x"}},
  };
}

TEST_F(PbPackage, WalkReportsWhatItFinds) {
  for (const walk_case& c : read_cases()) {
    // Without the reset, log texts and opened names of earlier cases would add up.
    rec = recorder{};
    EXPECT_EQ(read(c.package), c.result) << c.what;
    EXPECT_EQ(rec.log, c.log) << c.what;
    EXPECT_EQ(rec.opened, c.opened) << c.what;
  }
}

TEST_F(PbPackage, WithoutCallbacksFilesAreOnlyVerified) {
  std::string pkg = ppkg(sini(kIni) + file_group("PFIL", "a", "1") + file_group("PFIL", "b", "2"));
  EXPECT_EQ(read(pkg, kTextsOnly), 0);
  EXPECT_EQ(rec.log, "I:File a verified.\nI:File b verified.\n");
  // An empty table has null text callbacks too, so these must be tested before use.
  EXPECT_EQ(read(pkg, pkg_ops{}), 0);  // nothing is printed without text callbacks
  mem_stream* none = nullptr;
  EXPECT_EQ(pkg_read(none, &kInstaller), IFF_NO_STREAM);
}

// Shows how the callbacks' answers steer the walk. The recorder is recreated before each step
// because its switches, not just its results, persist.
TEST_F(PbPackage, InstallerCallbacksDecide) {
  std::string pkg = ppkg(sini(kIni) + file_group("PFIL", "a", "1") + file_group("PFIL", "b", "2"));
  rec.refuse_open = true;
  // A refusal with errno 0 skips the file and does not count as a failure, so the result stays 0.
  EXPECT_EQ(read(pkg), 0);
  EXPECT_EQ(rec.log, "I:File a skipped.\nI:File b skipped.\n");

  rec = recorder{};
  rec.refuse_open = true;
  rec.refuse_errno = ENOMEM;
  EXPECT_EQ(read(pkg), IFF_MALFORMED);
  EXPECT_EQ(rec.log, "E:Error reading file (id=5046494c).\n");

  rec = recorder{};
  rec.file_done_result = 1;
  // Both files are marked failed and counted: 1 + 1 = 2.
  EXPECT_EQ(read(pkg), 2);

  rec = recorder{};
  rec.file_done_result = -1;
  EXPECT_EQ(read(pkg), IFF_MALFORMED);
  // The second file is never reached after the -1.
  EXPECT_EQ(rec.finished.size(), 1u);

  rec = recorder{};
  rec.ini_done_result = 1;
  // The INI is complete before any file is opened, so a rejected INI stops the installation with
  // no file touched.
  EXPECT_EQ(read(pkg), IFF_MALFORMED);
  EXPECT_TRUE(rec.opened.empty());

  rec = recorder{};
  rec.write_budget = 3;  // the INI sink fails
  // A failed write of the INI comes back as a stream error, whereas the same failure inside a file
  // group is reported as malformed with an error text.
  EXPECT_EQ(read(pkg), IFF_STREAM_ERROR);
  EXPECT_TRUE(rec.opened.empty());

  rec = recorder{};
  // The INI uses up the 23 bytes exactly, so the first file's single byte is the write that fails.
  rec.write_budget = static_cast<long>(kIni.size());  // the first file's sink fails
  EXPECT_EQ(read(pkg), IFF_MALFORMED);
  EXPECT_EQ(rec.log, "E:Error reading file (id=5046494c).\n");
}

TEST_F(PbPackage, FilesInsideANestedForm) {
  std::string pkg = ppkg(sini(kIni) + group("FORM", "PKRN", chunk("NAME", "kernel") +
                                                               chunk("DATA", "kk") +
                                                               crc_chunk("kk")));
  EXPECT_EQ(read(pkg), 0);
  EXPECT_EQ(rec.files["kernel"], "kk");
  ASSERT_EQ(rec.finished.size(), 1u);
  EXPECT_EQ(rec.finished[0].group_id, iff_id("PKRN"));
}

// ---- what a checking tool learns besides the result ----

struct skip {
  std::string id, within;
  int32_t offset;
  // Lets whole lists of skips be compared with one EXPECT_EQ.
  bool operator==(const skip&) const = default;
};
std::vector<skip> skips;
std::vector<std::string> no_crc_names;

// Turns an id back into its four characters, most significant byte first: 0x5046494C gives "PFIL".
std::string id4(uint32_t id) {
  return {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
          static_cast<char>(id)};
}
void on_skipped(iff_watch*, uint32_t id, int32_t offset, uint32_t within) {
  skips.push_back({id4(id), within ? id4(within) : "", offset});
}
// A file without a NAME is reported with a null name, which a std::string cannot take.
void on_no_crc(pkg_report*, const char* name) { no_crc_names.push_back(name ? name : "<none>"); }

// Adds a report to the package fixture and connects its two callbacks to global lists. The same
// report object serves all walks of a test, so the reader has to reset the results at the start of
// a walk while it keeps the callbacks.
struct PbPackageReport : PbPackage {
  pkg_report report = {};
  void SetUp() override {
    // The base setup comes first because it resets the recorder and the byte count that this
    // fixture relies on too.
    PbPackage::SetUp();
    skips.clear();
    no_crc_names.clear();
    report = {};
    report.watch.skipped = on_skipped;
    report.no_crc = on_no_crc;
  }
  int32_t walk_with_report(const std::string& bytes, bool verifying, const pkg_ops& ops) {
    package_stream p(bytes);
    return verifying ? pkg_verify(&p.stream, &ops, &report) : pkg_read(&p.stream, &ops, &report);
  }
};

// Offsets in these packages: the FORM header and type take 12 bytes, sini(kIni) the next 44.
constexpr int32_t kFirst = 12;
// 12 + 44 = 56, computed from the chunk itself so that it follows a change of the INI text.
const int32_t kAfterIni = kFirst + static_cast<int32_t>(sini(kIni).size());

TEST_F(PbPackageReport, FaultsNameTheChunkAndOffsetWhereTheyArose) {
  const std::string good = sini(kIni);
  const std::string file = file_group("PFIL", "f", "data");
  struct {
    const char* what;
    std::string package;
    // The two can differ: a stream that is not a package makes the installing walk return 0, while
    // the fault still records IFF_NOT_IFF.
    int32_t result, fault;
    const char* id;  // "" when no header could be read there
    int32_t offset;
  } cases[] = {
      {"DATA before NAME", ppkg(good + chunk("PFIL", chunk("DATA", "d") + chunk("NAME", "f"))),
       IFF_MALFORMED, IFF_MALFORMED, "DATA", kAfterIni + 8},
      {"second SINI", ppkg(good + good), IFF_MALFORMED, IFF_MALFORMED, "SINI", kAfterIni},
      {"wrong INI CRC", ppkg(chunk("SINI", kIni) + chunk("CRC ", be32(1)) + file),
       IFF_MALFORMED, IFF_MALFORMED, "CRC ", kFirst + 32},
      {"file before SINI", ppkg(file + good), IFF_MALFORMED, IFF_MALFORMED, "PFIL", kFirst},
      {"package cut short", ppkg(good + file).substr(0, 40), IFF_MALFORMED, IFF_MALFORMED,
       "FORM", 0},
      {"group longer than the package", ppkg(good + "PFIL" + be32(0x100) + chunk("NAME", "f")),
       IFF_MALFORMED, IFF_MALFORMED, "PFIL", kAfterIni},
      {"odd last chunk without its pad",
       "FORM" + be32(4 + static_cast<uint32_t>(good.size()) + 9) + "PPKG" + good + "JUNK" +
           be32(1) + "x",
       IFF_MALFORMED, IFF_MALFORMED, "JUNK", kAfterIni},
      {"header cut short", ppkg(good + "BBBB"), IFF_MALFORMED, IFF_MALFORMED, "", kAfterIni},
      {"data cut short inside a file group",
       ppkg(good + chunk("PFIL", chunk("NAME", "f") + "DATA" + be32(100) + "abc")),
       IFF_MALFORMED, IFF_MALFORMED, "DATA", kAfterIni + 8 + 10},  // after NAME "f" and its pad
      {"not a package", chunk("JUNK", "abcd"), 0, IFF_NOT_IFF, "JUNK", 0},
      {"no fault: a bad file is no damage", ppkg(good + file_group("PFIL", "../x", "d")), 1, 0,
       "", 0},
  };
  // Offsets point at the header of the chunk in question. For the cut DATA that is 56 + 8 for the
  // PFIL header + 10 for NAME "f" (8 header, 1 data, 1 pad) = 74. The last case expects no fault
  // after many that had one, so a value left over from the previous walk would be noticed.
  for (auto& c : cases) {
    rec = recorder{};
    EXPECT_EQ(walk_with_report(c.package, false, kInstaller), c.result) << c.what;
    EXPECT_EQ(report.watch.fault, c.fault) << c.what;
    // An id of 0 means the header itself could not be read, so just the offset is known.
    EXPECT_EQ(report.watch.fault_id ? id4(report.watch.fault_id) : "", c.id) << c.what;
    EXPECT_EQ(report.watch.fault_offset, c.offset) << c.what;
  }
  // The checks verification adds name the chunk they concern.
  EXPECT_EQ(walk_with_report(ppkg(chunk("SINI", kIni) + file), true, kTextsOnly), IFF_MALFORMED);
  // The missing checksum has no chunk of its own to point at, so the fault names the SINI it
  // should have followed.
  EXPECT_EQ(id4(report.watch.fault_id), "SINI");
  EXPECT_EQ(report.watch.fault_offset, kFirst);
  // An installer's abort names the file it refused.
  rec = recorder{};
  rec.file_done_result = -1;
  EXPECT_EQ(walk_with_report(ppkg(good + file + file), false, kInstaller), IFF_MALFORMED);
  EXPECT_EQ(id4(report.watch.fault_id), "PFIL");
  // Two identical files are present, and the offset shows that the walk stopped at the first.
  EXPECT_EQ(report.watch.fault_offset, kAfterIni);
}

// A skipped chunk does not make the walk fail, whether it installs or verifies. A package whose
// kernel id is damaged therefore gives 0 in both modes, and the loss shows in the list of skips
// and in a kernel count of 0.
TEST_F(PbPackageReport, EverySkippedChunkIsReported) {
  const std::string good = sini(kIni);
  // One changed byte turns the kernel's "PKRN" into an id the reader does not know.
  const std::string kernel = file_group("PKRO", "sys/kernel.bin", "KERNEL");
  const std::string pfil = chunk("PFIL", chunk("NAME", "f") + chunk("MODE", "0755") +
                                             chunk("DATA", "data") + crc_chunk("data"));
  const std::string pkg =
      ppkg(good + kernel + chunk("CRC ", be32(7)) + pfil + group("FORM", "ABCD", ""));
  for (bool verifying : {false, true}) {
    skips.clear();
    rec = recorder{};
    EXPECT_EQ(walk_with_report(pkg, verifying, kInstaller), 0);
    // The kernel group takes 8 + 22 + 14 + 12 = 56 bytes, which puts the stray CRC at 112 and, 12
    // bytes on, the PFIL at 124.
    const int32_t crc_at = kAfterIni + static_cast<int32_t>(kernel.size());
    const int32_t pfil_at = crc_at + 12;
    // A nested FORM is listed by its type ABCD but at the offset of its FORM header, and the
    // enclosing group is likewise named PPKG and not FORM. MODE lies behind the PFIL header and
    // the padded NAME, at 124 + 18 = 142.
    EXPECT_EQ(skips, (std::vector<skip>{{"PKRO", "PPKG", kAfterIni},
                                        {"CRC ", "PPKG", crc_at},
                                        {"MODE", "PFIL", pfil_at + 8 + 10},
                                        {"ABCD", "PPKG", pfil_at + static_cast<int32_t>(pfil.size())}}))
        << verifying;
    EXPECT_EQ(report.kernels, 0u);
    EXPECT_EQ(report.watch.fault, 0);
  }
}

TEST_F(PbPackageReport, ReportsTheIniTheKernelsAndFilesWithoutCrc) {
  const std::string ini_alone = chunk("SINI", kIni);
  struct {
    const char* what;
    std::string package;
    bool crc_present;
    // The offset of the INI's data, not of its chunk: 12 + 8 = 20. It is -1 when the package has
    // no INI.
    int32_t ini_offset;
    uint32_t kernels;
    std::vector<std::string> no_crc;
  } cases[] = {
      {"a sound package", ppkg(sini(kIni) + file_group("PKRN", "k", "kk")), true, kFirst + 8, 1,
       {}},
      {"INI and a file without CRC",
       ppkg(ini_alone + chunk("PFIL", chunk("NAME", "z") + chunk("DATA", kZeroCrcData)) +
            chunk("PFIL", chunk("JUNK", ""))),
       false, kFirst + 8, 0, {"z", "<none>"}},
      {"two kernels", ppkg(sini(kIni) + file_group("PKRN", "a", "1") + file_group("PKRN", "b", "2")),
       true, kFirst + 8, 2, {}},
      {"no INI", ppkg(chunk("JUNK", "")), false, -1, 0, {}},
  };
  for (auto& c : cases) {
    no_crc_names.clear();
    rec = recorder{};
    // The result is not checked because the cases differ in it; a file without a name, for one,
    // counts as failed.
    walk_with_report(c.package, false, kInstaller);
    EXPECT_EQ(report.ini_crc_present, c.crc_present) << c.what;
    EXPECT_EQ(report.ini_offset, c.ini_offset) << c.what;
    if (c.ini_offset >= 0) {
      // The length is that of the text, 23, without the pad byte.
      EXPECT_EQ(report.ini_length, static_cast<int32_t>(kIni.size())) << c.what;
    }
    EXPECT_EQ(report.kernels, c.kernels) << c.what;
    EXPECT_EQ(no_crc_names, c.no_crc) << c.what;
  }
}

// ---- verification before anything is written ----

TEST_F(PbPackage, VerifyingOpensNothing) {
  // A good package with a kernel and a file, checked with callbacks that would record an open, a
  // write or a finished file.
  std::string pkg = ppkg(sini(kIni) + file_group("PKRN", "k", "kernel") +
                         file_group("PFIL", "sys/a", "data"));
  EXPECT_EQ(verify(pkg), 0);
  EXPECT_EQ(rec.log, "I:File k verified.\nI:File sys/a verified.\n");
  EXPECT_FALSE(rec.ini_opened);
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_EQ(rec.ini_done_calls, 0);
  EXPECT_TRUE(rec.finished.empty());
}

// Verification insists on checks the installing walk lets pass: an INI checksum after the SINI, a
// CRC chunk and data in each file, and a stream that really is a package.
TEST_F(PbPackage, VerifyingRequiresEveryCheck) {
  const std::string good = sini(kIni);
  struct {
    const char* what;
    std::string package;
    int32_t result;
    // The end of the log is compared because other texts may come first, such as the warning about
    // a CRC before the SINI. Null means the case makes no demand on the text.
    const char* last_text;
  } cases[] = {
      {"INI CRC missing", ppkg(chunk("SINI", kIni) + file_group("PFIL", "f", "d")), IFF_MALFORMED,
       "E:ERROR: INI checksum missing.\n"},
      {"INI CRC before SINI", ppkg(crc_chunk(kIni) + chunk("SINI", kIni)), IFF_MALFORMED,
       "E:ERROR: INI checksum missing.\n"},
      {"no SINI", ppkg(chunk("JUNK", "")), IFF_MALFORMED, "E:ERROR: No SINI section in package.\n"},
      {"file without CRC although its data's CRC is 0",
       ppkg(good + chunk("PFIL", chunk("NAME", "z") + chunk("DATA", kZeroCrcData))), 1,
       "E:ERROR: File z has no checksum.\n"},
      {"file without DATA", ppkg(good + chunk("PFIL", chunk("NAME", "n") + crc_chunk(""))), 1,
       "E:ERROR: File n has no data.\n"},
      {"name with ..", ppkg(good + file_group("PFIL", "../x", "d")), 1,
       "E:ERROR: File ../x has an unsafe name.\n"},
      {"not a package", chunk("JUNK", ""), IFF_NOT_IFF, "E:File is not a Probe Package.\n"},
      {"cut short", ppkg(good).substr(0, 20), IFF_MALFORMED, nullptr},
  };
  for (auto& c : cases) {
    rec = recorder{};
    EXPECT_EQ(verify(c.package), c.result) << c.what;
    if (c.last_text) {
      // Must be an ASSERT: with a shorter log the subtraction below would wrap around and substr
      // would throw.
      ASSERT_GE(rec.log.size(), strlen(c.last_text)) << c.what;
      EXPECT_EQ(rec.log.substr(rec.log.size() - strlen(c.last_text)), c.last_text) << c.what;
    }
    EXPECT_FALSE(rec.ini_opened);
    EXPECT_TRUE(rec.opened.empty());
  }
  // Everything the installing walk refuses, verification refuses too.
  for (const walk_case& c : read_cases()) {
    // Packages the installing walk accepts are left out, since verification is stricter and may
    // refuse them, as it does for a missing CRC or a foreign file.
    if (c.result == 0)
      continue;
    rec = recorder{};
    EXPECT_NE(verify(c.package), 0) << c.what;
  }
}

TEST_F(PbPackage, EveryCutOfAPackageIsRefusedBeforeAnythingIsWritten) {
  std::string pkg = ppkg(sini(kIni) + file_group("PFIL", "sys/a", std::string(300, 'a')) +
                         file_group("PFIL", "sys/b", "odd"));
  // Starts with an empty stream and ends one byte short of the whole package. The FORM length
  // still states the full size, so a cut is recognised before the first inner chunk is handled.
  for (size_t n = 0; n < pkg.size(); n++) {
    rec = recorder{};
    std::string cut = pkg.substr(0, n);
    EXPECT_NE(verify(cut), 0) << n;
    // The result is ignored because it can be 0: a cut below 8 bytes counts as not being a
    // package. What matters is that nothing was opened.
    read(cut);
    EXPECT_FALSE(rec.ini_opened) << n;
    EXPECT_TRUE(rec.opened.empty()) << n;
  }
}

}  // namespace
