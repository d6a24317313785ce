/*
 * Backs the kernel's board operations with one plain structure, so that kernel code runs on a host
 * and tests can set and inspect what it touches. InstallFakeBoard fills the static table and
 * points BoardOperations at it; from then on register, MSR and time base accesses through the
 * table end in fake_board. Tests set their own values after that call, since it clears everything.
 */
#include "tests/unit/kernel/support/fake_board.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"

FakeBoard fake_board;

namespace {

board_u32 ReadSpr(board_u32 n) {
  // The time base moves on with every read of its lower half.
  if (n == BOARD_SPR_TBL_READ) {
    // The step comes before the value is returned, so a carry can fall between a read of the upper
    // half and this one.
    fake_board.time_base += fake_board.time_step;
    return board_u32(fake_board.time_base);
  }
  if (n == BOARD_SPR_TBU_READ) return board_u32(fake_board.time_base >> 32);
  return n < 1024 ? fake_board.spr[n] : 0;
}
void WriteSpr(board_u32 n, board_u32 v) {
  if (n == BOARD_SPR_TSR && (v & BOARD_TSR_ENW)) fake_board.watchdog_kicks++;
  // Each half is written alone and leaves the other as it was.
  if (n == BOARD_SPR_TBL_WRITE) fake_board.time_base = (fake_board.time_base & ~0xffffffffull) | v;
  if (n == BOARD_SPR_TBU_WRITE)
    fake_board.time_base = (uint64_t(v) << 32) | (fake_board.time_base & 0xffffffffull);
  if (n < 1024) fake_board.spr[n] = v;
}
board_u32 ReadMsr() { return fake_board.msr; }
void WriteMsr(board_u32 v) { fake_board.msr = v; }
// Moves on by one per call, whatever time_step is.
board_u64 ReadTb() { return ++fake_board.time_base; }
void CacheOp(board_u32, board_u32, board_u32) {}
void Wait() { fake_board.waits++; }
void WriteTlb(board_u32, board_u32, board_u32) {}
board_u32 ReadTlb(board_u32, board_u32) { return 0; }

BoardOps table;

}  // namespace

void InstallFakeBoard() {
  memset(&fake_board, 0, sizeof fake_board);
  memset(&table, 0, sizeof table);
  // Must follow the clearing: with a step of 0, a loop waiting on the lower half would never end.
  fake_board.time_step = 1;
  table.magic = BOARD_OPS_MAGIC;
  table.version = BOARD_OPS_VERSION;
  table.size = sizeof table;
  table.ReadSPR = ReadSpr;
  table.WriteSPR = WriteSpr;
  table.ReadMSR = ReadMsr;
  table.WriteMSR = WriteMsr;
  table.ReadTimeBase = ReadTb;
  table.CacheOp = CacheOp;
  table.WaitForInterrupt = Wait;
  table.WriteTLB = WriteTlb;
  table.ReadTLB = ReadTlb;
  BoardOperations = &table;
}

// The kernel panic ends a host test at once, naming what the kernel passed.
void INTERRUPT_Panic(const char* name, int32_t number) {
  fprintf(stderr, "INTERRUPT_Panic(%s, %d) Called\n", name ? name : "NULL", int(number));
  abort();
}
