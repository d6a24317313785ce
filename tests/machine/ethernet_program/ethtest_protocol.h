// What the Ethernet test program and the tests that drive it over the wire agree on: the
// frame types of its commands and of the kernel hook fixture, and the scripted table.  The
// Python side (ethtest.py) spells the same numbers out; the table's rows are built the same
// way on both sides from these few words.
#pragma once

#include <stdint.h>

// A command to the program (addressed to its MAC or broadcast) and its answer carry this
// EtherType; the payload is ASCII, NUL-padded.  Frames of the hook fixture's type are taken
// by the kernel's mini-stack hook; script frames carry the third.
constexpr uint16_t kEthtestCommandType = 0x88B5;
constexpr uint16_t kEthtestHookType = 0x88B6;
constexpr uint16_t kEthtestScriptType = 0x88B7;

// The scripted table: row i is a frame of kEthtestScript[i].Length bytes (header included)
// sent in kEthtestScript[i].Pieces buffers (1: a pool buffer; more: one gathered Write).  Its
// payload byte j (counted from the first byte after the 14-byte header) is (7 * i + j) & 0xFF;
// gathered pieces are equal parts of the frame, the last taking what is left.
struct EthtestScriptRow {
  uint16_t Length;
  uint8_t Pieces;
};
constexpr EthtestScriptRow kEthtestScript[] = {
    {60, 1},  {14, 1},  {100, 2}, {1514, 8}, {333, 3}, {64, 4},  {1000, 5},
    {1500, 6}, {128, 7}, {1514, 1}, {61, 2},  {42, 8},  {15, 1},  {600, 2},
};
constexpr uint32_t kEthtestScriptRows = sizeof kEthtestScript / sizeof kEthtestScript[0];
