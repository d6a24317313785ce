#include "machine/control/control_registry.h"

#include <cstdio>
#include <cstdlib>

namespace machine {

ControlResult ControlResult::ok(const std::string& text) {
  ControlResult r;
  r.line = text.empty() ? "ok" : "ok " + text;
  return r;
}

ControlResult ControlResult::error(const std::string& text) {
  ControlResult r;
  r.line = "error " + text;
  return r;
}

ControlResult ControlResult::later(std::function<bool(std::string* line)> wait) {
  ControlResult r;
  r.wait = std::move(wait);
  return r;
}

namespace {

bool valid_word(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

std::string name_of(const std::string& item) { return item.substr(0, item.find('=')); }

}  // namespace

ControlRegistry::ControlRegistry() {
  add_command("status", "status [NAME...]", [this](const std::string& arguments,
                                                   const ControlContext&) {
    return status(arguments);
  });
  add_command("help", "help", [this](const std::string&, const ControlContext&) {
    return help();
  });
}

void ControlRegistry::add_command(const std::string& name, const std::string& usage,
                                  Handler handler) {
  if (!valid_word(name)) {
    fprintf(stderr, "probe-sim: internal error: control command \"%s\" is not a word\n",
            name.c_str());
    abort();
  }
  for (const Command& c : commands_) {
    if (c.name == name) {
      fprintf(stderr, "probe-sim: internal error: control command \"%s\" registered twice\n",
              name.c_str());
      abort();
    }
  }
  commands_.push_back({name, usage, std::move(handler)});
}

void ControlRegistry::add_switches(const std::vector<std::string>& parts, SwitchSetter set,
                                   StatusReader read) {
  switches_.push_back({parts, std::move(set)});
  add_status(std::move(read));
}

void ControlRegistry::add_status(StatusReader read) { status_.push_back(std::move(read)); }

std::vector<std::string> ControlRegistry::status_items() const {
  std::vector<std::string> items;
  for (const StatusReader& read : status_) read(&items);
  return items;
}

ControlResult ControlRegistry::run(const std::string& raw, const ControlContext& context) const {
  std::string line = raw;
  // A terminal or a network tool ends its lines with CR LF; the CR is not part of the command.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  for (unsigned char c : line) {
    if (c < 0x20 || c > 0x7e) {
      char buf[96];
      snprintf(buf, sizeof buf, "the line holds byte 0x%02x: commands are printable ASCII", c);
      return ControlResult::error(buf);
    }
  }
  std::vector<std::string> words = words_of(line);
  if (words.empty()) return ControlResult::error("empty line (try help)");
  if (words[0].find('=') != std::string::npos) {
    if (words.size() != 1)
      return ControlResult::error("a fault switch is one word, part.switch=value");
    return set_switch(words[0]);
  }
  for (const Command& c : commands_) {
    if (c.name != words[0]) continue;
    size_t start = line.find_first_not_of(' ');
    size_t after = line.find_first_not_of(' ', start + c.name.size());
    return c.handler(after == std::string::npos ? std::string() : line.substr(after), context);
  }
  return ControlResult::error("unknown command \"" + words[0] + "\" (try help)");
}

ControlResult ControlRegistry::set_switch(const std::string& setting) const {
  size_t dot = setting.find('.');
  size_t eq = setting.find('=');
  if (dot == std::string::npos || dot > eq)
    return ControlResult::error("fault switch \"" + setting +
                                "\" is not of the form part.switch=value");
  std::string part = setting.substr(0, dot);
  for (const Switches& s : switches_) {
    bool owns = false;
    for (const std::string& p : s.parts) owns |= p == part;
    if (!owns) continue;
    std::string error;
    if (!s.set(setting, &error)) return ControlResult::error(error);
    // The switch as the model now holds it (switches that are actions have no item).
    std::string name = setting.substr(0, eq);
    for (const std::string& item : status_items())
      if (name_of(item) == name) return ControlResult::ok(item);
    return ControlResult::ok();
  }
  std::string parts;
  for (const Switches& s : switches_)
    for (const std::string& p : s.parts) parts += (parts.empty() ? "" : " ") + p;
  return ControlResult::error("unknown fault switch " + setting.substr(0, eq) + " (parts: " +
                              parts + ")");
}

ControlResult ControlRegistry::status(const std::string& arguments) const {
  std::vector<std::string> items = status_items();
  std::vector<std::string> names = words_of(arguments);
  if (names.empty()) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
    return ControlResult::ok(text);
  }
  // A name is an item ("part.switch") or a part, which stands for every item of the part.
  std::vector<bool> chosen(items.size(), false);
  for (const std::string& name : names) {
    bool found = false;
    for (size_t i = 0; i < items.size(); i++) {
      std::string item = name_of(items[i]);
      if (item == name || item.rfind(name + ".", 0) == 0) {
        chosen[i] = true;
        found = true;
      }
    }
    if (!found) return ControlResult::error("no status item \"" + name + "\"");
  }
  std::string text;
  for (size_t i = 0; i < items.size(); i++)
    if (chosen[i]) text += (text.empty() ? "" : " ") + items[i];
  return ControlResult::ok(text);
}

ControlResult ControlRegistry::help() const {
  std::string text = "commands:";
  for (const Command& c : commands_) text += " " + c.usage + ";";
  text += " part.switch=value (parts:";
  for (const Switches& s : switches_)
    for (const std::string& p : s.parts) text += " " + p;
  text += ")";
  return ControlResult::ok(text);
}

SwitchSetting::SwitchSetting(const std::string& setting) {
  size_t dot = setting.find('.'), eq = setting.find('=');
  part = setting.substr(0, dot);
  name = dot == std::string::npos ? "" : setting.substr(dot + 1, eq - dot - 1);
  value = eq == std::string::npos ? "" : setting.substr(eq + 1);
}

bool SwitchSetting::bad_value(const char* expected, std::string* error) const {
  *error = "fault switch " + part + "." + name + ": \"" + value + "\" is not " + expected;
  return false;
}

bool SwitchSetting::unknown(std::string* error) const {
  *error = "unknown fault switch " + part + "." + name;
  return false;
}

bool parse_decimal(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

bool from_hex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  *bytes = std::move(out);
  return true;
}

}  // namespace machine
