#include <gtest/gtest.h>

#include "oslib/messages/message_buffers.h"
#include "oslib/messages/receive_callback.h"

namespace {

constexpr uint32_t V = kBufferValue, D = kBufferData, M = kBufferObjectMoved,
                   H = kBufferObjectByHandle, L = kBufferLast;

struct Parsed {
  uint32_t last = 0xdead;
  uint32_t values[4], data[2], objects[2], handles[2];
};

Parsed Parse(MessageBuffer* list, int32_t values = 4, int32_t data = 2, int32_t objects = 2,
             int32_t handles = 2) {
  Parsed p;
  for (auto* a : {p.values, p.data, p.objects, p.handles})
    for (int i = 0; i < 2; i++) a[i] = 0x5555;
  p.values[2] = p.values[3] = 0x5555;
  ParseMessageBuffers(list, &p.last, p.values, values, p.data, data, p.objects, objects,
                      p.handles, handles);
  return p;
}

TEST(ParseMessageBuffers, ValueWordsTwoPerEntryUpToTheAnnouncedCount) {
  MessageBuffer list[] = {{V, 7, 3, 1}, {V, 11, 12, 1}, {V, 13, 14, 1}, {V | L, 0, 0, 0}};
  Parsed p = Parse(list);
  EXPECT_EQ(p.values[0], 11u);
  EXPECT_EQ(p.values[1], 12u);
  EXPECT_EQ(p.values[2], 13u);
  EXPECT_EQ(p.values[3], 0u);
  EXPECT_EQ(p.last, 2u);
}

TEST(ParseMessageBuffers, EveryKindInOrderWithAnUntransferredDataEntry) {
  MessageBuffer list[] = {{V, 1, 1, 1},      {V, 21, 0, 1},       {D, 0x1000, 8, 8},
                          {D, 0x2000, 8, 0}, {M, 31, 0, 1},       {H, 41, 0, 1},
                          {H, 42, 0, 1},     {V | L, 0, 0, 0}};
  Parsed p = Parse(list);
  EXPECT_EQ(p.values[0], 21u);
  EXPECT_EQ(p.data[0], 0x1000u);
  EXPECT_EQ(p.data[1], 0u);  // not transferred: 0, and the parse goes on
  EXPECT_EQ(p.objects[0], 31u);
  EXPECT_EQ(p.objects[1], 0u);
  EXPECT_EQ(p.handles[0], 41u);
  EXPECT_EQ(p.handles[1], 42u);
  EXPECT_EQ(p.last, 6u);
}

TEST(ParseMessageBuffers, AFullListEndsAtItsLastEntry) {
  // Every entry filled, the last one flagged: nothing past it is looked at, even where the
  // memory after it looks like further filled entries.
  MessageBuffer memory[] = {{V, 1, 1, 1}, {V, 5, 0, 1}, {V | L, 99, 0, 1}, {V, 0, 0, 1},
                            {V, 0, 0, 1}};
  Parsed p = Parse(memory, 1, 0, 0, 0);
  EXPECT_EQ(p.values[0], 5u);
  EXPECT_EQ(p.last, 2u);
  // The same when the handle step steps over the last entry.
  MessageBuffer handles[] = {{V, 1, 0, 1}, {V | L, 99, 0, 1}, {V, 0, 0, 1}, {V, 0, 0, 1}};
  Parsed q = Parse(handles, 0, 0, 0, 2);
  EXPECT_EQ(q.last, 1u);
}

TEST(SetNotImplementedReply, WritesBehindTheLastFilledEntryOnlyWhenThereIsRoom) {
  MessageBuffer list[4];
  PrepareReceiveBuffers(list, 4, reinterpret_cast<void*>(0x4000), 64);
  list[0] = {V, 9, 0, 1};  // only entry 0 was filled
  list[1].Length = 0x77;
  ASSERT_EQ(SetNotImplementedReply(list), list);
  EXPECT_EQ(list[1].Flags, L | V);
  EXPECT_EQ(list[1].Address, uint32_t(OperationNotImplemented));
  EXPECT_EQ(list[1].Length, 0x77u);  // its second word is the caller's
  EXPECT_EQ(list[1].Transferred, 0u);

  MessageBuffer full[] = {{V, 9, 1, 1}, {V, 1, 2, 1}, {V | L, 3, 4, 1}, {0x5a, 0x5a, 0x5a, 0x5a}};
  EXPECT_EQ(SetNotImplementedReply(full), nullptr);
  EXPECT_EQ(full[2].Flags, L | V);
  EXPECT_EQ(full[2].Address, 3u);
  EXPECT_EQ(full[3].Flags, 0x5au);  // the word behind the list is not touched
}

TEST(PrepareReceiveBuffers, NullDataGivesTheEmptyListAndDataArmsEveryEntry) {
  MessageBuffer list[6];
  for (auto& e : list) e = {0x33, 0x33, 0x33, 0x33};
  PrepareReceiveBuffers(list, 6, nullptr, 100);
  for (int i = 0; i < 3; i++) EXPECT_EQ(list[i].Flags | list[i].Address | list[i].Transferred, 0u);
  EXPECT_EQ(list[3].Flags, L);
  EXPECT_EQ(list[4].Flags, 0x33u);

  PrepareReceiveBuffers(list, 3, list, 48);
  EXPECT_EQ(list[0].Address, uint32_t(uintptr_t(list)));
  EXPECT_EQ(list[0].Length, 48u);
  EXPECT_EQ(list[1].Flags, kBufferReceiveAny);
  EXPECT_EQ(list[2].Flags, kBufferReceiveAny | L);
  EXPECT_EQ(list[2].Transferred, 0u);
}

TEST(PrepareReceiveBuffers, LaterEntriesLoseWhatTheLastRequestLeftInThem) {
  // As a request and its reply leave a list: data items and reply parts with their places.
  MessageBuffer list[5] = {{V, 2, 1, 1}, {D, 0x5000, 24, 24}, {D, 0x5020, 8, 8},
                           {V, 0, 0, 1}, {D | L, 0x6000, 4, 4}};
  PrepareReceiveBuffers(list, 5, reinterpret_cast<void*>(0x4000), 256);
  EXPECT_EQ(list[0].Address, 0x4000u);
  EXPECT_EQ(list[0].Length, 256u);
  for (int i = 1; i < 5; i++) {
    EXPECT_EQ(list[i].Address, 0u) << i;
    EXPECT_EQ(list[i].Length, 0u) << i;
    EXPECT_EQ(list[i].Flags, kBufferReceiveAny | (i == 4 ? L : 0)) << i;
  }
}

TEST(ResetMessageBuffers, ClearsAChainOfListsUpToItsEnd) {
  MessageBuffer second[] = {{D, 0, 0, 5}, {V | L, 0, 0, 1}, {V, 0, 0, 7}};
  MessageBuffer first[] = {{V, 0, 0, 1}, {kBufferContinuation, uint32_t(uintptr_t(second)), 0, 1}};
  ReceiveCallback callback = {};
  callback.Buffers = first;
  EXPECT_EQ(ResetMessageBuffers(&callback), 0u);
  EXPECT_EQ(first[0].Transferred, 0u);
  EXPECT_EQ(first[1].Transferred, 0u);
  EXPECT_EQ(second[0].Transferred, 0u);
  EXPECT_EQ(second[1].Transferred, 0u);
  EXPECT_EQ(second[2].Transferred, 7u);
  ReceiveCallback none = {};
  EXPECT_EQ(ResetMessageBuffers(&none), 0u);
}

}  // namespace
