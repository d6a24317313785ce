// Start-up, settings, the static classes and raw buffers, packets, timers and random numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/unit/tcpip/tf_harness.h"

TEST(TcpipStart, StartsOnceAndBringsUpLoopback) {
  tfTestStartStack();
  EXPECT_EQ(tfStackStart(), 0);  // a second start does nothing
  NetInterface* lo = tfLoopbackInterface();
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->index, 1);
  EXPECT_STREQ(lo->name, "lo0");
  EXPECT_EQ(lo->address[0], ip4(127, 0, 0, 1));
  EXPECT_EQ(lo->netmask[0], 0xFFFFFFFFu);
  EXPECT_EQ(tfNetIfFindByName("lo0"), lo);
  tfRouteTreeLock();
  RouteEntry* r = tfRouteFindExact(ip4(127, 0, 0, 0), 0xFF000000u);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags & (RouteStatic | RouteGateway | RouteReject), RouteStatic | RouteGateway | RouteReject);
  EXPECT_EQ(tfRouteLookup(ip4(127, 0, 0, 1))->interface, lo);
  tfRouteTreeUnlock();
}

TEST(TcpipStart, EverySettingHasItsDefault) {
  tfTestStartStack();
  struct Row { uint32_t TfSettings::*field; uint32_t value; } rows[] = {
      {&TfSettings::timerTick, 10}, {&TfSettings::maximumSockets, 320},
      {&TfSettings::maximumTcpSockets, 512}, {&TfSettings::locking, 1},
      {&TfSettings::linkHeaderReserve, 0}, {&TfSettings::arpRetries, 5},
      {&TfSettings::arpRetryInterval, 1000}, {&TfSettings::arpRejectTime, 20000},
      {&TfSettings::arpLearnAll, 1}, {&TfSettings::linkEntryLimit, 64},
      {&TfSettings::linkEntryLifetime, 600000}, {&TfSettings::linkAgingPeriod, 60000},
      {&TfSettings::dynamicRouteLimit, 10}, {&TfSettings::routeAgingPeriod, 30000},
      {&TfSettings::dynamicLifetime, 180000}, {&TfSettings::pathMtuLifetime, 600000},
      {&TfSettings::pathMtuRaiseLifetime, 120000}, {&TfSettings::forwarding, 0},
      {&TfSettings::directedBroadcastForwarding, 1}, {&TfSettings::fragmentation, 1},
      {&TfSettings::defaultTtl, 64}, {&TfSettings::defaultTos, 0},
      {&TfSettings::reassemblyRecords, 5}, {&TfSettings::reassemblyTime, 64},
      {&TfSettings::reassemblyTick, 1000}, {&TfSettings::reassemblyBytes, 9216},
      {&TfSettings::fragmentsPerDatagram, 19}, {&TfSettings::icmpIgnoreRedirects, 0},
      {&TfSettings::icmpAnswerMask, 0}, {&TfSettings::icmpRouteReplies, 0},
      {&TfSettings::icmpErrorSourceFromDestination, 0}, {&TfSettings::defaultSendBuffer, 32768},
      {&TfSettings::defaultReceiveBuffer, 32768}, {&TfSettings::datagramSendQueueLimit, 32},
      {&TfSettings::datagramReceiveQueueLimit, 32}, {&TfSettings::defaultOptionFlags, 0},
      {&TfSettings::receiveCopyFraction, 4}, {&TfSettings::tcpSendAppendSize, 128},
      {&TfSettings::tcpReceiveCopyFraction, 4}, {&TfSettings::lingerTime, 20},
      {&TfSettings::udpSendChecksums, 1}, {&TfSettings::udpVerifyChecksums, 1},
      {&TfSettings::tcpVerifyChecksums, 1}, {&TfSettings::delayedAckTime, 200},
      {&TfSettings::connectionTime, 75000}, {&TfSettings::initialRto, 3000},
      {&TfSettings::minimumRto, 200}, {&TfSettings::maximumRto, 60000},
      {&TfSettings::persistMinimum, 500}, {&TfSettings::persistMaximum, 60000},
      {&TfSettings::maximumRetransmissions, 14}, {&TfSettings::finWait2Time, 600},
      {&TfSettings::timeWaitTime, 60}, {&TfSettings::keepAliveIdle, 7200},
      {&TfSettings::keepAliveInterval, 75}, {&TfSettings::keepAliveProbes, 8},
      {&TfSettings::defaultMss, 1460}, {&TfSettings::defaultTcpOptions, 0x03C8},
      {&TfSettings::linkLocalCandidate, ip4(169, 254, 1, 0)}, {&TfSettings::interfaceExtraWords, 0},
      {&TfSettings::igmpSwitch, 0}, {&TfSettings::igmpUnsolicitedInterval, 10},
      {&TfSettings::igmpV1RouterTimeout, 400}, {&TfSettings::blockingCallsAllowed, 1},
  };
  for (const Row& r : rows) {
    bool listed = false;
    for (uint32_t i = 0; i < tfSettingCount; ++i) listed |= tfSettingTable[i].field == r.field;
    EXPECT_TRUE(listed);
    EXPECT_EQ(tfSettings.*(r.field), r.value);
  }
}

TEST(TcpipStatic, ClassesAreCarvedPageByPage) {
  tfTestStartStack();  // MTU 2048: 2176-byte first class, seven per page
  const TfStaticAllocator& s = tfStaticState;
  EXPECT_EQ(s.pageSize, 16384u);
  const StaticBufferClass* first = nullptr;
  for (const auto& c : s.classes) {
    if (c.blockSize == 2176) first = &c;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->carvedCount, 80u);
  for (uint32_t i = 1; i < TF_STATIC_CLASSES; ++i) EXPECT_LT(s.classes[i - 1].blockSize, s.classes[i].blockSize);
  // The 1152-byte rest of each page that holds seven of the first class gives a 1024 and a 128.
  const StaticBufferClass* k1024 = nullptr;
  for (const auto& c : s.classes) {
    if (c.blockSize == 1024) k1024 = &c;
  }
  ASSERT_NE(k1024, nullptr);
  EXPECT_GE(k1024->carvedCount, 11u);
}

TEST(TcpipStatic, RequestsFromSixteenKilobytesLessHeaderGoToTheHeap) {
  tfTestStartStack();
  struct Row { uint32_t size; bool heap; } rows[] = {{16375, false}, {16376, true}, {40000, true}, {0xFFFFFFFCu, true}};
  for (const Row& r : rows) {
    uint32_t usable = 0;
    uint64_t before = tfHostPortHeapInUse();
    void* b = tfStaticAlloc(r.size, &usable);
    if (r.size == 0xFFFFFFFCu) {
      EXPECT_EQ(b, nullptr) << "a size whose header wraps is refused";
      continue;
    }
    ASSERT_NE(b, nullptr) << r.size;
    EXPECT_EQ(tfHostPortHeapInUse() > before, r.heap) << r.size;
    EXPECT_GE(usable, r.size);
    tfStaticFree(b);
    EXPECT_EQ(tfHostPortHeapInUse(), before);
  }
}

TEST(TcpipStatic, SplitRuleUnderMtu1520) {
  tfHostPortSetMtu(1520);
  tfStaticState.pageSize = 16384;
  tfStaticState.lineSize = 32;
  initialize_buffer_allocator();
  StaticBufferClass* c = tfStaticState.classes;
  ASSERT_EQ(c[4].blockSize, 1632u);
  EXPECT_EQ(c[4].carvedCount, 80u);
  EXPECT_EQ(c[8].carvedCount, 32u);  // every further page is one 16384-byte block
  EXPECT_EQ(c[3].carvedCount, 0u);   // the 64-byte rests fit no class
  // 592 bytes (600 with the header) with the 1024 class empty: the 1632 class holds only its
  // minimum, so a 16384-byte block is cut into 1024-byte blocks.
  uint32_t usable;
  void* b = tfStaticAlloc(592, &usable);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(usable, 1016u);
  EXPECT_EQ(c[8].carvedCount, 31u);
  EXPECT_EQ(c[3].carvedCount, 16u);
  EXPECT_EQ(c[3].freeCount, 15u);
  // With more than its minimum in the 1632 class and nothing else above, one 1632 block is
  // split (1632 >= 2 x 600 and more than 20 carved).
  while (c[3].freeCount) tfStaticAlloc(592, &usable);
  for (int i = 5; i < 9; ++i) c[i].freeCount = 0;
  c[4].minimumCount = 60;
  void* d = tfStaticAlloc(592, &usable);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(c[4].carvedCount, 79u);
  EXPECT_EQ(usable, 1016u);
  // With 20 or fewer carved, the 1632 block is handed out whole.
  c[3].freeCount = 0;
  c[3].freeList = nullptr;
  c[4].carvedCount = 20;
  c[4].minimumCount = 0;
  void* e = tfStaticAlloc(592, &usable);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(usable, 1624u);
}

TEST(TcpipStatic, FreeHookCanBeSetOnce) {
  tfTestStartStack();
  auto hook = [](void*) {};
  EXPECT_EQ(tfStaticSetFreeHook(hook), 0);
  EXPECT_EQ(tfStaticSetFreeHook(hook), -1);
  EXPECT_EQ(tfStaticSetFreeHook(nullptr), 0);
  EXPECT_EQ(tfStaticSetFreeHook(hook), 0);
  EXPECT_EQ(tfStaticSetFreeHook(nullptr), 0);
}

TEST(TcpipRaw, SizesMapToClasses) {
  tfTestStartStack();
  struct Row { uint32_t n; uint32_t header; } rows[] = {{1, 32}, {32, 32}, {33, 64}, {129, 256}, {4096, 4096}, {4097, 4100}};
  for (const Row& r : rows) {
    auto* b = static_cast<uint32_t*>(tfRawAlloc(r.n));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[-1], r.header) << r.n;
    uint32_t cached = tfMemoryCachedBytes();
    uint64_t heap = tfHostPortHeapInUse();
    tfRawFree(b);
    if (r.n > 4096) {
      EXPECT_EQ(tfMemoryCachedBytes(), cached);
      EXPECT_LT(tfHostPortHeapInUse(), heap) << "a buffer without a class goes back to the heap";
    } else {
      EXPECT_EQ(tfMemoryCachedBytes(), cached + r.header + 4);
    }
  }
  EXPECT_EQ(tfRawAlloc(0xFFFFFFFEu), nullptr) << "a size that wraps in rounding answers none";
}

TEST(TcpipRaw, HeapFailureTrimsCachesAndRetries) {
  tfTestStartStack();
  void* r = tfRecordAlloc(TF_RECORD_ROUTE);
  tfRecordFree(r, TF_RECORD_ROUTE);
  ASSERT_GT(tfMemoryCachedBytes(), 0u);
  uint32_t cached = tfMemoryCachedBytes();
  tfHostPortFailHeapAfter(0);
  EXPECT_EQ(tfRawAlloc(5000), nullptr);
  tfHostPortFailHeapAfter(-1);
  EXPECT_LT(tfMemoryCachedBytes(), cached);
  EXPECT_EQ(tfMemoryCachedBytes(), 0u);
}

TEST(TcpipPacket, ShortFramesGetThePadUnlessAsked) {
  tfTestStartStack();
  // Leading space this large sends the block to the heap, whose blocks are exactly as asked,
  // so the room after the data shows the pad.
  struct Row { uint32_t leading, size; uint16_t flags; uint32_t room; } rows[] = {
      {16300, 20, 0, 20 + 26}, {16300, 20, 0x10, 20}, {16300, 46, 0, 46}, {16300, 45, 0, 46}};
  for (const Row& r : rows) {
    NetPacket* p = tfPacketAlloc(r.leading, r.size, r.flags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data - p->shared->start, static_cast<int>(r.leading));
    EXPECT_EQ(static_cast<uint32_t>(p->shared->end - p->data), r.room) << r.size << " " << r.flags;
    tfPacketFree(p);
  }
  EXPECT_EQ(tfPacketAlloc(0xFFFFFFF0u, 0x100, 0), nullptr) << "parts that wrap answer none";
}

TEST(TcpipPacket, DuplicateKeepsDataUntilLastDescriptor) {
  tfTestStartStack();
  NetPacket* p = tfPacketAlloc(0, 64, 0);
  std::memset(p->data, 0xAB, 64);
  NetPacket* d = tfPacketDuplicate(p);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(p->shared->references, 2u);
  EXPECT_TRUE(p->flags & 0x8000);
  PacketDataBlock* block = p->shared;
  tfPacketFree(p);
  EXPECT_EQ(block->references, 1u);
  EXPECT_EQ(d->data[63], 0xAB);
  tfPacketFree(d);
}

TEST(TcpipTimer, PeriodsPassesAndReleases) {
  tfTestStartStack();
  static int fired, released;
  fired = released = 0;
  auto routine = [](StackTimer*, uint32_t*, uint32_t*) { fired++; };
  auto release = [](StackTimer*) { released++; };
  StackTimer* once = tfTimerStartSimple(routine, nullptr, nullptr, 0, 0);
  (void)once;
  FrameHarness::ticks(1);
  EXPECT_EQ(fired, 1);
  FrameHarness::ticks(3);
  EXPECT_EQ(fired, 1) << "a one-shot timer is gone after it fired";

  fired = 0;
  StackTimer t{};
  tfTimerStart(&t, routine, release, nullptr, nullptr, 30, TF_TIMER_PERIODIC);
  int fired_at[9] = {};
  for (int pass = 1; pass <= 9; ++pass) {
    FrameHarness::ticks(1);
    fired_at[pass - 1] = fired;
  }
  int expect[9] = {0, 0, 1, 1, 1, 2, 2, 2, 3};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fired_at[i], expect[i]) << "pass " << i + 1;
  // Cancelled and re-armed before the next pass: it keeps firing and is released once.
  tfTimerCancel(&t);
  tfTimerStart(&t, routine, release, nullptr, nullptr, 10, TF_TIMER_PERIODIC);
  FrameHarness::ticks(1);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(fired, 4);
  tfTimerCancel(&t);
  FrameHarness::ticks(1);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(fired, 4);
}

TEST(TcpipTimer, ClockWrapCountsAndKeepsTimersOnTime) {
  tfTestStartStack();
  static int fired;
  fired = 0;
  tfClock.now = 0xFFFFFFFAu;
  uint32_t wraps = tfClock.wraps;
  StackTimer t{};
  tfTimerStart(&t, [](StackTimer*, uint32_t*, uint32_t*) { fired++; }, nullptr, nullptr, nullptr, 20, 0);
  FrameHarness::ticks(1);
  EXPECT_EQ(tfClock.now, 4u);
  EXPECT_EQ(tfClock.wraps, wraps + 1);
  EXPECT_EQ(fired, 0);
  FrameHarness::ticks(1);
  EXPECT_EQ(fired, 1);
}

TEST(TcpipTimer, RoutineMayReArmItselfAndPassLimitHolds) {
  tfTestStartStack();
  static int count;
  count = 0;
  StackTimer a{}, b{};
  auto rearm = [](StackTimer* t, uint32_t*, uint32_t*) {
    if (++count < 3) tfTimerStart(t, t->routine, nullptr, nullptr, nullptr, 10, 0);
  };
  tfTimerStart(&a, rearm, nullptr, nullptr, nullptr, 10, 0);
  FrameHarness::ticks(5);
  EXPECT_EQ(count, 3);
  static int hits;
  hits = 0;
  auto hit = [](StackTimer*, uint32_t*, uint32_t*) { hits++; };
  tfTimerStart(&a, hit, nullptr, nullptr, nullptr, 10, TF_TIMER_PERIODIC);
  tfTimerStart(&b, hit, nullptr, nullptr, nullptr, 10, TF_TIMER_PERIODIC | TF_TIMER_SUSPENDED);
  tfTimerSetPassLimit(1);
  FrameHarness::ticks(1);
  EXPECT_EQ(hits, 1);
  tfTimerSetPassLimit(0);
  tfTimerRestart(&b, 10);
  FrameHarness::ticks(1);
  EXPECT_EQ(hits, 3);
  EXPECT_EQ(tfTimerRemaining(&b), 10u);
  tfTimerCancel(&a);
  tfTimerCancel(&b);
  FrameHarness::ticks(1);
}

TEST(TcpipRandom, ShiftRegisterSeedAndStep) {
  struct Row { uint16_t a, b, x, y, x1, y1; } rows[] = {
      {0, 0xFFFF, 1, 0xFFFE, 2, 0xFFFC},
      {0x1234, 0x8001, 0x1234, 0x8001, 0x2468, 0x0003},
  };
  for (const Row& r : rows) {
    tfRandomSeed(r.a, r.b);
    EXPECT_EQ(tfRandomState.x, r.x);
    EXPECT_EQ(tfRandomState.y, r.y);
    tfRandomStep();
    EXPECT_EQ(tfRandomState.x, r.x1);
    EXPECT_EQ(tfRandomState.y, r.y1);
  }
  tfRandomSeed(0, 0xFFFF);
  EXPECT_EQ(tfRandom(), 0xFFFC0002u);
}

TEST(TcpipRandom, MixStepFollowsTheGeneratorRule) {
  uint16_t a = 1, b = 0xFFFE;
  tfMixStep(&a, &b, 0, 0);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 0xFFFC);
}

TEST(TcpipRandom, ChaChaBlockMatchesTheStandardVector) {
  // RFC 8439, section 2.3.2.
  uint32_t key[8];
  uint8_t kb[32];
  for (int i = 0; i < 32; ++i) kb[i] = static_cast<uint8_t>(i);
  std::memcpy(key, kb, 32);
  const uint8_t nb[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  uint32_t nonce[3];
  std::memcpy(nonce, nb, 12);
  uint8_t out[64];
  tfChaCha20Block(key, 1, nonce, out);
  const uint8_t expect[16] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15,
                              0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4};
  EXPECT_EQ(std::memcmp(out, expect, 16), 0);
}

TEST(TcpipRandom, SecureGeneratorDoesNotRepeatAcrossStarts) {
  // Two generators keyed at two starts must differ even with the same shift-register seed.
  tfRandomSecureInit();
  uint32_t a[4];
  for (auto& v : a) v = tfRandomSecure();
  tfRandomSecureInit();
  uint32_t b[4];
  for (auto& v : b) v = tfRandomSecure();
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(a[0], a[1]);
}

TEST(TcpipLock, NonBlockingWaitOnHeldLockLeavesCount) {
  tfTestStartStack();
  TfLock l{};
  tfLock(&l);
  EXPECT_EQ(tfLockWait(&l, 0), 1);
  EXPECT_EQ(l.count, 1u);
  tfUnlock(&l);
  EXPECT_EQ(l.count, 0u);
  EXPECT_EQ(tfLockWait(&l, 0), 0);
  tfUnlock(&l);
}

TEST(TcpipList, RingOperations) {
  tfTestStartStack();
  TfList list;
  tfListInit(&list);
  TfListNode n[3];
  tfListAppend(&list, &n[1]);
  tfListPushFront(&list, &n[0]);
  tfListAppend(&list, &n[2]);
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.first, &n[0]);
  EXPECT_EQ(list.last, &n[2]);
  auto match = [](TfListNode* node, void* key) -> int32_t { return node == *static_cast<TfListNode**>(key) ? 1 : 0; };
  EXPECT_EQ(tfListFind(&list, match, &n[2]), &n[2]);
  tfListRemove(&n[1], &list);
  EXPECT_EQ(n[0].next, &n[2]);
  EXPECT_EQ(n[1].next, nullptr);
  TfListNode r;
  tfListReplace(&n[2], &r);
  EXPECT_EQ(list.last, &r);
  EXPECT_EQ(tfListFind(&list, match, &n[1]), nullptr);
}

TEST(TcpipLock, ContendedLockIsHandedOverAndWaitQueueWakesEveryWaiter) {
  tfTestStartStack();
  // Four threads add to a counter under one stack lock; the total shows no update was lost.
  static TfLock lock{};
  static uint32_t counter;
  counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        tfLock(&lock);
        uint32_t v = counter;
        counter = v + 1;
        tfUnlock(&lock);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 8000u);
  EXPECT_EQ(lock.count, 0u);
  EXPECT_EQ(lock.hasSemaphore, 0);

  static TfWaitQueue queue{};
  static uint16_t seen[3];
  tfWaitQueuePost(&queue, &lock, 7);  // nobody waits: nothing happens
  EXPECT_EQ(queue.slot, nullptr);
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t) {
    waiters.emplace_back([t] {
      tfLock(&lock);
      seen[t] = tfWaitQueueWait(&queue, &lock);
      tfUnlock(&lock);
    });
  }
  // Wait by state: until all three are parked on the queue.
  for (;;) {
    tfLock(&lock);
    bool all = queue.slot && queue.waiters == 3;
    tfUnlock(&lock);
    if (all) break;
    std::this_thread::yield();
  }
  tfLock(&lock);
  tfWaitQueuePost(&queue, &lock, 261);
  tfUnlock(&lock);
  for (auto& w : waiters) w.join();
  for (uint16_t v : seen) EXPECT_EQ(v, 261);
  EXPECT_EQ(queue.slot, nullptr) << "the slot went back to the pool";
}

TEST(TcpipStart, ExplicitSettingsSurviveTheStart) {
  tfStackSetDefaults();
  tfSettings.arpRetries = 2;
  tfGlobals.settingsFlag = TF_INIT_MAGIC;
  ASSERT_EQ(tfStackStart(), 0);
  EXPECT_EQ(tfSettings.arpRetries, 2u);
  EXPECT_EQ(tfGlobals.settingsFlag, 0u);
  EXPECT_EQ(tfSettings.linkEntryLimit, 64u);
}

TEST(TcpipOs, ReportsGoToTheConsoleStream) {
  tfHostPortClearStreams();
  tfOsWarning("tfRouteAdd", "table full");
  EXPECT_EQ(tfHostPortStream(TF_PORT_STREAM_CONSOLE), "QRVNET: Warning in Function tfRouteAdd: table full\n");
  EXPECT_EQ(tfHostPortStream(TF_PORT_STREAM_DIAGNOSTIC), "");
  EXPECT_EXIT(tfOsFatal("tfIpForwardPacket", "Null device pointer in routing entry"),
              ::testing::ExitedWithCode(70),
              "QRVNET: Fatal Error in Function tfIpForwardPacket: Null device pointer in routing entry");
}

TEST(TcpipLink, MulticastTableCountsAndGrows) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  static int calls;
  static int32_t last_code;
  calls = 0;
  h.ifp->driverIoctl = [](NetInterface*, int32_t code, void*, int32_t) -> int32_t {
    ++calls;
    last_code = code;
    return 0;
  };
  uint8_t a[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 0), 0);
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 0), 0);
  EXPECT_EQ(calls, 1) << "a second add of a listed address only counts";
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 1), 0);
  EXPECT_EQ(h.ifp->multicastUsed, 1);
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 1), 0);
  EXPECT_EQ(h.ifp->multicastUsed, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 1), TF_ENOENT);
  for (uint8_t i = 0; i < 32; ++i) {
    a[5] = i;
    EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 0), 0);
  }
  a[5] = 200;
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 0), TF_ENOBUFS) << "the table grows twice, to 32";
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, nullptr, 0), 0);
  EXPECT_EQ(last_code, 0x1000);
  int before = calls;
  a[5] = 3;
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, a, 1), 0);
  EXPECT_EQ(calls, before) << "no address list while all multicast is on";
  EXPECT_EQ(tfLinkMulticastUpdate(h.ifp, nullptr, 1), 0);
  EXPECT_EQ(last_code, 0x0800);
}

// The word-wide checksum against a plain byte-pair sum (the harness's): every length and
// alignment in a range, with a starting sum, and a chain whose segments split words.
TEST(TcpipChecksum, MatchesBytePairSumAtEveryLengthAndAlignment) {
  tfTestStartStack();
  uint8_t data[300];
  uint32_t x = 12345;
  for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
  for (uint32_t offset = 0; offset < 4; ++offset) {
    for (uint32_t n = 0; n + offset <= sizeof data && n < 280; n += 2) {
      uint32_t start = (offset * 7919u + n) & 0x1FFFF;
      uint32_t want = static_cast<uint16_t>(~tfSum(data + offset, n, start));
      uint32_t got = tfChecksumCore(n / 2, data + offset, start);
      ASSERT_EQ(got, want) << "offset " << offset << " length " << n;
    }
  }
  // A chain of three segments of odd lengths over the same bytes.
  NetPacket* a = tfPacketAlloc(0, 101, 0);
  NetPacket* b = tfPacketAlloc(0, 57, 0);
  NetPacket* c = tfPacketAlloc(0, 142, 0);
  ASSERT_TRUE(a && b && c);
  memcpy(a->data, data, 101);
  memcpy(b->data, data + 101, 57);
  memcpy(c->data, data + 158, 142);
  a->nextSegment = b;
  b->nextSegment = c;
  a->totalLength = 300;
  a->extraSegments = 2;
  EXPECT_EQ(tfPacketChecksumFrom(a, 300, 0x1234), tfSum(data, 300, 0x1234));
  EXPECT_EQ(tfPacketChecksum(a, 300, nullptr, 0), tfSum(data, 300));
  tfPacketFree(a);
}
