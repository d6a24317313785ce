#include "probe/lib/pb_eep_partition.h"

#include <string.h>

#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_i2c.h"

namespace {

const char kModule[] = "pb_eep_partition";

// Runs a locked operation and releases the lock whatever it returns.
template <typename F>
err_code locked(int dev, F&& body) {
  PB_TRY(kModule, "i2c_lock(dev)", i2c_lock(dev));
  err_code r = body();
  i2c_unlock(dev);
  return r;
}

// The same for the range operations, which record their own texts.
template <typename F>
err_code part_locked(const eep_part_info* part, F&& body) {
  int dev = int(part->dev);
  PB_TRY(kModule, "i2c_lock(part->dev)", i2c_lock(dev));
  err_code r = body(dev);
  i2c_unlock(dev);
  return r;
}

// The checks of a table read from the part: 0, 27 (magic or CRC) or 1 (shape).
err_code check_table(int dev, const eep_partition_table* table) {
  if (table->magic != EEP_TABLE_MAGIC || table->crc != eep_table_crc(table)) return ERR_CRC;
  if (table->header_length < EEP_TABLE_BYTES || table->count > EEP_MAX_PARTITIONS)
    return ERR_GENERAL;
  uint32_t size = i2c_eeprom_size(dev);
  for (int i = 0; i < table->count; i++)
    if (!eep_range_inside(table->entries[i].offset, table->entries[i].length, size))
      return ERR_GENERAL;
  return ERR_NONE;
}

// Reads the stored table into *table and checks it.  A failed transfer is never a bad table:
// the read is tried again as the driver tries a transfer (a part busy with a write cycle, or
// one NACK on a noisy bus, goes away), and when every attempt fails the I2C error is answered
// with *table left as it was and *unreachable set.  Only the last failure is recorded.  A table
// that reads but fails its checks is read once more before it counts as absent (its magic
// overwritten), so that one flipped bit does not make the caller build a fresh table over the
// partitions.
err_code read_table(int dev, eep_partition_table* table, bool* unreachable) {
  if (unreachable) *unreachable = false;
  return locked(dev, [&]() -> err_code {
    err_code r = ERR_NONE;
    int transfers = 0, checked = 0;
    while (checked < 2) {
      uint8_t bytes[EEP_TABLE_BYTES];
      memset(bytes, 0, sizeof bytes);
      bool last_try = transfers + 1 == I2C_TRANSFER_ATTEMPTS;
      if (!last_try) err_stack_lock();
      r = pb_eeprom_read(dev, 0, bytes, EEP_TABLE_BYTES);
      if (!last_try) err_stack_unlock();
      if (r != ERR_NONE) {
        if (++transfers < I2C_TRANSFER_ATTEMPTS) continue;
        if (unreachable) *unreachable = true;
        static const err_location where = {
            kModule, __LINE__, "pb_eeprom_read(dev, 0, (void*)table, sizeof(*table))"};
        return err_push_at(r, &where);
      }
      eep_table_decode(bytes, table);
      r = check_table(dev, table);
      if (r == ERR_NONE) return ERR_NONE;
      checked++;
    }
    table->magic = EEP_TABLE_INVALID;
    return r;
  });
}

// A part range: inside the partition and inside the part the partition lives on.
bool part_range_ok(const eep_part_info* part, uint32_t offset, uint32_t length) {
  if (!eep_range_inside(offset, length, part->length)) return false;
  if (i2c_is_eeprom_device(int(part->dev)) != ERR_NONE) return true;  // the access reports it
  uint32_t size = i2c_eeprom_size(int(part->dev));
  return eep_range_inside(part->offset, part->length, size);
}

}  // namespace

void eep_table_encode(const eep_partition_table* t, uint8_t out[EEP_TABLE_BYTES]) {
  memset(out, 0, EEP_TABLE_BYTES);
  pb_be32_store(out, t->magic);
  out[4] = t->count;
  out[5] = t->reserved;
  pb_be16_store(out + 6, t->header_length);
  for (uint32_t i = 0; i < EEP_MAX_PARTITIONS; i++) {
    uint8_t* e = out + 8 + 12 * i;
    e[0] = t->entries[i].type;
    e[1] = t->entries[i].flags;
    e[2] = t->entries[i].reserved[0];
    e[3] = t->entries[i].reserved[1];
    pb_be32_store(e + 4, t->entries[i].offset);
    pb_be32_store(e + 8, t->entries[i].length);
  }
  pb_be32_store(out + 104, t->crc);
}

void eep_table_decode(const uint8_t in[EEP_TABLE_BYTES], eep_partition_table* t) {
  t->magic = pb_be32_load(in);
  t->count = in[4];
  t->reserved = in[5];
  t->header_length = pb_be16_load(in + 6);
  for (uint32_t i = 0; i < EEP_MAX_PARTITIONS; i++) {
    const uint8_t* e = in + 8 + 12 * i;
    t->entries[i].type = e[0];
    t->entries[i].flags = e[1];
    t->entries[i].reserved[0] = e[2];
    t->entries[i].reserved[1] = e[3];
    t->entries[i].offset = pb_be32_load(e + 4);
    t->entries[i].length = pb_be32_load(e + 8);
  }
  t->crc = pb_be32_load(in + 104);
}

uint32_t eep_table_crc(const eep_partition_table* table) {
  uint8_t bytes[EEP_TABLE_BYTES];
  eep_table_encode(table, bytes);
  uint32_t covered = table->header_length < EEP_TABLE_BYTES ? table->header_length
                                                            : EEP_TABLE_BYTES;
  return pb_crc32(PB_CRC32_START, bytes, int32_t(covered) - 4);
}

bool eep_table_valid(const eep_partition_table* table) {
  return table->magic == EEP_TABLE_MAGIC;
}

err_code eep_read_partition_table(int dev, eep_partition_table* table) {
  return read_table(dev, table, nullptr);
}

err_code eep_write_partition_table(int dev, eep_partition_table* table) {
  if (!eep_table_valid(table)) return ERR_INVALID_PARAMETER;
  table->crc = eep_table_crc(table);
  uint8_t bytes[EEP_TABLE_BYTES];
  eep_table_encode(table, bytes);
  uint32_t length = table->header_length < EEP_TABLE_BYTES ? table->header_length
                                                           : EEP_TABLE_BYTES;
  return locked(dev, [&]() -> err_code {
    PB_TRY(kModule, "pb_eeprom_write(dev, 0, (void*)table, table->header_length)",
           pb_eeprom_write(dev, 0, bytes, length));
    return ERR_NONE;
  });
}

err_code eep_make_partition_table(eep_partition_table* table) {
  memset(table, 0, sizeof *table);
  table->magic = EEP_TABLE_MAGIC;
  table->header_length = EEP_TABLE_BYTES;
  table->crc = eep_table_crc(table);
  return ERR_NONE;
}

err_code eep_find_partition(const eep_partition_table* table, uint32_t type, int start,
                            int* index) {
  int count = table->count < EEP_MAX_PARTITIONS ? table->count : int(EEP_MAX_PARTITIONS);
  for (int i = start < 0 ? 0 : start; i < count; i++) {
    if (table->entries[i].type == type) {
      *index = i;
      return ERR_NONE;
    }
  }
  return ERR_NO_MATCH;
}

err_code eep_add_partition(int dev, eep_partition_table* table, uint32_t type, uint32_t offset,
                           uint32_t length, int* index) {
  int count = table->count < EEP_MAX_PARTITIONS ? table->count : int(EEP_MAX_PARTITIONS);
  int slot = -1;
  for (int i = 0; i < count; i++) {
    if (table->entries[i].type == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    if (table->count >= EEP_MAX_PARTITIONS) return ERR_NO_MEMORY;
    slot = table->count;
  }
  if (!eep_range_inside(offset, length, i2c_eeprom_size(dev))) return ERR_NO_MEMORY;
  if (slot == table->count) table->count++;
  table->entries[slot].type = uint8_t(type);
  table->entries[slot].offset = offset;
  table->entries[slot].length = length;
  *index = slot;
  return ERR_NONE;
}

err_code eep_alloc_partition(int dev, eep_partition_table* table, uint32_t type,
                             uint32_t req_length, int* index) {
  uint64_t end = table->header_length;
  int count = table->count < EEP_MAX_PARTITIONS ? table->count : int(EEP_MAX_PARTITIONS);
  for (int i = 0; i < count; i++) {
    uint64_t e = uint64_t(table->entries[i].offset) + table->entries[i].length;
    if (e > end) end = e;
  }
  uint64_t page = i2c_eeprom_page_size(dev);
  end = (end + page - 1) / page * page;
  if (end > 0xFFFFFFFFu) return ERR_NO_MEMORY;
  return eep_add_partition(dev, table, type, uint32_t(end), req_length, index);
}

err_code eep_get_part_info(const eep_partition_table* table, int index, eep_part_info* part) {
  if (!eep_table_valid(table)) return ERR_GENERAL;
  if (index < 0 || index >= table->count || index >= int(EEP_MAX_PARTITIONS) ||
      table->entries[index].type == 0)
    return ERR_NO_MATCH;
  const eep_partition_entry& e = table->entries[index];
  part->type = e.type;
  part->index = uint8_t(index);
  part->flags = e.flags;
  part->pad[0] = part->pad[1] = 0;
  part->offset = e.offset;
  part->length = e.length;
  return ERR_NONE;
}

err_code eep_find_or_create_partition(int dev, eep_partition_table* table, uint32_t type,
                                      eep_part_info* part, uint32_t req_length) {
  return locked(dev, [&]() -> err_code {
    if (!eep_table_valid(table)) {
      bool unreachable = false;
      err_stack_lock();
      err_code r = read_table(dev, table, &unreachable);
      err_stack_unlock();
      if (unreachable) {
        // The part could not be reached (an aborted transfer answers 1, as a table of the
        // wrong shape does): a table built now would replace one that was merely unreadable
        // and lose every other partition, so nothing is written.
        static const err_location where = {kModule, __LINE__,
                                           "eep_read_partition_table(dev, table)"};
        return err_push_at(r, &where);
      }
      if (r != ERR_NONE)
        PB_TRY(kModule, "eep_make_partition_table(table)", eep_make_partition_table(table));
    }
    int index = -1;
    if (eep_find_partition(table, type, 0, &index) != ERR_NONE) {
      err_clear();
      PB_TRY(kModule, "eep_alloc_partition(dev, table, type, req_length, &index)",
             eep_alloc_partition(dev, table, type, req_length, &index));
      PB_TRY(kModule, "eep_write_partition_table(dev, table)",
             eep_write_partition_table(dev, table));
    }
    part->dev = uint32_t(dev);
    PB_TRY(kModule, "eep_get_part_info(table, index, part)",
           eep_get_part_info(table, index, part));
    return ERR_NONE;
  });
}

err_code eep_part_read(const eep_part_info* part, uint32_t offset, uint8_t* buffer,
                       uint32_t length) {
  if (!part_range_ok(part, offset, length)) return ERR_EEP_RANGE;
  return part_locked(part, [&](int dev) -> err_code {
    PB_TRY(kModule, "pb_eeprom_read(part->dev, part->offset + offset, buffer, length)",
           pb_eeprom_read(dev, part->offset + offset, buffer, length));
    return ERR_NONE;
  });
}

err_code eep_part_write(const eep_part_info* part, uint32_t offset, const uint8_t* buffer,
                        uint32_t length) {
  if (!part_range_ok(part, offset, length)) return ERR_EEP_RANGE;
  return part_locked(part, [&](int dev) -> err_code {
    PB_TRY(kModule, "pb_eeprom_write(part->dev, part->offset + offset, buffer, length)",
           pb_eeprom_write(dev, part->offset + offset, buffer, length));
    return ERR_NONE;
  });
}

err_code eep_part_update(const eep_part_info* part, uint32_t offset, const uint8_t* old_data,
                         const uint8_t* new_data, uint32_t length) {
  if (!part_range_ok(part, offset, length)) return ERR_EEP_RANGE;
  return part_locked(part, [&](int dev) -> err_code {
    PB_TRY(kModule, "pb_eeprom_update(part->dev, part->offset + offset, old, new, length)",
           pb_eeprom_update(dev, part->offset + offset, old_data, new_data, length));
    return ERR_NONE;
  });
}
