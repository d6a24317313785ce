// The dtrap log: the ring of the last 128 records, the total, and the read replies' layout.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "probe/health_server/health_log.h"

namespace {

// The length includes the terminating NUL: "x" gives 2, "" gives 1, and only a null pointer gives
// 0.
health_text T(const char* s) { return {s, s ? uint32_t(strlen(s) + 1) : 0}; }

class HealthLogTest : public ::testing::Test {
 protected:
  // The log outlives a test, so clearing it here makes record numbers start at 0 each time.
  void SetUp() override { health_log_clear(); }

  // Record n: program "p<n>", file "f<n>", line n, message "m<n>", task "t<n>", time 1000 + n.
  void Append(uint32_t count) {
    // Numbering goes on from the current total. The end is fixed before the loop because every
    // append raises the total.
    for (uint32_t n = health_log_total(), end = n + count; n < end; n++) {
      std::string p = "p" + std::to_string(n), f = "f" + std::to_string(n),
                  m = "m" + std::to_string(n), t = "t" + std::to_string(n);
      ASSERT_EQ(health_log_append(T(p.c_str()), T(f.c_str()), n, T(m.c_str()), T(t.c_str()),
                                  1000 + n),
                HEALTH_OK);
    }
  }

  struct read {
    uint32_t status;
    int items;
    std::vector<std::string> texts;  // the four texts as the items carry them
    std::vector<uint32_t> lengths;   // every item's length
    int32_t index;
    uint32_t line;
    uint64_t time;
  };
  // Performs one read and copies the reply out of its items, checking that they stay within the
  // reply size. Fields the reply does not carry stay zero or empty.
  read Read(int32_t index, std::vector<uint32_t> sizes = {32, 64, 128, 32}, uint32_t reply = 512,
            bool with_index = true) {
    // One extra byte after the reply serves as a guard: its 0xEE must survive the read.
    std::vector<uint8_t> buffer(reply + 1, 0xEE);
    health_item items[HEALTH_READ_ITEMS];
    read r{};
    r.status = health_log_read(with_index ? &index : nullptr, sizes.data(), buffer.data(), reply,
                               items, &r.items);
    EXPECT_EQ(buffer[reply], 0xEE) << "written past the reply buffer";
    for (int i = 0; i < r.items; i++) {
      // The sum is taken in 64 bits so that a wild offset cannot wrap and pass.
      EXPECT_LE(uint64_t(items[i].offset) + items[i].length, reply);
      r.lengths.push_back(items[i].length);
    }
    // The index comes back first, even in a reply that fails with a bad index, so it is taken
    // whenever there is an item.
    if (r.items >= 1) memcpy(&r.index, &buffer[items[0].offset], 4);
    if (r.items == HEALTH_READ_ITEMS) {
      // Items 0, 3 and 6 hold index, line and time; these four hold the texts. Lengths count the
      // NUL, which is dropped, and a length of 0 must not go below zero.
      for (int i : {1, 2, 4, 5})
        r.texts.push_back(std::string(reinterpret_cast<char*>(&buffer[items[i].offset]),
                                      items[i].length ? items[i].length - 1 : 0));
      memcpy(&r.line, &buffer[items[3].offset], 4);
      memcpy(&r.time, &buffer[items[6].offset], 8);
    }
    return r;
  }
};

TEST_F(HealthLogTest, IndicesAfter130Records) {
  Append(130);
  EXPECT_EQ(health_log_total(), 130u) << "the total counts every record, not 128";
  // After 130 appends the ring holds records 2 to 129. A negative index has the total added: -1
  // becomes 129 and -128 becomes 2, while -129 becomes 1, which is already overwritten. The third
  // column is that resulting index, reported on failure as well.
  struct row {
    int32_t index;
    uint32_t status;
    int32_t used;
    uint32_t record;
  } rows[] = {
      {0, HEALTH_BAD_INDEX, 0, 0},     {1, HEALTH_BAD_INDEX, 1, 0},   {2, HEALTH_OK, 2, 2},
      {129, HEALTH_OK, 129, 129},      {130, HEALTH_BAD_INDEX, 130, 0}, {-1, HEALTH_OK, 129, 129},
      {-128, HEALTH_OK, 2, 2},         {-129, HEALTH_BAD_INDEX, 1, 0},
      {INT32_MIN, HEALTH_BAD_INDEX, int32_t(int64_t(130) + INT32_MIN), 0},
  };
  for (const row& r : rows) {
    read got = Read(r.index);
    EXPECT_EQ(got.status, r.status) << r.index;
    EXPECT_EQ(got.index, r.used) << r.index;
    if (r.status == HEALTH_OK) {
      std::string n = std::to_string(r.record);
      EXPECT_EQ(got.texts, (std::vector<std::string>{"p" + n, "f" + n, "m" + n, "t" + n}));
      EXPECT_EQ(got.line, r.record);
      EXPECT_EQ(got.time, 1000u + r.record);
    } else {
      EXPECT_EQ(got.items, 1) << "only the index used";
    }
  }
}

TEST_F(HealthLogTest, TextsAreCutToTheirFields) {
  // Each text is at least as long as its field. The task is the edge case: 32 characters in a
  // 32-byte field lose the last one to the NUL.
  std::string file(100, 'f'), program(40, 'p'), message(200, 'm'), task(32, 't');
  health_log_append(T(program.c_str()), T(file.c_str()), 7, T(message.c_str()), T(task.c_str()), 1);
  const dtrap_record* r = health_log_slot(0);
  EXPECT_EQ(std::string(r->file), file.substr(0, 63));
  EXPECT_EQ(std::string(r->program), program.substr(0, 31));
  EXPECT_EQ(std::string(r->message), message.substr(0, 127));
  EXPECT_EQ(std::string(r->task), task.substr(0, 31));
}

TEST_F(HealthLogTest, MissingTextsAndTasks) {
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  // An absent program is stored empty, but an absent or empty task becomes "?". The unterminated
  // array shows that copying stops at the given length: 2 of its bytes give "ab".
  struct row {
    health_text program, task;
    const char *stored_program, *stored_task;
  } rows[] = {
      {{nullptr, 0}, {nullptr, 0}, "", "?"},
      {T("x"), T(""), "x", "?"},
      {{unterminated, 2}, {unterminated, 4}, "ab", "abcd"},
  };
  for (const row& r : rows) {
    health_log_clear();
    health_log_append(r.program, T("file"), 1, T("msg"), r.task, 0);
    EXPECT_STREQ(health_log_slot(0)->program, r.stored_program);
    EXPECT_STREQ(health_log_slot(0)->task, r.stored_task);
  }
}

TEST_F(HealthLogTest, ReadSizesCutTheTexts) {
  health_log_append(T("supervisor"), T("pb_xswitch.c"), 61, T("hello"), T("Init"), 5);
  // A size includes the NUL, so 8 leaves "supervi", 1 leaves just the NUL and 0 leaves no bytes at
  // all. Lengths report what was stored, not what was allowed: "pb_xswitch.c" takes 13 of 64. The
  // last row fits each text exactly.
  struct row {
    std::vector<uint32_t> sizes;
    std::vector<std::string> texts;
    std::vector<uint32_t> lengths;
  } rows[] = {
      {{8, 64, 128, 32}, {"supervi", "pb_xswitch.c", "hello", "Init"}, {4, 8, 13, 4, 6, 5, 8}},
      {{0, 1, 2, 3}, {"", "", "h", "In"}, {4, 0, 1, 4, 2, 3, 8}},
      {{11, 13, 6, 5}, {"supervisor", "pb_xswitch.c", "hello", "Init"}, {4, 11, 13, 4, 6, 5, 8}},
  };
  for (const row& r : rows) {
    read got = Read(-1, r.sizes);
    ASSERT_EQ(got.status, HEALTH_OK);
    EXPECT_EQ(got.texts, r.texts);
    EXPECT_EQ(got.lengths, r.lengths);
  }
}

TEST_F(HealthLogTest, RepliesThatDoNotFit) {
  Append(1);
  uint32_t huge = 0x40000000u;
  // The requested sizes decide the fit, not the short stored texts: 32 + 64 + 128 + 32 is 256,
  // plus 16 for index, line and time. Four sizes of 1 need 32, as each text then takes up four
  // bytes.
  struct row {
    std::vector<uint32_t> sizes;
    uint32_t reply;
    uint32_t status;
  } rows[] = {
      {{32, 64, 128, 32}, 256 + 16, HEALTH_OK},
      {{32, 64, 128, 32}, 256 + 15, HEALTH_TOO_LONG},
      {{1, 1, 1, 1}, 32, HEALTH_OK},
      {{1, 1, 1, 1}, 31, HEALTH_TOO_LONG},
      // Four sizes whose 32-bit sum wraps to a small number.
      {{huge, huge, huge, huge}, 512, HEALTH_TOO_LONG},
      {{0xFFFFFFFFu, 2, 0, 0}, 512, HEALTH_TOO_LONG},
      {{0xFFFFFFFCu, 0, 0, 0}, 512, HEALTH_TOO_LONG},
  };
  for (const row& r : rows) {
    read got = Read(0, r.sizes, r.reply);
    EXPECT_EQ(got.status, r.status) << r.reply;
    if (r.status == HEALTH_TOO_LONG) {
      // Unlike a bad index, a reply that is too small carries no items, not even the index.
      EXPECT_EQ(got.items, 0);
    }
  }
}

TEST_F(HealthLogTest, AReadWithoutItsIndexItem) {
  Append(3);
  // Record 0 exists and the reply is large enough, so the missing index item alone causes the
  // failure.
  read got = Read(0, {32, 64, 128, 32}, 512, false);
  EXPECT_EQ(got.status, HEALTH_BAD_INDEX);
  EXPECT_EQ(got.items, 0);
}

TEST_F(HealthLogTest, AnEmptyLogHasNoRecord) {
  // With a total of 0, neither the first index nor the newest one (-1) names a record.
  EXPECT_EQ(Read(0).status, HEALTH_BAD_INDEX);
  EXPECT_EQ(Read(-1).status, HEALTH_BAD_INDEX);
}

}  // namespace
