#pragma once
// The I2C master driver: the board's two IIC controllers, polled, and the table that names every
// I2C part of the board by a small device number.
//
// A write goes out in controller transfers of up to four bytes, a read one byte per transfer;
// each transfer has 100 ms to finish and a transfer that moved nothing yet is retried.  Callers
// serialise the buses with i2c_lock (pb_i2c.h); the driver keeps no lock.
#include <stdint.h>

#include "probe/lib/pb_error.h"

// The peripheral window and the controllers in it.
constexpr uint32_t PB_PERIPH_BASE = 0xE0000000u;
constexpr uint32_t PB_IIC0_OFFSET = 0x400u;
constexpr uint32_t PB_IIC1_OFFSET = 0x500u;

// Controller registers (offsets) and bits.
enum : uint32_t {
  IIC_MDBUF = 0x00, IIC_LMADR = 0x04, IIC_HMADR = 0x05, IIC_CNTL = 0x06, IIC_MDCNTL = 0x07,
  IIC_STS = 0x08, IIC_EXTSTS = 0x09, IIC_CLKDIV = 0x0C, IIC_XTCNTLSS = 0x0F,
};
enum : uint8_t {
  IIC_CNTL_PT = 0x01, IIC_CNTL_RW = 0x02, IIC_CNTL_CHT = 0x04,
  IIC_MDCNTL_FSDB = 0x80, IIC_MDCNTL_FMDB = 0x40, IIC_MDCNTL_FSM = 0x10, IIC_MDCNTL_EUBS = 0x02,
  IIC_STS_PT = 0x01, IIC_STS_ERR = 0x04, IIC_STS_SCMP = 0x08, IIC_STS_MDBS = 0x20,
  IIC_EXTSTS_XFRA = 0x01, IIC_EXTSTS_BCS = 0x70, IIC_EXTSTS_BCS_FREE = 0x40,
  IIC_XTCNTLSS_SRST = 0x01,
};

// Attempts the driver gives one transfer that moved nothing yet; callers that retry a whole
// message after a failed transfer give it as many.
constexpr int I2C_TRANSFER_ATTEMPTS = 5;

// Device numbers with a fixed role.
enum : int {
  I2C_DEV_CONFIG_EEPROM = 0,
  I2C_DEV_BOARD_ID_EEPROM = 26,
  I2C_DEV_POD_ID_EEPROM = 30,
  I2C_DEV_TMP421 = 31,
};

int i2c_device_bus(int dev);
uint8_t i2c_device_address(int dev);
// ERR_NONE for an EEPROM of the table, ERR_GENERAL for every other number.
err_code i2c_is_eeprom_device(int dev);
uint32_t i2c_eeprom_page_size(int dev);
uint32_t i2c_eeprom_size(int dev);
uint32_t i2c_eeprom_address_bytes(int dev);

// The address phase belongs to each transfer; this only keeps the callers' shape.
err_code i2c_start(int dev, int repeated);
// stop 0 leaves the bus held for a following transfer of the same message.
err_code i2c_send_bytes(int dev, const uint8_t* data, int count, int stop);
// A null buffer reads and discards.
err_code i2c_read_bytes(int dev, uint8_t* buffer, int count, int stop);

void i2c_bus_init(int bus);
void i2c_flush_buffers(int bus);
void i2c_clear_status(int bus);
// 0 when the transfer is done or ended in an error (the caller looks at XFRA); 10 past 100 ms.
err_code i2c_wait_transfer(int bus, int last);

// Forgets which buses are set up (a new board, or a host test starting over).
void i2c_driver_reset(void);
