// The board's two serial ports: 16550-compatible UARTs, eight byte-wide registers each.
//
// The model has no baud timing.  A byte written to THR leaves at once, so THR and the shifter
// are always empty; the received side is a 16-byte FIFO (one holding byte with FIFOs off) fed
// from a host-side queue.  The queue is the line's flow control: when it is full the back-end's
// helper thread waits in receive() until the firmware has read enough, so host input is never
// lost and never produces an overrun.  Overrun does happen, as on the part, when the firmware
// loops its own transmitter back into a full receiver.
//
// Host input only queues: the back-end's helper thread appends to the line queue and tells the
// board (on_input), and the chip takes queued bytes into its receiver only on the processor
// thread, at the start of each register access and when the board calls take_input() (at the
// return of its operations and in its idle wait).  The FIFO, LSR, IIR and the interrupt line
// therefore change only where the firmware's own steps are, and an interleaving of host input
// with firmware accesses is one the firmware could have seen with the bytes a little later.
//
// The clock hold (--uart-hold, the control switch uartN.hold): a host program on the line (a
// stand-in for a controller) answers in host time, while the board's idle virtual clock would
// jump past the firmware's time-out before the answer could come.  With the hold on, the line
// counts the bytes it sent to the peer and took from it, and the peer reports on the control
// socket how far it has read and how much it has sent in all (uartN.peer=READ,SENT), once its
// answers to what it read are on the line.  The port holds the board's time while the peer has
// not read all the port sent or the port has not yet received all the peer sent: the board
// then waits for the peer with time standing still.  A peer that will not answer (a silent
// controller) says so by reporting what it read with SENT unchanged; time then moves on and
// the firmware's time-out runs as it would on a real board.  A peer that leaves turns the hold
// off (uartN.hold=off).
//
// Locking: read(), write(), reset(), take_input(), pending_input(), the hold's calls and the
// control handlers run with the board lock held (the CPU thread holds it for every bus access).
// receive(), attach() and detach() take it themselves and must be called without it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "machine/backends/char_backend.h"
#include "machine/control/control_registry.h"
#include "machine/bus/bus.h"
#include "machine/devices/irq/irq.h"

namespace machine {

class Uart16550 : public BusDevice {
 public:
  // Register offsets.  Offsets 0 and 1 are the divisor latch while LCR.DLAB is set.
  static constexpr uint32_t RBR = 0, THR = 0, DLL = 0;
  static constexpr uint32_t IER = 1, DLM = 1;
  static constexpr uint32_t IIR = 2, FCR = 2;
  static constexpr uint32_t LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
  static constexpr uint32_t kRegisterBytes = 8;

  static constexpr uint8_t IER_RDA = 0x01, IER_THRE = 0x02, IER_RLS = 0x04, IER_MS = 0x08;

  static constexpr uint8_t IIR_NONE = 0x01, IIR_MODEM = 0x00, IIR_THRE = 0x02, IIR_RDA = 0x04,
                           IIR_RLS = 0x06, IIR_TIMEOUT = 0x0C, IIR_FIFO_ON = 0xC0;

  static constexpr uint8_t FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04,
                           FCR_DMA = 0x08, FCR_TRIGGER = 0xC0;

  static constexpr uint8_t LCR_BREAK = 0x40, LCR_DLAB = 0x80;

  static constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08,
                           MCR_LOOP = 0x10, MCR_WRITABLE = 0x1F;

  static constexpr uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08,
                           LSR_BI = 0x10, LSR_THRE = 0x20, LSR_TEMT = 0x40,
                           LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;

  static constexpr uint8_t MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08,
                           MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80,
                           MSR_DELTAS = 0x0F;
  // What the far end of the line shows outside loopback: a peer that is present and ready.
  static constexpr uint8_t kLineModemInputs = MSR_CTS | MSR_DSR | MSR_DCD;

  static constexpr size_t kFifoDepth = 16;
  // Host bytes waiting for the receiver beyond this make the back-end wait.
  static constexpr size_t kInputQueueLimit = 64 * 1024;

  // backend may be null: the port is wired to nothing (output dropped, no input).
  Uart16550(std::string name, CharBackend* backend);
  ~Uart16550() override;
  Uart16550(const Uart16550&) = delete;
  Uart16550& operator=(const Uart16550&) = delete;

  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  // Power-on register values.  Bytes still queued on the host side are line data the far end
  // has not sent yet, so they stay queued.
  void reset() override;

  IrqLine& irq() { return irq_; }

  // Opens the back-end with this port as its receiver.  True without a back-end.
  bool attach(std::string* error);
  // Releases a helper thread waiting for room, refuses further input and closes the back-end.
  // Safe to call more than once; the destructor calls it.
  void detach();

  // Host input, from the back-end's helper thread.  Returns when every byte is queued (waiting
  // while the queue is full) or when the port has been detached.
  void receive(const uint8_t* data, size_t length);
  CharBackend::Receiver receiver();

  // Host bytes queued but not yet taken into the receive FIFO.
  size_t pending_input() const { return input_.size(); }

  // Called (board lock held, on the helper thread) when host bytes were queued: the board asks
  // its processor thread to take them in.
  std::function<void()> on_input;
  // Processor thread: takes queued host bytes into the receiver as far as it has room, and
  // updates the interrupt line.
  void take_input();

  // The clock hold (see above).  The counts are of the line since the board started: bytes
  // handed to the back-end (not those looped back), and bytes the back-end delivered.
  void set_hold(bool on) { hold_ = on; }
  bool hold() const { return hold_; }
  uint64_t line_sent() const { return line_sent_; }
  uint64_t line_received() const { return line_received_; }
  // The peer's report: false with a one-line message (and nothing changed) when it read more
  // than the line carried, or either count went back.
  bool set_peer(uint64_t read, uint64_t sent, std::string* error);
  // Whether the board's idle clock must stand still for this line's peer.
  bool holds_time() const {
    return hold_ && (peer_read_ < line_sent_ || line_received_ < peer_sent_);
  }
  // The switches uartN.hold and uartN.peer, and the line's status items, N from the name.
  void add_controls(ControlRegistry& registry);

 private:
  // Receive FIFO helpers; the FIFO changes only through these.
  size_t rx_capacity() const { return (fcr_ & FCR_ENABLE) ? kFifoDepth : 1; }
  size_t rx_trigger() const;
  void rx_clear();
  void rx_push_looped(uint8_t byte);
  uint8_t rx_pop();
  void rx_refill();

  void transmit(uint8_t byte);
  void set_mcr(uint8_t value);
  uint8_t modem_inputs() const;
  uint8_t interrupt_id() const;
  void update_irq();

  std::string name_;
  CharBackend* backend_;
  IrqLine irq_;

  // Chip state.
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, lsr_errors_ = 0, msr_ = 0, scr_ = 0;
  uint8_t dll_ = 0, dlm_ = 0;
  uint8_t rbr_ = 0;  // last byte read, what RBR shows with nothing received
  bool thre_pending_ = false;
  uint8_t rx_[kFifoDepth] = {};
  size_t rx_head_ = 0, rx_count_ = 0;

  // Line side.
  std::deque<uint8_t> input_;
  std::condition_variable input_room_;
  bool input_closed_ = false;
  bool input_arrived_ = false;  // queued since the receiver last looked
  bool attached_ = false;

  // The clock hold.
  bool set_switch(const std::string& setting, std::string* error);
  std::string part() const;
  bool hold_ = false;
  uint64_t line_sent_ = 0, line_received_ = 0;
  uint64_t peer_read_ = 0, peer_sent_ = 0;
};

}  // namespace machine
