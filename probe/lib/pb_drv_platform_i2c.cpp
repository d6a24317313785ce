/*
 * Polled I2C master for two IIC controllers. A device number is looked up in a fixed table that
 * gives its bus, address and EEPROM geometry. Each send or read first goes through prepare, which
 * initialises the bus on first use and loads the address register. It then issues short transfer
 * commands and waits for each one by polling. Commands are chained until the last one of a call
 * made with stop set, so several calls can form one bus transaction. A timeout resets the
 * controller, and only the first piece of a call is retried.
 */
#include "probe/lib/pb_drv_platform_i2c.h"

#include "probe/lib/pb_board_port.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/pb_timebase.h"

namespace {

const char kModule[] = "pb_drv_platform_i2c";

struct i2c_device_entry {
  int8_t dev;
  int8_t bus;
  // 8-bit form with the low bit clear; the direction comes from IIC_CNTL_RW, not from this byte.
  uint8_t address;
  uint8_t eeprom;
  uint16_t page;
  uint8_t address_bytes;
  uint32_t size;  // 0: no size entry
};

// The numbers have gaps (3, 12 and 23, for example), so rows are found by searching for dev, not
// by index.
const i2c_device_entry kDevices[] = {
    {0, 0, 0xA0, 1, 64, 2, 32768}, {1, 0, 0xAA, 1, 16, 1, 256},  {2, 1, 0x56, 1, 16, 1, 0},
    {4, 1, 0xA2, 1, 16, 1, 256},   {10, 0, 0xA8, 1, 16, 1, 256}, {11, 0, 0x68, 0, 0, 0, 0},
    {13, 1, 0x40, 0, 0, 0, 0},     {14, 1, 0x98, 0, 0, 0, 0},    {15, 1, 0xC4, 0, 0, 0, 0},
    {16, 1, 0xA0, 1, 32, 2, 4096}, {17, 1, 0x90, 0, 0, 0, 0},    {18, 1, 0x98, 0, 0, 0, 0},
    {19, 1, 0xAA, 1, 32, 2, 4096}, {20, 1, 0xA6, 1, 32, 2, 4096}, {21, 1, 0xC8, 0, 0, 0, 0},
    {22, 1, 0xC0, 0, 0, 0, 0},     {24, 1, 0xAC, 1, 16, 1, 256}, {25, 1, 0xAE, 1, 16, 1, 256},
    {26, 1, 0xA4, 1, 16, 1, 256},  {27, 1, 0x42, 0, 0, 0, 0},    {28, 1, 0x52, 0, 0, 0, 0},
    {29, 1, 0x50, 0, 0, 0, 0},     {30, 1, 0xA8, 1, 32, 2, 8192}, {31, 1, 0x9C, 0, 0, 0, 0},
    {32, 1, 0x58, 0, 0, 0, 0},     {33, 1, 0x8A, 0, 0, 0, 0},    {34, 1, 0x5A, 0, 0, 0, 0},
    {35, 1, 0xE0, 0, 0, 0, 0},
};

// Set up by the first transfer on the bus; two first users store the same value.
uint32_t bus_initialised[2];
// In timebase ticks; 0 means not worked out yet, and the first wait fills it in.
uint64_t transfer_timeout_ticks;

const i2c_device_entry* lookup(int dev) {
  for (const i2c_device_entry& e : kDevices)
    if (e.dev == dev) return &e;
  return nullptr;
}

// The caller passes its own __LINE__, so the report names the failed check and not this helper.
void raise_dtrap(int line) {
  const err_location where = {kModule, line, "dtrap()"};
  dtrap(&where);
}

uint32_t reg(int bus, uint32_t offset) {
  return PB_PERIPH_BASE + (bus ? PB_IIC1_OFFSET : PB_IIC0_OFFSET) + offset;
}
uint8_t rd(int bus, uint32_t offset) { return pb_port_read_device8(reg(bus, offset)); }
void wr(int bus, uint32_t offset, uint8_t value) { pb_port_write_device8(reg(bus, offset), value); }

// Bus and address of a device, the bus set up; false for a number that is not a device.
bool prepare(int dev, int* bus) {
  const i2c_device_entry* e = lookup(dev);
  if (!e) {
    raise_dtrap(__LINE__);
    return false;
  }
  *bus = e->bus;
  if (!bus_initialised[e->bus]) i2c_bus_init(e->bus);
  wr(e->bus, IIC_LMADR, e->address);
  wr(e->bus, IIC_HMADR, 0);
  pb_delay_us(1);
  return true;
}

}  // namespace

// Clears software state only and touches no register; the next transfer on each bus runs
// i2c_bus_init again.
void i2c_driver_reset(void) {
  bus_initialised[0] = bus_initialised[1] = 0;
  transfer_timeout_ticks = 0;
}

int i2c_device_bus(int dev) {
  const i2c_device_entry* e = lookup(dev);
  if (!e) {
    raise_dtrap(__LINE__);
    return -1;
  }
  return e->bus;
}

uint8_t i2c_device_address(int dev) {
  const i2c_device_entry* e = lookup(dev);
  if (!e) {
    raise_dtrap(__LINE__);
    return 0;
  }
  return e->address;
}

// The answer is an error code, so ERR_NONE means yes. An unknown number gives ERR_GENERAL without
// a trap, unlike the other queries.
err_code i2c_is_eeprom_device(int dev) {
  const i2c_device_entry* e = lookup(dev);
  return e && e->eeprom ? ERR_NONE : ERR_GENERAL;
}

// The fallback is 1 and not 0, so dividing by the result stays defined.
uint32_t i2c_eeprom_page_size(int dev) {
  const i2c_device_entry* e = lookup(dev);
  if (!e || !e->eeprom) {
    raise_dtrap(__LINE__);
    return 1;
  }
  return e->page;
}

// Traps for an EEPROM without a size entry too, such as device 2, whose page size can still be
// asked for.
uint32_t i2c_eeprom_size(int dev) {
  const i2c_device_entry* e = lookup(dev);
  if (!e || !e->size) {
    raise_dtrap(__LINE__);
    return 0;
  }
  return e->size;
}

uint32_t i2c_eeprom_address_bytes(int dev) {
  const i2c_device_entry* e = lookup(dev);
  if (!e || !e->eeprom) {
    raise_dtrap(__LINE__);
    return 0;
  }
  return e->address_bytes;
}

// Nothing to do: the controller makes the start condition itself when a transfer command sets
// IIC_CNTL_PT.
err_code i2c_start(int dev, int repeated) {
  (void)dev;
  (void)repeated;
  return ERR_NONE;
}

void i2c_flush_buffers(int bus) {
  uint8_t m = rd(bus, IIC_MDCNTL);
  wr(bus, IIC_MDCNTL, m | IIC_MDCNTL_FSDB | IIC_MDCNTL_FMDB);
  pb_delay_us(1);
  wr(bus, IIC_MDCNTL, rd(bus, IIC_MDCNTL) & uint8_t(~(IIC_MDCNTL_FSDB | IIC_MDCNTL_FMDB)));
  pb_delay_us(1);
}

void i2c_bus_init(int bus) {
  wr(bus, IIC_XTCNTLSS, rd(bus, IIC_XTCNTLSS) | IIC_XTCNTLSS_SRST);
  pb_delay_us(10);
  wr(bus, IIC_XTCNTLSS, rd(bus, IIC_XTCNTLSS) & uint8_t(~IIC_XTCNTLSS_SRST));
  pb_delay_us(10);
  wr(bus, IIC_CLKDIV, 6);
  wr(bus, IIC_MDCNTL, IIC_MDCNTL_EUBS);
  pb_delay_us(10);
  // Replaces the whole register, so EUBS does not stay set; the flush below keeps this mode, as it
  // changes only its own two bits.
  wr(bus, IIC_MDCNTL, IIC_MDCNTL_FSM);
  pb_delay_us(10);
  i2c_flush_buffers(bus);
  bus_initialised[bus] = 1;
}

// These bits are cleared by writing ones. A stale SCMP would end the next wait early, and a stale
// XFRA would look like an abort.
void i2c_clear_status(int bus) {
  wr(bus, IIC_STS, IIC_STS_SCMP);
  wr(bus, IIC_EXTSTS, IIC_EXTSTS_XFRA);
}

// ERR_NONE means the transfer ended, not that it worked: an error status also returns it, so
// callers must check XFRA afterwards. With last set, it also waits until the stop is complete and
// the bus is free.
err_code i2c_wait_transfer(int bus, int last) {
  if (transfer_timeout_ticks == 0) transfer_timeout_ticks = pb_timebase_ms_ticks(100);
  uint64_t start = pb_timebase_read();
  for (;;) {
    uint8_t cntl = rd(bus, IIC_CNTL);
    uint8_t sts = rd(bus, IIC_STS);
    if (sts & IIC_STS_ERR) return ERR_NONE;
    bool done = !(cntl & IIC_CNTL_PT) && !(sts & IIC_STS_PT);
    if (done && last)
      done = (sts & IIC_STS_SCMP) && (rd(bus, IIC_EXTSTS) & IIC_EXTSTS_BCS) == IIC_EXTSTS_BCS_FREE;
    if (done) return ERR_NONE;
    if (pb_timebase_read() - start > transfer_timeout_ticks) return ERR_TIMEOUT;
  }
}

// Sends up to 4 bytes per command. With count 10 and stop set, the chunks are 4, 4 and 2, and only
// the last goes without CHT; with stop 0 every chunk is chained.
err_code i2c_send_bytes(int dev, const uint8_t* data, int count, int stop) {
  int bus = 0;
  if (!prepare(dev, &bus)) return ERR_GENERAL;
  // Data left in the master buffer would go out ahead of ours.
  if (rd(bus, IIC_STS) & IIC_STS_MDBS) i2c_bus_init(bus);
  if (count <= 0) return ERR_NONE;
  int sent = 0;
  while (sent < count) {
    int chunk = count - sent < 4 ? count - sent : 4;
    int last = (sent + chunk == count) && stop;
    err_code result = ERR_NONE;
    for (int attempt = 0; attempt < I2C_TRANSFER_ATTEMPTS; attempt++) {
      i2c_clear_status(bus);
      // Filled again on each attempt, because the reset after a timeout flushes the buffer.
      for (int i = 0; i < chunk; i++) wr(bus, IIC_MDBUF, data[sent + i]);
      if (chunk < 1 || chunk > 4) raise_dtrap(__LINE__);
      wr(bus, IIC_CNTL,
         uint8_t(IIC_CNTL_PT | (last ? 0 : IIC_CNTL_CHT) | ((chunk - 1) << 4)));
      result = i2c_wait_transfer(bus, last);
      if (result != ERR_NONE) {
        pb_printf("I2C: write completion timeout!\n");
        i2c_bus_init(bus);
        // Once a chunk has gone out, the reset has broken the transaction, and the part would take
        // the remaining bytes as the start of a new one.
        if (sent > 0)
          return err_set_at(ERR_TIMEOUT, kModule, __LINE__, nullptr, "I2C Write Timeout");
        continue;
      }
      if (rd(bus, IIC_EXTSTS) & IIC_EXTSTS_XFRA) {
        // Not acknowledged: retrying would not change the part's mind.
        i2c_flush_buffers(bus);
        return err_set_at(ERR_GENERAL, kModule, __LINE__, nullptr, "I2C Write Aborted");
      }
      break;
    }
    if (result != ERR_NONE)
      return err_set_at(result, kModule, __LINE__, nullptr,
                        "I2C: Retry limit exceeded, giving up...");
    sent += chunk;
  }
  return ERR_NONE;
}

// Reads one byte per command, chained like the sends. A null buffer discards the data. Unlike a
// write, an abort on the first byte is retried.
err_code i2c_read_bytes(int dev, uint8_t* buffer, int count, int stop) {
  int bus = 0;
  if (!prepare(dev, &bus)) return ERR_GENERAL;
  if (rd(bus, IIC_STS) & IIC_STS_MDBS) i2c_flush_buffers(bus);
  if (count <= 0) return ERR_NONE;
  for (int got = 0; got < count; got++) {
    int last = (got + 1 == count) && stop;
    err_code result = ERR_GENERAL;
    int attempt = 0;
    for (; attempt < I2C_TRANSFER_ATTEMPTS; attempt++) {
      i2c_clear_status(bus);
      wr(bus, IIC_CNTL, uint8_t(IIC_CNTL_PT | IIC_CNTL_RW | (last ? 0 : IIC_CNTL_CHT)));
      result = i2c_wait_transfer(bus, last);
      if (result != ERR_NONE) {
        pb_printf("I2C: read completion timeout!\n");
        i2c_bus_init(bus);
        if (got > 0)
          return err_set_at(ERR_TIMEOUT, kModule, __LINE__, nullptr, "I2C Read Timeout");
        continue;
      }
      if (rd(bus, IIC_EXTSTS) & IIC_EXTSTS_XFRA) {
        pb_printf("I2C: Aborted transfer (read)!\n");
        i2c_bus_init(bus);
        // The wait returned ERR_NONE for this abort, so the error must be set here for the report
        // after the last attempt.
        result = ERR_GENERAL;
        if (got > 0)
          return err_set_at(ERR_GENERAL, kModule, __LINE__, nullptr, "I2C Read Aborted");
        continue;
      }
      // Read even without a buffer, since reading is what empties the master buffer for the next
      // byte.
      uint8_t b = rd(bus, IIC_MDBUF);
      if (buffer) buffer[got] = b;
      if (rd(bus, IIC_STS) & IIC_STS_MDBS)
        pb_printf("I2C: Master buffer not clear after read!\n");
      break;
    }
    // A successful byte leaves the loop by break with attempt below the limit; equality means
    // every attempt failed.
    if (attempt == I2C_TRANSFER_ATTEMPTS)
      return err_set_at(result, kModule, __LINE__, nullptr,
                        "I2C: Retry limit exceeded, giving up...");
  }
  return ERR_NONE;
}
