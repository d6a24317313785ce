// The processor's privileged side: the soft MSR, the special-purpose registers, the TLB and
// timer facility, interrupt and exception delivery into the kernel image's vectors, and the
// operation table through which firmware reaches all of it.
//
// There is one processor per board process.  Firmware runs natively on the CPU thread; each
// operation switches to a board stack (op_gate.S), runs here, and on the way back enters an
// interrupt vector instead of returning when one is pending and the MSR allows it.  Faults of
// firmware code on the CPU thread (host signals) become storage and program exceptions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "machine/abi/board_abi.h"
#include "machine/bus/bus.h"
#include "machine/cpu/clock.h"
#include "machine/cpu/timers.h"
#include "machine/cpu/tlb.h"
#include "machine/devices/irq/irq.h"
#include "machine/executor/device_access.h"

namespace machine {

class ExecutorPool;

class Cpu : public IrqSink {
 public:
  enum class State { Kernel, Idle, User };

  Cpu(Bus& bus, ClockMode mode, uint32_t ram_size, ExecutorPool& executors);
  static Cpu* instance();

  // Inputs from the root interrupt controller: 0 critical, 1 external.
  void set_input_level(int input, bool high) override;

  // Re-examines interrupt state after any change; wakes an idle wait, preempts user code, and
  // makes the next operation look.  work: the processor thread has device work waiting (host
  // input, a due device event), so user code that could take an interrupt is preempted for it.
  // Called with the board lock held.
  void kick(bool work = false);

  // Host input was queued for a device model (board lock held, any thread): the processor
  // thread takes it in through take_device_input at its next operation return or idle point.
  void device_input_arrived();
  std::function<void()> take_device_input;
  // Virtual clock: while this answers true (a serial line waits for its host peer's answer,
  // --uart-hold) the idle processor does not jump to its next deadline; it waits for input
  // with time standing still.  Called with the board lock held.
  std::function<bool()> holds_time;

  // Called when the time facility or the event queue got a new deadline (board lock held).
  void timers_changed() { timer_cv_.notify_all(); }

  EventQueue& events() { return events_; }
  Clock& clock() { return clock_; }
  TimerFacility& timers() { return timers_; }
  const Tlb& tlb() const { return tlb_; }
  // The TLB as the boot ROM leaves it (written before firmware is entered).
  Tlb& boot_tlb() { return tlb_; }
  uint32_t msr() const { return msr_; }
  uint32_t ram_size() const { return ram_size_; }

  // Resets the processor (registers, TLB, timers' control; the time base keeps running).
  void reset();
  // Called on reset requests (DBCR0 write, watchdog); runs on the CPU thread and never returns.
  // whole_chip: a chip or system reset, which the board cannot play inside its own process (a
  // core reset keeps RAM and the devices, and is).
  std::function<void(const char* why, bool whole_chip)> on_chip_reset;
  // Fatal conditions (checkstop, no vector, wait with nothing enabled): message, then the board
  // stops with status 3.
  std::function<void(const std::string& message)> on_fatal;

  // Starts the timer thread.  The CPU thread itself is the caller of enter_firmware().
  void start_timer_thread();
  // Enters firmware at entry with a fresh boot stack; never returns.
  [[noreturn]] void enter_firmware(uint32_t entry);

  const BoardOps* ops() const { return &ops_; }

  // The operation handlers (called by the gate on the board stack).
  uint64_t dispatch(uint32_t index, const uint32_t* args);
  // After an operation: the vector to enter instead of returning (0: return normally).
  uint32_t interrupt_on_return(uint32_t return_address);
  // ReturnFromInterrupt: where to continue, with the registers copied to rfi_regs.
  // A bad kind or record is the exception the instruction would meet, entered at
  // return_address (the call's) with rfi_refused set.
  uint32_t return_from_interrupt(uint32_t kind, const BoardInterruptReturn* regs,
                                 uint32_t return_address);
  // A host signal from firmware code on the CPU thread: answers the vector to continue at.
  uint32_t firmware_fault(int signal, uint32_t eip, uint32_t address, uint32_t err);
  // Whether esp lies on a stack firmware runs on (in RAM, or the boot stack of its entry).
  bool on_firmware_stack(uint32_t esp) const;

  BoardInterruptReturn rfi_regs{};

 private:
  friend class CpuTestAccess;
  int pending_vector_locked(uint32_t msr);
  // The same right after service_time_locked(), which brought the timers up to date already.
  int serviced_pending_vector_locked(uint32_t msr);
  uint32_t enter_vector_locked(int ivor, uint32_t return_address);
  void service_time_locked();
  void timer_thread();
  void check_reset_locked();

  uint32_t read_device(uint32_t address, unsigned size, uint32_t return_address);
  void write_device(uint32_t address, unsigned size, uint32_t value);
  // The real address of a device access at an effective address, through the TLB; false (a
  // data storage exception pending, DEAR and ESR set) when no entry translates it or the entry
  // withholds the access.  Board lock held.
  bool translate_locked(uint32_t address, bool write, uint64_t* real);
  uint32_t* cpu_thread_register(uint32_t sprn);
  uint32_t read_spr(uint32_t sprn);
  void write_spr(uint32_t sprn, uint32_t value);
  void wait_for_interrupt();
  uint32_t run_user_task(uint32_t executor, BoardUserRegisters* regs, uint32_t msr,
                         BoardUserExit* exit);
  void bus_error(uint32_t address, bool write);
  // Brings the executors' time-base page up to the time base (board lock held, no user code
  // running).
  void publish_time_base_locked();
  // A user task's load or store through a TLB entry of device registers, performed on the bus
  // (board lock held); false when nothing answers (a machine check).
  bool user_device_access(const TlbEntry& entry, const DeviceAccess& device,
                          BoardUserRegisters* regs);

  Bus& bus_;
  Clock clock_;
  TimerFacility timers_;
  EventQueue events_;
  Tlb tlb_;
  ExecutorPool& executors_;
  uint32_t ram_size_;
  BoardOps ops_{};

  uint32_t msr_ = BOARD_MSR_ME;
  uint32_t srr0_ = 0, srr1_ = 0, csrr0_ = 0, csrr1_ = 0, mcsrr0_ = 0, mcsrr1_ = 0;
  uint32_t sprg_[8] = {};
  uint32_t dear_ = 0, esr_ = 0, ivpr_ = 0, ivor_[16] = {}, pid_ = 0, mmucr_ = 0, ccr0_ = 0;
  uint32_t dbcr0_ = 0, dbsr_ = 0, mcsr_ = 0;

  bool critical_input_ = false, external_input_ = false;
  bool machine_check_pending_ = false, program_pending_ = false, storage_pending_ = false;
  const char* reset_pending_ = nullptr;
  bool reset_whole_chip_ = false;
  bool input_waiting_ = false;
  uint64_t event_kicked_ = 0;  // the due device event the timer thread last called for

  State state_ = State::Kernel;
  uint32_t user_msr_ = 0;
  uint32_t user_executor_ = 0;
  bool preempt_sent_ = false;

  std::atomic<uint32_t> attention_{1};
  std::condition_variable idle_cv_;
  std::condition_variable timer_cv_;
  std::thread timer_thread_;
};

}  // namespace machine
