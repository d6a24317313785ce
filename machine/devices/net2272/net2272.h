// The board's USB device port: a Net2272 USB 2.0 device controller on external-bus bank 2,
// seen at 0xC0100000 through static TLB slot 13, its interrupt an active-low level line on
// UIC0 input 23 (vector 55).
//
// Registers 0x00-0x1F are bytes at base + 2r; the rest are reached through the address (0x00)
// and data (0x01) pair.  The endpoint registers (0x05-0x0F, 0x28-0x2C) act on the chip
// endpoint selected by the page register (0x04).  The data port (0x05) moves one byte per
// access while bit 0 of local control (0x22) is clear and two while it is set, the first FIFO
// byte in the high byte of the 16-bit value, as the big-endian core sees it; an access of the
// other width still moves the bytes the width bit says.
//
// Chip endpoint 0 (control) has one buffer; chip endpoints 1-3 have buffers A and B, their
// states in 0x2C (0 free, 1 valid for the host, 2 local: data for the processor).  A host OUT
// packet lands in a free buffer as local data; processor bytes written to a free buffer make
// an IN packet, validated when it reaches the maximum packet size (auto-validate, always on
// endpoint 0) or when transfer count 0 is written 0 after counts 2 and 1.  Clearing the IN bit
// of 0x2A turns validated IN packets into local data again, so that a driver can take them
// back.  Flushing (0x80 to endpoint status 1) empties both buffers.
//
// The bus side (called on the processor thread by the link, board lock held): tokens to the
// device's address are answered as the chip would; the rest get no answer.  A SETUP is always
// acknowledged: it empties endpoint 0, clears its halt, stores the 8 bytes at 0x40-0x47, sets
// interrupt status 0 bit 5 and holds the status phase (response bit 3) until the processor
// clears it; status-stage tokens are NAKed meanwhile.  A token to an endpoint no enabled chip
// endpoint serves is NAKed and recorded in the virtual-endpoint registers (0x34-0x37), which
// interrupt (status 0 bit 4) while USB control 1 has 0x10 written.  A halted endpoint STALLs.
//
// Fault switches (part "usb" on the control socket):
//   usb.nak_storm=N     the next N data tokens (endpoint 1-15, and endpoint 0 data stages) are
//                       NAKed whatever the chip holds; 0 ends the storm
//   usb.enable_stuck=1  the enable bit of 0x2A never clears once set (0: clears again)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/control/control_registry.h"
#include "machine/devices/irq/irq.h"

namespace machine {

class Net2272 : public BusDevice {
 public:
  static constexpr uint32_t kBaseEffective = 0xC0100000u;
  static constexpr uint64_t kBase = 0x1C0100000ull;
  static constexpr uint32_t kSize = 0x40;  // 32 direct registers, 2 bytes apart
  static constexpr int kUic0Input = 23;    // vector 55
  static constexpr size_t kBufferBytes = 512;
  static constexpr unsigned kChipEndpoints = 4;

  // Direct registers.
  enum : uint8_t {
    REGADDRPTR = 0x00, REGDATA = 0x01, IRQSTAT0 = 0x02, IRQSTAT1 = 0x03, PAGESEL = 0x04,
    EP_DATA = 0x05, EP_STAT0 = 0x06, EP_STAT1 = 0x07, EP_TRANSFER0 = 0x08, EP_TRANSFER1 = 0x09,
    EP_TRANSFER2 = 0x0A, EP_IRQENB = 0x0B, EP_AVAIL0 = 0x0C, EP_AVAIL1 = 0x0D,
    EP_RSPCLR = 0x0E, EP_RSPSET = 0x0F, USBCTL0 = 0x18, USBCTL1 = 0x19, FRAME0 = 0x1A,
    FRAME1 = 0x1B,
  };
  // Indirect registers.
  enum : uint8_t {
    IRQENB0 = 0x20, IRQENB1 = 0x21, LOCCTL = 0x22, EP_MAXPKT0 = 0x28, EP_MAXPKT1 = 0x29,
    EP_CFG = 0x2A, EP_BUFF_STATES = 0x2C, OURADDR = 0x30, USBTEST = 0x32, XCVRDIAG = 0x33,
    VIRTOUT0 = 0x34, VIRTOUT1 = 0x35, VIRTIN0 = 0x36, VIRTIN1 = 0x37, SETUP0 = 0x40,
  };
  // Bits.
  static constexpr uint8_t kStat0Transmitted = 0x04, kStat0Received = 0x08;
  static constexpr uint8_t kIrq0Virtual = 0x10, kIrq0Setup = 0x20;
  static constexpr uint8_t kIrq1SuspendState = 0x08, kIrq1SuspendChange = 0x10,
                           kIrq1Resume = 0x20, kIrq1RootReset = 0x40, kIrq1ResetState = 0x80;
  static constexpr uint8_t kRspHalt = 0x01, kRspHold = 0x08, kRspAutoValidate = 0x20;
  static constexpr uint8_t kCfgIn = 0x10, kCfgEnable = 0x80;
  static constexpr uint8_t kCtl0Connect = 0x08;
  static constexpr uint8_t kCtl1BusPower = 0x01, kCtl1FullSpeed = 0x02, kCtl1HighSpeed = 0x04,
                           kCtl1VirtualEnable = 0x10;

  enum class Answer { Ack, Nak, Stall, Data, None };

  Net2272();
  const char* name() const override { return "Net2272"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  // Power-on state; the cable (VBUS) stays as the host left it.
  void reset() override;
  IrqLine& irq() { return irq_; }

  // The bus, as the host drives it.
  void set_vbus(bool on);
  void bus_reset(bool high_speed);
  void suspend();
  void resume();
  void start_of_frame(uint16_t frame);
  Answer setup(uint8_t address, uint8_t endpoint, const uint8_t bytes[8]);
  Answer in(uint8_t address, uint8_t endpoint, std::vector<uint8_t>* packet);
  Answer out(uint8_t address, uint8_t endpoint, const uint8_t* data, size_t length);

  bool attached() const { return vbus_ && (usbctl0_ & kCtl0Connect); }
  bool vbus() const { return vbus_; }
  bool high_speed() const { return high_speed_; }
  bool suspended() const { return irqstat1_ & kIrq1SuspendState; }
  uint8_t address() const { return address_; }
  uint8_t test_mode() const { return test_mode_; }
  const std::vector<uint8_t>& test_packet() const { return test_packet_; }

  // Fault switches and status items (without the "usb." prefix).
  bool set_switch(const std::string& name, const std::string& value, std::string* error);
  void read_status(std::vector<std::string>* items) const;
  void add_controls(ControlRegistry& registry);

 private:
  struct Buffer {
    uint8_t state = 0;  // 0 free, 1 valid, 2 local
    std::vector<uint8_t> data;
    size_t read = 0;   // bytes the processor has read of a local packet
    uint64_t age = 0;  // order of arrival (validated or received)
  };
  struct Endpoint {
    uint8_t stat0 = 0, irqenb = 0, rsp = 0, cfg = 0, maxpkt0 = 0, maxpkt1 = 0;
    uint8_t transfer[3] = {};
    Buffer buffers[2];
    int filling = -1;  // the buffer the processor is writing an IN packet into
  };

  uint8_t read_register(uint8_t r);
  void write_register(uint8_t r, uint8_t value);
  Endpoint& page() { return endpoints_[page_ & 3]; }
  unsigned buffers_of(unsigned chip) const { return chip == 0 ? 1 : 2; }
  unsigned max_packet(const Endpoint& e) const { return e.maxpkt0 | ((e.maxpkt1 & 7) << 8); }
  uint8_t irqstat0() const;
  Buffer* oldest(Endpoint& e, uint8_t state, unsigned chip);
  const Buffer* oldest(const Endpoint& e, uint8_t state, unsigned chip) const;
  int free_buffer(Endpoint& e, unsigned chip);
  void validate(Endpoint& e, unsigned chip);
  void flush(Endpoint& e);
  void write_data(uint8_t byte);
  // Reads up to count bytes of the oldest local packet; its last byte frees the buffer.
  void read_port(uint8_t* bytes, unsigned count);
  int chip_endpoint_for(uint8_t endpoint, bool in) const;
  void note_virtual(uint8_t endpoint, bool in);
  bool answers(uint8_t address, uint8_t endpoint);
  Answer nak();
  Answer stall();
  bool storm();
  void status_stage_done();
  void update_irq();

  IrqLine irq_;
  bool vbus_ = false, high_speed_ = false;
  uint8_t regaddr_ = 0, irqstat0_ = 0, irqstat1_ = 0, page_ = 0, usbctl0_ = 0, usbctl1_ = 0;
  uint16_t frame_ = 0;
  uint8_t irqenb0_ = 0, irqenb1_ = 0, locctl_ = 0, ouraddr_ = 0, test_mode_ = 0, xcvrdiag_ = 0;
  uint8_t virt_[4] = {};  // OUT 0-7, OUT 8-15, IN 0-7, IN 8-15
  uint8_t setup_[8] = {};
  uint8_t address_ = 0;          // the address the device answers at
  int pending_address_ = -1;     // written without bit 7: effective after the status stage
  Endpoint endpoints_[kChipEndpoints];
  // Endpoint 0's control transfer as the last SETUP set it up.
  bool control_in_ = false;      // bmRequestType bit 7
  bool control_has_data_ = false;  // wLength non-zero
  bool control_active_ = false;    // a SETUP's transfer whose status stage is still to come
  uint64_t age_ = 0;
  std::vector<uint8_t> test_packet_;
  // Faults and counts.
  uint64_t nak_storm_ = 0;
  bool enable_stuck_ = false;
  uint64_t tokens_ = 0, naks_ = 0, stalls_ = 0, overflows_ = 0;
};

}  // namespace machine
