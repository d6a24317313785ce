// The 440GX memory access layer (MAL): the DMA engine between RAM and the EMACs, one transmit
// and one receive channel per EMAC (channel n is bit 0x80000000 >> n in every channel register).
//
// Descriptors are 8 bytes in RAM, big-endian: u16 control/status, u16 length, u32 buffer
// address.  A channel's table starts at its table pointer and wraps after 256 descriptors (or at
// a descriptor with the wrap bit).
// - Transmit: when the EMAC asks for a fetch (TMR0), an active channel takes ready descriptors
//   in order, gathering their buffers into one frame until a descriptor marked last; each taken
//   descriptor gets ready cleared and its status bits (the low ten) set to the transmission's
//   status (0 sent, or an injected failure); the frame goes to the wire with the EMAC control
//   bits of its first descriptor.  A descriptor with the interrupt bit raises end-of-buffer.
// - Receive: a frame the EMAC accepts fills empty descriptors in order, each up to the channel's
//   buffer size (RCBS x 16 bytes), first and last marked, lengths written, empty cleared; the
//   frame's last descriptor may carry an injected status (bad frame).  With too few empty
//   descriptors the frame is dropped and counted, and the channel stops (channel active reset),
//   as the part does when its ring runs dry.
// - Errors: descriptor errors and system errors can be injected; a system error sets the error
//   status (the channel in bits 2-6) and stops the channel, either between frames or in the
//   middle of the next received frame (its first buffer written, not marked last).
// - Status registers are write one to clear; each interrupt line (system error, transmit and
//   receive end-of-buffer, transmit and receive descriptor error) is high while its status is
//   non-zero and the interrupt enable register is.  Writing the reset bit of the configuration
//   register stops every channel and clears the status; the bit then reads back set until the
//   register is written again (the reset is carried out at once).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/devices/emac/emac.h"
#include "machine/devices/irq/irq.h"

namespace machine {

class Mal : public DcrDevice {
 public:
  static constexpr uint32_t kFirstDcr = 0x180, kDcrCount = 0x80;
  static constexpr uint32_t CFG = 0x180, ESR = 0x181, IER = 0x182, TXCASR = 0x184,
                            TXCARR = 0x185, TXEOBISR = 0x186, TXDEIR = 0x187, TXTATTR = 0x189,
                            RXCASR = 0x190, RXCARR = 0x191, RXEOBISR = 0x192, RXDEIR = 0x193,
                            RXTATTR = 0x195, TXCTP0 = 0x1A0, RXCTP0 = 0x1C0, RCBS0 = 0x1E0;
  static constexpr uint32_t kCfgReset = 0x80000000;
  static constexpr unsigned kChannels = 4;
  static constexpr unsigned kRingLength = 256;

  // Descriptor control bits.
  static constexpr uint16_t kReady = 0x8000, kEmpty = 0x8000, kWrap = 0x4000,
                            kLast = 0x1000, kFirst = 0x0800, kInterrupt = 0x0400,
                            kStatusBits = 0x03FF;
  static constexpr uint16_t kTxFailed = 0x02F2, kRxBad = 0x03FF;

  static constexpr uint32_t channel_bit(unsigned n) { return 0x80000000u >> n; }

  // memory(address, length): the host bytes of a RAM range, or null when it is not all RAM.
  using Memory = std::function<uint8_t*(uint32_t address, uint32_t length)>;
  explicit Mal(Memory memory);

  const char* name() const override { return "MAL0"; }
  bool read_dcr(uint32_t dcrn, uint32_t& value) override;
  bool write_dcr(uint32_t dcrn, uint32_t value) override;
  void reset() override;

  // The EMAC behind channel n; its TMR0 fetch starts this channel's transmitter.
  void attach(unsigned channel, Emac* emac);
  // A frame the channel sent, as it goes on the wire.
  std::function<void(unsigned channel, const std::vector<uint8_t>& frame)> on_transmit;

  // A frame from the wire for channel n.  True when it was written into RAM.
  bool receive(unsigned channel, const uint8_t* frame, size_t length);
  // Runs the transmitter of channel n (what a TMR0 fetch does).
  void fetch(unsigned channel);

  IrqLine& serr_line() { return serr_; }
  IrqLine& tx_eob_line() { return tx_eob_; }
  IrqLine& rx_eob_line() { return rx_eob_; }
  IrqLine& tx_de_line() { return tx_de_; }
  IrqLine& rx_de_line() { return rx_de_; }

  // Fault switches, each for the next frame of the channel.
  void fail_next_transmit(unsigned channel) { tx_fail_[channel & 3] = true; }
  void bad_next_receive(unsigned channel) { rx_bad_[channel & 3] = true; }
  void raise_descriptor_error(bool transmit, unsigned channel);
  // esr_bits: the error kind (ORed with the channel in bits 2-6).  mid_frame: the error comes
  // inside the next received frame instead of now.
  void raise_system_error(unsigned channel, uint32_t esr_bits, bool mid_frame);

  struct Counters {
    uint64_t tx_frames = 0, tx_bytes = 0, rx_frames = 0, rx_bytes = 0, rx_dropped = 0,
             rx_filtered = 0, tx_failed = 0, rx_bad = 0, system_errors = 0;
  };
  const Counters& counters(unsigned channel) const { return counters_[channel & 3]; }
  uint32_t tx_index(unsigned channel) const { return tx_index_[channel & 3]; }
  uint32_t rx_index(unsigned channel) const { return rx_index_[channel & 3]; }
  bool rx_active(unsigned channel) const { return rx_active_ & channel_bit(channel & 3); }

 private:
  struct Descriptor {
    uint8_t* bytes;  // the 8 bytes in RAM, null when the table is not in RAM
    uint16_t control() const;
    uint16_t length() const;
    uint32_t address() const;
    void set(uint16_t control, uint16_t length);
  };
  Descriptor descriptor(uint32_t table, uint32_t index) const;
  uint32_t next_index(const Descriptor& d, uint32_t index) const;
  void update_lines();

  Memory memory_;
  std::array<Emac*, kChannels> emacs_{};
  uint32_t cfg_ = 0, esr_ = 0, ier_ = 0, tx_active_ = 0, rx_active_ = 0, tx_eob_status_ = 0,
           rx_eob_status_ = 0, tx_de_status_ = 0, rx_de_status_ = 0, txtattr_ = 0, rxtattr_ = 0;
  std::array<uint32_t, kChannels> tx_table_{}, rx_table_{}, rcbs_{}, tx_index_{}, rx_index_{};
  std::array<bool, kChannels> tx_fail_{}, rx_bad_{}, serr_mid_frame_{};
  std::array<uint32_t, kChannels> serr_pending_bits_{};
  std::array<Counters, kChannels> counters_{};
  IrqLine serr_, tx_eob_, rx_eob_, tx_de_, rx_de_;
};

}  // namespace machine
