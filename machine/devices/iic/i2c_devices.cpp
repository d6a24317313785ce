/*
 * Builds the two controllers, attaches the EEPROMs and the temperature sensor to them, and lets
 * tests steer faults in all of these by name. Settings reach set_switch() by two ways: the control
 * socket, through the callbacks that add_controls() registers, and a control file, which is polled
 * before a transfer on either bus. Both controllers draw message numbers from one shared counter,
 * and trace_page() relies on that to merge their traces into one sequence.
 */
#include "machine/devices/iic/i2c_devices.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "machine/bootrom/board_files.h"

namespace machine {

// An index into this table is also the index into eeproms_. The device number names the backing
// file and the fault switch, so device 26 is "eeprom26" in both.
const I2cDevices::Part I2cDevices::kEeproms[3] = {
    {0, 0, {0xA0, 32768, 64, 2}},
    {26, 1, {0xA4, 256, 16, 1}},
    {30, 1, {0xA8, 8192, 32, 2}},
};

// The callbacks set here capture this, so the object must stay at one address once built. The
// controllers get raw pointers to the parts, while ownership stays with eeproms_ and tmp421_.
I2cDevices::I2cDevices(std::function<uint64_t()> now) : now_(std::move(now)) {
  for (int b = 0; b < 2; b++) {
    iic_[b] = std::make_unique<IicController>(b == 0 ? "IIC0" : "IIC1", now_);
    iic_[b]->before_transfer = [this] { poll_control_file(); };
    // One count over both buses, so that the trace shows the order of every message.
    iic_[b]->next_serial = [this] { return ++serial_; };
  }
  for (int i = 0; i < 3; i++) {
    eeproms_[i] = std::make_unique<Eeprom24>(kEeproms[i].geometry);
    iic_[kEeproms[i].bus]->attach(eeproms_[i].get());
  }
  tmp421_ = std::make_unique<Tmp421>(kTmp421Address);
  iic_[1]->attach(tmp421_.get());
}

bool I2cDevices::open_files(const std::string& dir, std::string* error) {
  if (dir.empty()) return true;
  for (int i = 0; i < 3; i++) {
    std::string path = dir + "/eeprom" + std::to_string(kEeproms[i].device) + ".bin";
    if (!eeproms_[i]->open_file(path, error)) return false;
  }
  return true;
}

bool I2cDevices::map(Bus& bus, std::string* error, uint64_t peripherals) {
  return bus.map(peripherals + kIic0Offset, IicController::kWindowBytes, iic_[0].get(), error) &&
         bus.map(peripherals + kIic1Offset, IicController::kWindowBytes, iic_[1].get(), error);
}

Eeprom24* I2cDevices::eeprom(int device) {
  for (int i = 0; i < 3; i++)
    if (kEeproms[i].device == device) return eeproms_[i].get();
  return nullptr;
}

// The parts, their fault settings and serial_ are not touched here, so message numbers keep rising
// across a reset.
void I2cDevices::reset() {
  iic_[0]->reset();
  iic_[1]->reset();
}

namespace {

// Accepts the whole text or nothing, and leaves *out alone on failure. Base 0 lets the prefix
// choose the radix: "16", "0x10" and "020" all give 16.
bool parse_int(const std::string& text, long lo, long hi, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old value would make a good number
  // look bad.
  errno = 0;
  long v = strtol(text.c_str(), &end, 0);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool I2cDevices::set_switch(const std::string& setting, std::string* error) {
  size_t eq = setting.find('=');
  size_t dot = setting.find('.');
  // The first dot must come before the '='. Later dots belong to the value, so "tmp421.local=25.5"
  // splits into tmp421, local and 25.5.
  if (eq == std::string::npos || dot == std::string::npos || dot > eq) {
    *error = "fault switch \"" + setting + "\" is not of the form part.switch=value";
    return false;
  }
  std::string part = trim(setting.substr(0, dot));
  std::string name = trim(setting.substr(dot + 1, eq - dot - 1));
  std::string value = trim(setting.substr(eq + 1));
  long n = 0;
  auto bad_value = [&](const char* expected) {
    *error = "fault switch " + part + "." + name + ": \"" + value + "\" is not " + expected;
    return false;
  };

  if (part == "iic0" || part == "iic1") {
    IicFaults& f = iic_[part == "iic1"]->faults();
    if (name == "pt_stuck") {
      if (!parse_int(value, 0, 1, &n)) return bad_value("0 or 1");
      f.pt_stuck = n != 0;
      return true;
    }
    if (name == "stale_mdbs" || name == "nack") {
      if (!parse_int(value, -1, 1000000, &n)) return bad_value("a count (-1: always)");
      (name == "nack" ? f.nack : f.stale_mdbs) = int(n);
      return true;
    }
  } else if (part.rfind("eeprom", 0) == 0) {
    long device = -1;
    // Two checks in one: the text after "eeprom" must be a number from 0 to 35, and eeprom() must
    // know it. "eeprom5" passes the first and gets null from the second.
    Eeprom24* e = parse_int(part.substr(6), 0, 35, &device) ? eeprom(int(device)) : nullptr;
    if (!e) {
      *error = "fault switch " + part + ": no such EEPROM (eeprom0, eeprom26, eeprom30)";
      return false;
    }
    Eeprom24Faults& f = e->faults();
    if (name == "busy_ms" || name == "cut_commit" || name == "cut_keep") {
      if (!parse_int(value, 0, 1000000, &n)) return bad_value("a whole number");
      (name == "busy_ms" ? f.busy_ms : name == "cut_commit" ? f.cut_commit : f.cut_keep) =
          uint32_t(n);
      return true;
    }
    if (name == "nack" || name == "flip_reads") {
      if (!parse_int(value, -1, 1000000, &n)) return bad_value("a count (-1: always)");
      (name == "nack" ? f.nack : f.flip_reads) = int(n);
      return true;
    }
    if (name == "power") {
      // Power can be restored but not cut by this switch, so the "0" that read_switches() may
      // report is not accepted back.
      if (!parse_int(value, 1, 1, &n)) return bad_value("1");
      e->power_restore();
      return true;
    }
  } else if (part == "tmp421") {
    if (name == "mode") {
      if (value == "present") tmp421_->set_mode(Tmp421::Mode::Present);
      else if (value == "absent") tmp421_->set_mode(Tmp421::Mode::Absent);
      else if (value == "nack") tmp421_->set_mode(Tmp421::Mode::Nack);
      else return bad_value("present, absent or nack");
      return true;
    }
    if (name == "local" || name == "remote") {
      char* end = nullptr;
      double d = strtod(value.c_str(), &end);
      // The range test is negated so that a NaN, which fails both comparisons, is refused as well.
      if (value.empty() || *end || !(d >= -128.0 && d < 128.0))
        return bad_value("a temperature from -128 to 127.996");
      int16_t raw = int16_t(std::lround(d * 256.0));
      if (name == "local") tmp421_->set_local(raw);
      else tmp421_->set_remote(raw);
      return true;
    }
  }
  *error = "unknown fault switch " + part + "." + name;
  return false;
}

namespace {

// 1/256 degree steps, written out exactly ("25", "-0.5", "100.00390625").
std::string degrees(int16_t raw) {
  // One step is 0.00390625, so eight decimals lose nothing. The trailing zeros go first, then a
  // bare point: 6528 gives "25.50000000" and then "25.5"; 0 gives "0." and then "0".
  char buf[32];
  snprintf(buf, sizeof buf, "%.8f", raw / 256.0);
  std::string text = buf;
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

void I2cDevices::read_switches(std::vector<std::string>* items) const {
  auto item = [items](const std::string& name, const std::string& value) {
    items->push_back(name + "=" + value);
  };
  for (int b = 0; b < 2; b++) {
    std::string part = b ? "iic1." : "iic0.";
    const IicFaults& f = iic_[b]->faults();
    item(part + "pt_stuck", f.pt_stuck ? "1" : "0");
    item(part + "stale_mdbs", std::to_string(f.stale_mdbs));
    item(part + "nack", std::to_string(f.nack));
  }
  for (int i = 0; i < 3; i++) {
    std::string part = "eeprom" + std::to_string(kEeproms[i].device) + ".";
    const Eeprom24Faults& f = eeproms_[i]->faults();
    item(part + "busy_ms", std::to_string(f.busy_ms));
    item(part + "nack", std::to_string(f.nack));
    item(part + "flip_reads", std::to_string(f.flip_reads));
    item(part + "cut_commit", std::to_string(f.cut_commit));
    item(part + "cut_keep", std::to_string(f.cut_keep));
    item(part + "power", eeproms_[i]->powered() ? "1" : "0");
  }
  Tmp421::Mode mode = tmp421_->mode();
  item("tmp421.mode", mode == Tmp421::Mode::Present  ? "present"
                      : mode == Tmp421::Mode::Absent ? "absent"
                                                     : "nack");
  item("tmp421.local", degrees(tmp421_->local()));
  item("tmp421.remote", degrees(tmp421_->remote()));
}

// The registered callbacks use this object, so it must live as long as the registry can call them.
void I2cDevices::add_controls(ControlRegistry& registry) {
  std::vector<std::string> parts = {"iic0", "iic1"};
  for (const Part& p : kEeproms) parts.push_back("eeprom" + std::to_string(p.device));
  parts.push_back("tmp421");
  registry.add_switches(
      parts, [this](const std::string& setting, std::string* error) {
        return set_switch(setting, error);
      },
      [this](std::vector<std::string>* items) { read_switches(items); });
  registry.add_command(
      "i2c-trace", "i2c-trace FROM",
      [this](const std::string& arguments, const ControlContext&) {
        uint64_t from = 0;
        // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull below
        // cannot throw for overflow or for bad text.
        if (arguments.empty() || arguments.size() > 19 ||
            arguments.find_first_not_of("0123456789") != std::string::npos)
          return ControlResult::error("i2c-trace takes the serial to start from (decimal)");
        from = std::stoull(arguments);
        std::string error;
        std::string page = trace_page(from, &error);
        return error.empty() ? ControlResult::ok(page) : ControlResult::error(error);
      });
}

std::string I2cDevices::trace_page(uint64_t from, std::string* error) const {
  // A gap on one bus is enough to refuse the page, as the merged sequence would then miss
  // messages. If a bus has dropped through 40, a start at 40 fails and 41 is the lowest it allows.
  for (const auto& c : iic_)
    if (from <= c->dropped_through()) {
      *error = "the trace holds no message below " + std::to_string(c->dropped_through() + 1);
      return std::string();
    }
  // Both traces run in serial order: merge them from the first message at or past from.
  std::deque<I2cMessage>::const_iterator at[2], end[2];
  for (int b = 0; b < 2; b++) {
    const auto& t = iic_[b]->trace();
    at[b] = std::lower_bound(t.begin(), t.end(), from, [](const I2cMessage& m, uint64_t s) {
      return m.serial < s;
    });
    end[b] = t.end();
  }
  std::string items;
  uint64_t next = from;
  for (size_t n = 0; n < kTracePage; n++) {
    // Takes the lower serial of the two heads, or the other bus once one has run out. With both at
    // their end this yields 1, and the next test ends the loop.
    int b = at[0] == end[0] ? 1 : at[1] == end[1] ? 0 : at[0]->serial < at[1]->serial ? 0 : 1;
    // An open message ends the page even if the other bus has later ones that are complete;
    // skipping it would move NEXT past it and the reader would never see it. From 5, with 5 ended,
    // 6 open and 7 ended, the page holds 5 and NEXT is 6.
    if (at[b] == end[b] || at[b]->end == I2cMessage::End::Open) break;
    const I2cMessage& m = *at[b]++;
    items += ";" + std::to_string(m.serial) + " iic" + std::to_string(b) + " " +
             std::to_string(m.start_ticks) + " " + std::to_string(m.end_ticks) + " " + m.text();
    next = m.serial + 1;
  }
  // With no message to report this is just the starting serial, so the reader can ask again with
  // the same number.
  return std::to_string(next) + items;
}

bool I2cDevices::watch_control_file(const std::string& path, std::string* error) {
  control_path_ = path;
  if (!board_files::regular_or_absent(path, "the I2C control file", error)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A file that appears later is read when it does.
    control_size_ = -1;
    return true;
  }
  // The time and size are noted before the file is read, so a later change to either is picked up
  // by the next poll.
  control_mtime_ = st.st_mtim;
  control_size_ = st.st_size;
  return apply_control_file(error);
}

// Applies the whole file from the top, so a change to one line also sets the others again:
// "iic0.nack=3" starts a new count of three.
bool I2cDevices::apply_control_file(std::string* error) {
  // Read through the board's own opening: a FIFO named here would otherwise hang the board
  // (at start, or at the next transfer once one is put in the file's place).
  std::string e;
  int fd = board_files::open_regular(control_path_, O_RDONLY, "the I2C control file", &e);
  if (fd < 0) {
    *error = e.empty() ? control_path_ + ": cannot be read" : e;
    return false;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, size_t(n));
  }
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool ok = true;
  while (std::getline(in, line)) {
    number++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    std::string e;
    if (!set_switch(line, &e)) {
      // A bad line does not stop the rest from being applied. The message names the first bad
      // line, and the result is false even though the good settings are in force.
      if (ok) *error = control_path_ + ":" + std::to_string(number) + ": " + e;
      ok = false;
    }
  }
  return ok;
}

// Runs before a transfer, so the unchanged case costs one stat call. While the file is missing,
// the settings already applied stay in force.
void I2cDevices::poll_control_file() {
  if (control_path_.empty()) return;
  struct stat st;
  if (stat(control_path_.c_str(), &st) != 0) return;
  if (st.st_size == control_size_ && st.st_mtim.tv_sec == control_mtime_.tv_sec &&
      st.st_mtim.tv_nsec == control_mtime_.tv_nsec)
    return;
  // Stored before the file is applied, so a file with a bad line is reported once per change and
  // not again at each transfer.
  control_mtime_ = st.st_mtim;
  control_size_ = st.st_size;
  std::string error;
  if (!apply_control_file(&error)) fprintf(stderr, "probe-sim: %s\n", error.c_str());
}

}  // namespace machine
