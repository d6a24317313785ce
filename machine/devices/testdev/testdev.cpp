#include "machine/devices/testdev/testdev.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace machine {

bool TestDevice::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4) return false;
  switch (offset) {
    case IRQ: value = irq_.asserted() ? 1 : 0; return true;
    case ID: value = kId; return true;
    case CLOCK: value = clock_.mode() == ClockMode::Virtual ? 1 : 0; return true;
    case RATE: value = uint32_t(clock_.rate()); return true;
    case PUTC:
    case EXIT:
    case IRQ_AFTER: value = 0; return true;
  }
  return false;
}

void TestDevice::flush_line() {
  line_ += '\n';
  size_t done = 0;
  while (done < line_.size()) {
    ssize_t n = ::write(fd_, line_.data() + done, line_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!lost_)
        fprintf(stderr, "probe-sim: the test log cannot be written (%s); its lines are lost\n",
                strerror(n < 0 ? errno : ENOSPC));
      lost_ = true;
      break;
    }
    done += size_t(n);
  }
  line_.clear();
}

bool TestDevice::write(uint32_t offset, unsigned size, uint32_t value) {
  switch (offset) {
    case PUTC:
      if (char(value) == '\n') flush_line();
      else if (line_.size() < 4096) line_ += char(value);
      return true;
    case EXIT:
      if (size != 4) return false;
      if (!line_.empty()) flush_line();
      // A run whose log was lost passed nobody's checks.
      exit_(lost_ && (value & 0xff) == 0 ? 1 : int(value & 0xff));
      return true;
    case IRQ:
      if (size != 4) return false;
      irq_.set(value != 0);
      return true;
    case IRQ_AFTER:
      if (size != 4) return false;
      if (pending_) events_.cancel(pending_);
      pending_ = events_.add(clock_.now() + value, [this] {
        pending_ = 0;
        irq_.set(true);
      });
      timers_changed_();
      return true;
  }
  return false;
}

void TestDevice::reset() {
  if (pending_) events_.cancel(pending_);
  pending_ = 0;
  irq_.set(false);
}

}  // namespace machine
