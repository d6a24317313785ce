// The levels in use by any interrupt source, as a red-black tree over the levels 0 to 511.
// The node of a level is the level itself (a static array; 512 is the nil node), and each node
// counts the sources at its level.  Answers the greatest level in use that is not above a given
// level in logarithmic time, whatever the number of controllers.
#pragma once

#include <stdint.h>

namespace level_tree {

constexpr uint32_t kNil = 512;

void Clear();
// One more source at level (0 to 511).
void Add(uint32_t level);
// One source less at level; the node goes when its count reaches zero.
void Remove(uint32_t level);
// The greatest level in use that is not above level; 0 when there is none.
uint32_t Floor(uint32_t level);
uint32_t Smallest();  // kNil when empty
uint32_t Count(uint32_t level);
// For checks: every red-black rule holds and the counts are non-zero.
bool Valid();

}  // namespace level_tree
