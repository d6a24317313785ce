// Identification of the part at a base address: the CFI query probe, which fills a writable row
// of its own for every part it identifies, and the JEDEC read-identifier and autoselect probes,
// whose ids select a row of the device table.
#pragma once

#include <stdint.h>

#include "storage/flash/flash.h"

// The row every CFI identification starts from.  Each identified part gets a copy of its own
// (FLASH_CFI_ROWS of them), so identifying a second part never changes how the first is driven.
extern const FlashChip CfiGenericChip;
#define FLASH_CFI_ROWS 16

// Tries the CFI layouts in turn; on success binds the part's own row to the handle, returns the
// part to read-array mode and answers 1.  Answers 0 (handle unchanged) when no layout answered,
// or when every row is in use by other parts.
uint32_t CFI_probe(FlashHandle* flash);
// Whether a row is one of the rows CFI identification fills.
uint32_t CFI_isGenericRow(const FlashChip* chip);
// Releases every CFI row (for tests that start the system afresh).
void CFI_releaseRows(void);

// The seven names a CFI identification gives its row.
extern const char* const CfiConfigNames[7];

// JEDEC identification.  Answers 1 when the part answered, with its manufacturer and device ids,
// the width of one chip and the width of the bus; the outputs start as 0, 0 and no width.
uint32_t JEDEC_identify(uint32_t base, uint8_t* manufacturerId, uint16_t* deviceId,
                        FlashWidth* chipWidth, FlashWidth* flashWidth, uint32_t* status);

// The MCU-internal rows that only their fixed names select.
extern const FlashChip FlashChipPPC563C3F;
extern const FlashChip FlashChipPPC565C3F;
