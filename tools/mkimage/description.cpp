/*
 * Reads a text description of boot-table contents, one record per line, into a Description. Each
 * line is cut into tokens and handed to the handler for its keyword, which checks it and appends a
 * record; segment and object lines belong to the latest space line, so their place in the text
 * matters. Names of spaces and segments are kept as text until the last line is read, then turned
 * into indices, which lets a line refer to something described further down. An optional last pass
 * checks that those indices and the flags agree with each other. The first error ends the parse
 * with a file and line message.
 */
#include "tools/mkimage/description.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "kernel_services/boot_table/boot_table_format.h"

namespace mkimage {
namespace bt = boot_table;

namespace {

// The text is held without its quotes, so the flag is what tells the string "5" from the number 5
// or a bare name.
struct Token {
  std::string text;
  bool quoted = false;
};

class Parser {
 public:
  Parser(const std::string& file, bool check, Description* d, std::string* e)
      : file_(file), check_(check), d_(d), error_(e) {}

  bool Run(const std::string& text);

 private:
  // Returns false so that a caller can report and give up in one statement. The line is a
  // parameter because errors found after reading belong to the line stored in a record, not to
  // line_.
  bool Fail(int line, const std::string& what) {
    *error_ = file_ + ":" + std::to_string(line) + ": " + what;
    return false;
  }
  bool Split(const std::string& line, int n, std::vector<Token>* out);
  bool Number(const Token& t, uint32_t* v);
  bool NeedNumber(const std::vector<Token>& t, size_t i, const char* what, uint32_t* v);
  bool Flags(const Token& t, const std::map<std::string, uint32_t>& names, uint32_t* v);
  bool Line(const std::vector<Token>& t);
  bool SpaceLine(const std::vector<Token>& t);
  bool SegmentLine(const std::vector<Token>& t);
  bool ObjectLine(const std::vector<Token>& t);
  bool ObjectKind(const std::vector<Token>& t, size_t i, ObjectRecord* r);
  bool TaskLine(const std::vector<Token>& t);
  bool LibraryLine(const std::vector<Token>& t);
  bool Pairs(const std::vector<Token>& t, size_t from,
             std::map<std::string, const Token*>* out);
  bool Resolve();
  bool SpaceNumber(const std::string& ref, int line, uint32_t* v);
  bool CheckReferences();

  // Position and result shared by the handlers. The Description and the error string belong to the
  // caller and must outlive the parser; line_ counts from 1 while text is read.
  std::string file_;
  bool check_;
  Description* d_;
  std::string* error_;
  int line_ = 0;
  bool have_header_ = false, have_image_ = false;
};

// Cuts a line into bare words and quoted strings. A quote or # also ends a bare word, so name"x"
// gives two tokens and abc#def gives only abc. A blank or comment line gives no tokens and is no
// error.
bool Parser::Split(const std::string& line, int n, std::vector<Token>* out) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // Carriage return counts as a blank, so text with CRLF line ends reads the same as text with
    // LF.
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      // The string runs to the next quote with no escape sequences, so it can't contain a quote
      // itself, while a # inside it is plain text.
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos) return Fail(n, "unterminated string");
      Token t{line.substr(i + 1, end - i - 1), true};
      for (unsigned char ch : t.text)
        if (ch < 0x20 || ch > 0x7e) return Fail(n, "string holds a control or non-ASCII byte");
      out->push_back(t);
      i = end + 1;
    } else {
      size_t end = i;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' &&
             line[end] != '#' && line[end] != '"')
        end++;
      out->push_back({line.substr(i, end - i), false});
      i = end;
    }
  }
  return true;
}

// Accepts decimal, 0x hexadecimal and leading-0 octal from -0x80000000 to 0xFFFFFFFF; negatives
// are stored in two's complement, so -1 becomes 0xFFFFFFFF. On failure *v is left untouched, which
// callers use to try a token as a number first and as a name second.
bool Parser::Number(const Token& t, uint32_t* v) {
  if (t.quoted || t.text.empty()) return false;
  const char* s = t.text.c_str();
  bool negative = *s == '-';
  if (negative) s++;
  // strtoull would itself skip blanks and take a sign, so without this test "+5" or "--5" would
  // get through.
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = strtoull(s, &end, 0);
  // *end must be the terminating zero, which refuses trailing text: 12x fails, and so does 08,
  // because octal parsing stops before the 8.
  if (errno || *end || x > 0xFFFFFFFFull || (negative && x > 0x80000000ull)) return false;
  *v = negative ? uint32_t(-int64_t(x)) : uint32_t(x);
  return true;
}

// Tells a line that is too short from a token that is no number, so callers may pass an index past
// the end of t.
bool Parser::NeedNumber(const std::vector<Token>& t, size_t i, const char* what, uint32_t* v) {
  if (i >= t.size()) return Fail(line_, std::string("missing ") + what);
  if (!Number(t[i], v)) return Fail(line_, std::string("bad ") + what + " '" + t[i].text + "'");
  return true;
}

// Takes either one number or names joined by +, whose bits are ORed together, as in paged+zero.
// The two forms don't mix: 1+paged fails because "1" is not in the map.
bool Parser::Flags(const Token& t, const std::map<std::string, uint32_t>& names, uint32_t* v) {
  if (Number(t, v)) return true;
  if (t.quoted) return false;
  *v = 0;
  std::stringstream in(t.text);
  std::string part;
  while (std::getline(in, part, '+')) {
    auto f = names.find(part);
    if (f == names.end()) return false;
    *v |= f->second;
  }
  return true;
}

// Reads the tokens after position from as key and value pairs. The map points into t, so it must
// not outlive the token vector, and it is sorted, so handlers see keys in alphabetical order
// rather than in the order written. from may not exceed t.size(), or the unsigned subtraction
// wraps.
bool Parser::Pairs(const std::vector<Token>& t, size_t from,
                   std::map<std::string, const Token*>* out) {
  // With an odd count the last token is the key left alone: "segment address 0 length" has three
  // tokens after the keyword, and 'length' is reported.
  if ((t.size() - from) % 2) return Fail(line_, "'" + t.back().text + "' has no value");
  for (size_t i = from; i < t.size(); i += 2) {
    if (t[i].quoted) return Fail(line_, "expected a key, found a string");
    // emplace leaves an existing entry alone and returns false in second, which is how a repeated
    // key is noticed.
    if (!out->emplace(t[i].text, &t[i + 1]).second)
      return Fail(line_, "key '" + t[i].text + "' given twice");
  }
  return true;
}

bool Parser::Run(const std::string& text) {
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line_++;
    std::vector<Token> t;
    if (!Split(line, line_, &t)) return false;
    if (t.empty()) continue;
    if (t[0].quoted) return Fail(line_, "a line starts with a keyword, not a string");
    if (!Line(t)) return false;
  }
  // From here on errors are about whole records, which carry their own line numbers.
  line_ = 0;
  // Resolve and CheckReferences index spaces[0] without testing, so an empty list has to stop
  // here. The loop after it finds gaps: if only object 3 of a space was given, slots 1 and 2 exist
  // but are not marked as given, and object 1 is reported.
  if (d_->spaces.empty()) return Fail(1, "no AddressSpace is described");
  for (const Space& s : d_->spaces)
    for (size_t i = 0; i < s.given.size(); i++)
      if (!s.given[i])
        return Fail(s.line, "object " + std::to_string(i + 1) + " of " + s.name +
                                " is not described (every index up to the last needs a record)");
  // Names are resolved even when reference checks are off, and resolving must come first because
  // the checks index by the resolved numbers.
  return Resolve() && (!check_ || CheckReferences());
}

// Dispatches on the keyword; t must hold at least one token. Header, patch and image lines are
// handled right here, may stand anywhere in the text, and header and image may appear once at
// most.
bool Parser::Line(const std::vector<Token>& t) {
  const std::string& k = t[0].text;
  if (k == "space") return SpaceLine(t);
  if (k == "segment") return SegmentLine(t);
  if (k == "object") return ObjectLine(t);
  if (k == "task") return TaskLine(t);
  if (k == "library") return LibraryLine(t);
  if (k == "header") {
    if (have_header_) return Fail(line_, "a second header line");
    have_header_ = true;
    std::map<std::string, const Token*> kv;
    if (!Pairs(t, 1, &kv)) return false;
    // Both names of the version word write the same field; if a line has both, "version" wins
    // because it sorts after "information".
    for (auto& [key, value] : kv) {
      // "information" is the older name of the version word, still read in old descriptions.
      uint32_t* field = key == "version" || key == "information" ? &d_->version
                        : key == "prioritybase" ? &d_->priority_base
                                                : nullptr;
      if (!field) return Fail(line_, "unknown header key '" + key + "'");
      if (!Number(*value, field)) return Fail(line_, "bad " + key + " '" + value->text + "'");
    }
    return true;
  }
  if (k == "patch") {
    // Only fixtures of damaged tables may overwrite the laid-out words.
    if (check_) return Fail(line_, "a patch line is only accepted with --unchecked");
    Patch patch{0, 0, line_};
    // The token count is tested first, so t[1] and t[2] are read only when they exist.
    if (t.size() != 3 || !Number(t[1], &patch.offset) || !Number(t[2], &patch.value) ||
        patch.offset % 4)
      return Fail(line_, "a patch line gives a word offset (a multiple of 4) and a value");
    d_->patches.push_back(patch);
    return true;
  }
  if (k == "image") {
    if (have_image_) return Fail(line_, "a second image line");
    have_image_ = true;
    std::map<std::string, const Token*> kv;
    if (!Pairs(t, 1, &kv)) return false;
    // Two entries that include both names leave no room for an unknown key, and the lookups below
    // can't insert an empty entry.
    if (kv.size() != 2 || !kv.count("start") || !kv.count("size"))
      return Fail(line_, "an image line gives start and size");
    if (!Number(*kv["start"], &d_->image_start) || !Number(*kv["size"], &d_->image_size))
      return Fail(line_, "bad image start or size");
    d_->has_image = true;
    return true;
  }
  return Fail(line_, "unknown keyword '" + k + "'");
}

// Adds a space whose number is its position among the space lines, counted from 0. The first one
// has a special role: phys values index its segments.
bool Parser::SpaceLine(const std::vector<Token>& t) {
  if (t.size() < 2 || t[1].quoted) return Fail(line_, "a space line starts with its name");
  Space s;
  s.name = t[1].text;
  s.line = line_;
  uint32_t dummy;
  // References accept a name or a number and try the number first, so a space named "1" could
  // never be reached by name.
  if (Number(t[1], &dummy)) return Fail(line_, "a space name may not be a number");
  for (const Space& o : d_->spaces)
    if (o.name == s.name) return Fail(line_, "space '" + s.name + "' described twice");
  std::map<std::string, const Token*> kv;
  if (!Pairs(t, 2, &kv)) return false;
  // Zero is a possible value for both fields, so presence is tracked apart from the value.
  bool have_flags = false, have_table = false;
  for (auto& [key, value] : kv) {
    if (key == "flags") {
      static const std::map<std::string, uint32_t> names = {
          {"physical", bt::kSpacePhysical},
          {"virtual", bt::kSpaceVirtual},
          {"nostart", bt::kSpaceNoStart},
          {"relocatable", bt::kSpaceRelocatable}};
      if (!Flags(*value, names, &s.flags)) return Fail(line_, "bad flags '" + value->text + "'");
      have_flags = true;
    } else if (key == "table") {
      if (!Number(*value, &s.table_size)) return Fail(line_, "bad table '" + value->text + "'");
      have_table = true;
    } else if (key == "program") {
      s.program = value->text;
    } else {
      return Fail(line_, "unknown space key '" + key + "'");
    }
  }
  if (!have_flags || !have_table) return Fail(line_, "a space line gives flags and table");
  d_->spaces.push_back(s);
  return true;
}

// Adds a segment to the latest space; its number is its position there, counted from 0.
bool Parser::SegmentLine(const std::vector<Token>& t) {
  if (d_->spaces.empty()) return Fail(line_, "a segment line before any space line");
  Space& space = d_->spaces.back();
  Segment s;
  s.line = line_;
  std::map<std::string, const Token*> kv;
  if (!Pairs(t, 1, &kv)) return false;
  bool have_address = false, have_length = false;
  for (auto& [key, value] : kv) {
    if (key == "flags") {
      static const std::map<std::string, uint32_t> names = {
          {"none", 0}, {"paged", bt::kSegmentPaged}, {"zero", bt::kSegmentZero},
          {"copy", bt::kSegmentCopyToRam}};
      uint32_t f;
      // The record keeps 16 bits, so a larger number is refused here instead of losing its high
      // bits in the cast.
      if (!Flags(*value, names, &f) || f > 0xFFFF)
        return Fail(line_, "bad flags '" + value->text + "'");
      s.flags = uint16_t(f);
    } else if (key == "name") {
      s.label = value->text;
      // Labels must be unique within a space so that a phys name can match only one segment.
      for (const Segment& o : space.segments)
        if (o.label == s.label) return Fail(line_, "segment '" + s.label + "' named twice");
    } else if (key == "attr") {
      if (!Number(*value, &s.attributes)) return Fail(line_, "bad attr '" + value->text + "'");
    } else if (key == "address") {
      if (!Number(*value, &s.address)) return Fail(line_, "bad address '" + value->text + "'");
      have_address = true;
    } else if (key == "length") {
      if (!Number(*value, &s.length)) return Fail(line_, "bad length '" + value->text + "'");
      have_length = true;
    } else if (key == "phys") {
      if (value->quoted) return Fail(line_, "bad phys");
      // phys is "none", a segment number or a label. A label is stored for Resolve, since the
      // segment it names may not have been read yet.
      if (value->text == "none") s.physical = bt::kNoSegment;
      else if (!Number(*value, &s.physical)) s.physical_ref = value->text;
    } else {
      return Fail(line_, "unknown segment key '" + key + "'");
    }
  }
  if (!have_address || !have_length) return Fail(line_, "a segment line gives address and length");
  if (s.length == 0) return Fail(line_, "a segment of length 0");
  // The sum is made in 64 bits because it would wrap in 32. Address 0xFFFFF000 with length 0x1000
  // ends exactly at the limit and passes; length 0x1001 fails.
  if (uint64_t(s.address) + s.length > 0x100000000ull)
    return Fail(line_, "the segment runs past the end of the address space");
  space.segments.push_back(s);
  return true;
}

// Fills r from the kind at t[i] and the arguments after it. The meaning of a, b and c depends on
// the kind; for kinds that name a space, a is filled only later by Resolve from space_ref.
// Optional arguments left out keep the record's defaults.
bool Parser::ObjectKind(const std::vector<Token>& t, size_t i, ObjectRecord* r) {
  if (i >= t.size()) return Fail(line_, "missing object kind");
  const std::string& k = t[i].text;
  size_t n = t.size() - i - 1;  // arguments after the kind
  auto args = [&](size_t lo, size_t hi) {
    if (n < lo || n > hi)
      return Fail(line_, "object kind '" + k + "' takes " + std::to_string(lo) +
                             (lo == hi ? "" : " to " + std::to_string(hi)) + " arguments");
    return true;
  };
  // Reads t[at] without a bounds test, so args must have accepted the count before this is called.
  auto space_arg = [&](size_t at) {
    r->space_ref = t[at].text;
    return !t[at].quoted || Fail(line_, "a space is named by its name or number");
  };
  if (k == "none") {
    r->kind = bt::kKindNone;
    return args(0, 0);
  }
  if (k == "reserved") {
    r->kind = bt::kKindReserved;
    return args(0, 0);
  }
  if (k == "space") {
    r->kind = bt::kKindAddressSpace;
    return args(1, 1) && space_arg(i + 1);
  }
  if (k == "region") {
    r->kind = bt::kKindMemoryRegion;
    if (!args(2, 3)) return false;
    if (!NeedNumber(t, i + 2, "segment number", &r->b)) return false;
    if (n == 3 && !NeedNumber(t, i + 3, "page number", &r->c)) return false;
    return space_arg(i + 1);
  }
  if (k == "task") {
    r->kind = bt::kKindTask;
    return args(1, 1) && NeedNumber(t, i + 1, "task number", &r->a);
  }
  // Both name a space and a 1-based object index in it. Only a connection takes a third argument,
  // so the n == 3 case below can't occur for a link.
  if (k == "connection" || k == "link") {
    r->kind = k == "link" ? bt::kKindLink : bt::kKindConnection;
    if (!args(2, k == "link" ? 2 : 3)) return false;
    if (!NeedNumber(t, i + 2, "object index", &r->b)) return false;
    if (n == 3 && !NeedNumber(t, i + 3, "connection options", &r->c)) return false;
    return space_arg(i + 1);
  }
  if (k == "activity") {
    r->kind = bt::kKindActivity;
    return args(3, 3) && NeedNumber(t, i + 1, "task number", &r->a) &&
           NeedNumber(t, i + 2, "user word", &r->b) && NeedNumber(t, i + 3, "activity flags", &r->c);
  }
  if (k == "clock" || k == "device") {
    r->kind = k == "clock" ? bt::kKindClock : bt::kKindIODevice;
    if (!args(1, k == "clock" ? 2 : 1)) return false;
    if (!t[i + 1].quoted || t[i + 1].text.empty())
      return Fail(line_, "a " + k + " is named by a non-empty string");
    if (k == "device" && t[i + 1].text.size() >= 32)
      return Fail(line_, "a device name has at most 31 characters");
    r->name = t[i + 1].text;
    r->has_name = true;
    // A device always has n == 1 here, so permissions are read only for a clock with two
    // arguments.
    return n < 2 || NeedNumber(t, i + 2, "permissions", &r->b);
  }
  if (k == "semaphore") {
    r->kind = bt::kKindSemaphore;
    // This first count makes sure t[i + 1] exists; each form then narrows it, so "binary" refuses
    // a value and "counting" demands one.
    if (!args(1, 2)) return false;
    const std::string& form = t[i + 1].text;
    if (form == "counting") {
      r->a = bt::kSemaphoreCounting;
      return args(2, 2) && NeedNumber(t, i + 2, "initial value", &r->b);
    }
    if (form == "binary") {
      r->a = bt::kSemaphoreBinary;
      return args(1, 1);
    }
    if (form == "ceiling") {
      r->a = 2;
      return args(2, 2) && NeedNumber(t, i + 2, "ceiling priority", &r->c);
    }
    return Fail(line_, "a semaphore is counting, binary or ceiling");
  }
  // space_ref stays unset, so Resolve leaves ArgA exactly as written.
  if (k == "raw") {
    // Any four words, for tables a test damages on purpose.
    return args(4, 4) && NeedNumber(t, i + 1, "kind", &r->kind) &&
           NeedNumber(t, i + 2, "ArgA", &r->a) && NeedNumber(t, i + 3, "ArgB", &r->b) &&
           NeedNumber(t, i + 4, "ArgC", &r->c);
  }
  return Fail(line_, "unknown object kind '" + k + "'");
}

// Describes one object (5) or a range (3-7) of the latest space. Indices are 1-based in the text,
// while the vectors hold index n at n - 1.
bool Parser::ObjectLine(const std::vector<Token>& t) {
  if (d_->spaces.empty()) return Fail(line_, "an object line before any space line");
  Space& space = d_->spaces.back();
  if (t.size() < 2 || t[1].quoted) return Fail(line_, "an object line starts with its index");
  uint32_t first, last;
  // A negative index also lands in the range branch: "-1" has its dash at 0, so the first half is
  // empty and is refused as a number.
  size_t dash = t[1].text.find('-');
  if (dash == std::string::npos) {
    if (!Number(t[1], &first)) return Fail(line_, "bad object index '" + t[1].text + "'");
    last = first;
  } else if (!Number({t[1].text.substr(0, dash)}, &first) ||
             !Number({t[1].text.substr(dash + 1)}, &last) || last < first) {
    return Fail(line_, "bad object index range '" + t[1].text + "'");
  }
  if (first == 0) return Fail(line_, "object indices start at 1");
  // The limit comes before the resize below, so a mistyped index can't ask for a huge allocation,
  // and i can't overflow in the loop.
  if (last > 65536) return Fail(line_, "object index " + std::to_string(last) + " is too large");
  ObjectRecord r;
  r.line = line_;
  if (!ObjectKind(t, 2, &r)) return false;
  // objects and given grow together and keep equal length. Lines may come in any order: after
  // object 4, slots 1 to 3 exist but stay unmarked until their own lines fill them.
  if (space.objects.size() < last) {
    space.objects.resize(last);
    space.given.resize(last, false);
  }
  for (uint32_t i = first; i <= last; i++) {
    if (space.given[i - 1])
      return Fail(line_, "object " + std::to_string(i) + " of " + space.name + " described twice");
    space.given[i - 1] = true;
    // Every index in the range gets its own copy of the same record, arguments included.
    space.objects[i - 1] = r;
  }
  return true;
}

// Adds a task to one list for the whole description, so its number is its position among all task
// lines, from 0, whatever space line came before it. The space is given by reference instead.
bool Parser::TaskLine(const std::vector<Token>& t) {
  Task k;
  k.line = line_;
  std::map<std::string, const Token*> kv;
  if (!Pairs(t, 1, &kv)) return false;
  for (const char* need : {"space", "name", "entry", "stack", "priority"})
    if (!kv.count(need)) return Fail(line_, std::string("a task line gives ") + need);
  for (auto& [key, value] : kv) {
    if (key == "space") {
      if (value->quoted) return Fail(line_, "a space is named by its name or number");
      k.space_ref = value->text;
      continue;
    }
    if (key == "name" || key == "exec") {
      if (!value->quoted) return Fail(line_, "the task's " + key + " is a string");
      (key == "name" ? k.name : k.executable) = value->text;
      if (key == "exec") k.has_executable = true;
      continue;
    }
    // The two numbers must be written as one word: 1,500 gives 1 second and a fraction of 500,
    // while a blank after the comma would split it into two tokens.
    if (key == "slice") {
      // seconds,fraction
      size_t comma = value->text.find(',');
      if (value->quoted || comma == std::string::npos ||
          !Number({value->text.substr(0, comma)}, &k.slice_seconds) ||
          !Number({value->text.substr(comma + 1)}, &k.slice_fraction))
        return Fail(line_, "bad slice '" + value->text + "' (seconds,fraction)");
      continue;
    }
    uint32_t* field = key == "entry"         ? &k.entry
                      : key == "stack"       ? &k.stack
                      : key == "priority"    ? &k.priority
                      : key == "weight"      ? &k.weight
                      : key == "start"       ? &k.start
                      : key == "secondary"   ? &k.secondary
                      : key == "maxpriority" ? &k.maximum_priority
                      : key == "maxweight"   ? &k.maximum_weight
                      : key == "argument"    ? &k.argument
                                             : nullptr;
    if (!field) return Fail(line_, "unknown task key '" + key + "'");
    if (!Number(*value, field)) return Fail(line_, "bad " + key + " '" + value->text + "'");
    if (key == "maxpriority") k.has_maximum_priority = true;
    if (key == "maxweight") k.has_maximum_weight = true;
  }
  if (k.name.empty()) return Fail(line_, "a task's name may not be empty");
  // The maxima default to the task's own values: priority 10 without maxpriority gives a maximum
  // of 10. This has to wait until the loop ends, because maxpriority and maxweight sort before the
  // keys they default to.
  if (!k.has_maximum_priority) k.maximum_priority = k.priority;
  if (!k.has_maximum_weight) k.maximum_weight = k.weight;
  d_->tasks.push_back(k);
  return true;
}

// Adds a library. Its segment is given only as a number, while phys takes "none", a number or a
// label of the first space, as on a segment line.
bool Parser::LibraryLine(const std::vector<Token>& t) {
  Library l;
  l.line = line_;
  if (t.size() < 2 || !t[1].quoted || t[1].text.empty())
    return Fail(line_, "a library line starts with its name as a string");
  l.name = t[1].text;
  std::map<std::string, const Token*> kv;
  if (!Pairs(t, 2, &kv)) return false;
  for (const char* need : {"version", "phys", "space", "segment"})
    if (!kv.count(need)) return Fail(line_, std::string("a library line gives ") + need);
  for (auto& [key, value] : kv) {
    if (key == "space") {
      l.space_ref = value->text;
      continue;
    }
    uint32_t* field = key == "version"   ? &l.version
                      : key == "phys"    ? &l.physical
                      : key == "segment" ? &l.segment
                                         : nullptr;
    if (!field) return Fail(line_, "unknown library key '" + key + "'");
    if (key == "phys" && value->text == "none") {
      l.physical = bt::kNoSegment;
      continue;
    }
    // A successful Number call falls through and the value is parsed again below with the same
    // result; only a bare word that is no number is kept as a label.
    if (key == "phys" && !value->quoted && !Number(*value, field)) {
      l.physical_ref = value->text;
      continue;
    }
    if (!Number(*value, field)) return Fail(line_, "bad " + key + " '" + value->text + "'");
  }
  d_->libraries.push_back(l);
  return true;
}

// Turns a space name or number into a number. A number is returned without a range test, which is
// left to CheckReferences; the caller passes the record's line because line_ no longer applies.
bool Parser::SpaceNumber(const std::string& ref, int line, uint32_t* v) {
  Token t{ref, false};
  if (Number(t, v)) return true;
  for (size_t i = 0; i < d_->spaces.size(); i++)
    if (d_->spaces[i].name == ref) {
      *v = uint32_t(i);
      return true;
    }
  return Fail(line, "no space is named '" + ref + "'");
}

// Replaces stored names with indices once all lines are read. It needs at least one space, which
// Run has made sure of.
bool Parser::Resolve() {
  for (Space& s : d_->spaces) {
    for (Segment& g : s.segments) {
      // An empty reference means that phys was "none", a number or not given, so the value already
      // stands.
      if (g.physical_ref.empty()) continue;
      bool found = false;
      for (size_t i = 0; i < d_->spaces[0].segments.size(); i++)
        if (d_->spaces[0].segments[i].label == g.physical_ref) {
          g.physical = uint32_t(i);
          found = true;
        }
      if (!found) return Fail(g.line, "no segment of the first space is named '" + g.physical_ref + "'");
    }
    // Records without a space reference keep a as it is, since there it holds something else, such
    // as a task number or a semaphore form.
    for (ObjectRecord& r : s.objects)
      if (!r.space_ref.empty() && !SpaceNumber(r.space_ref, r.line, &r.a)) return false;
  }
  for (Task& k : d_->tasks)
    if (!SpaceNumber(k.space_ref, k.line, &k.space)) return false;
  for (Library& l : d_->libraries) {
    if (!SpaceNumber(l.space_ref, l.line, &l.space)) return false;
    if (l.physical_ref.empty()) continue;
    bool found = false;
    for (size_t i = 0; i < d_->spaces[0].segments.size(); i++)
      if (d_->spaces[0].segments[i].label == l.physical_ref) {
        l.physical = uint32_t(i);
        found = true;
      }
    if (!found) return Fail(l.line, "no segment of the first space is named '" + l.physical_ref + "'");
  }
  return true;
}

// Checks the resolved records against each other, stopping at the first conflict. Each index is
// tested against its vector before it is used, so the order of tests within a block matters.
bool Parser::CheckReferences() {
  const auto& spaces = d_->spaces;
  const Space& kernel = spaces[0];
  // Prints values as signed, so 0xFFFFFFFF appears as -1, the way it may have been written.
  auto number = [](uint32_t v) { return std::to_string(int32_t(v)); };
  for (const Space& s : spaces) {
    // Flags can be given as plain numbers, so bits outside the known names are caught here rather
    // than in Flags.
    if (s.flags & ~uint32_t(bt::kSpaceVirtual | bt::kSpaceNoStart | bt::kSpaceRelocatable))
      return Fail(s.line, "unknown space flags");
    if (s.objects.size() > s.table_size)
      return Fail(s.line, "space " + s.name + " has " + std::to_string(s.objects.size()) +
                              " object records, more than its table of " +
                              std::to_string(s.table_size));
    for (const Segment& g : s.segments) {
      if (g.flags & ~uint32_t(bt::kSegmentPaged | bt::kSegmentZero | bt::kSegmentCopyToRam))
        return Fail(g.line, "unknown segment flags");
      // Both start and length must be multiples of the page size: address 0x4000 with length
      // 0x8000 passes as two pages, address 0x6000 fails.
      if ((g.flags & bt::kSegmentPaged) && (g.address % bt::kTablePageSize || g.length % bt::kTablePageSize))
        return Fail(g.line, "a paged segment starts and ends on 16 KB boundaries");
      if ((g.flags & bt::kSegmentCopyToRam) && (g.flags & bt::kSegmentZero))
        return Fail(g.line, "a segment cannot be both copy and zero");
      if ((g.flags & bt::kSegmentCopyToRam) && !(g.flags & bt::kSegmentPaged))
        return Fail(g.line, "a copy segment must be paged");
      // The remaining tests compare with the physical segment, so a segment without one is done.
      if (g.physical == bt::kNoSegment) continue;
      if (g.physical >= kernel.segments.size())
        return Fail(g.line, "phys " + number(g.physical) + " is not a segment of the first space");
      const Segment& p = kernel.segments[g.physical];
      // A segment and the physical segment behind it must match in length and in being paged, so a
      // mapping can't cover just part of one.
      if (p.length != g.length)
        return Fail(g.line, "the segment's length differs from its physical segment's");
      if ((p.flags & bt::kSegmentPaged) != (g.flags & bt::kSegmentPaged))
        return Fail(g.line, "the segment and its physical segment must both be paged or both not");
    }
    for (size_t i = 0; i < s.objects.size(); i++) {
      const ObjectRecord& r = s.objects[i];
      auto space_ok = [&] {
        return r.a < spaces.size() || Fail(r.line, "space " + number(r.a) + " does not exist");
      };
      switch (r.kind) {
        case bt::kKindNone:
        case bt::kKindReserved:
        case bt::kKindClock:
        case bt::kKindIODevice:
        case bt::kKindSemaphore:
          break;
        case bt::kKindAddressSpace:
          if (!space_ok()) return false;
          break;
        case bt::kKindMemoryRegion: {
          if (!space_ok()) return false;
          const Space& o = spaces[r.a];
          if (r.b >= o.segments.size())
            return Fail(r.line, "segment " + number(r.b) + " of " + o.name + " does not exist");
          const Segment& g = o.segments[r.b];
          // Pages count from 0: a length of 0x8000 has two, so page 1 passes and page 2 fails. For
          // a segment that isn't paged the page number is not tested.
          if ((g.flags & bt::kSegmentPaged) && r.c >= g.length / bt::kTablePageSize)
            return Fail(r.line, "page " + number(r.c) + " is past the paged segment's end");
          break;
        }
        case bt::kKindTask:
        case bt::kKindActivity:
          if (r.a >= d_->tasks.size())
            return Fail(r.line, "task " + number(r.a) + " does not exist");
          break;
        case bt::kKindConnection:
        case bt::kKindLink: {
          if (!space_ok()) return false;
          const Space& o = spaces[r.a];
          // Object indices start at 1, so 0 is refused before b - 1 is used below.
          if (r.b == 0 || r.b > o.objects.size())
            return Fail(r.line, "object " + number(r.b) + " of " + o.name + " does not exist");
          // A link points one way and needs no partner; a connection goes on to be matched with
          // its other end.
          if (r.kind == bt::kKindLink) break;
          const ObjectRecord& peer = o.objects[r.b - 1];
          // The space's number comes from its address in the vector, which works only because the
          // loop variable is a reference and not a copy.
          uint32_t me = uint32_t(&s - &spaces[0]);
          // Connections must point at each other. If object 3 of space 0 names object 5 of space
          // 1, then that object must be a connection with a == 0 and b == 3; i + 1 turns the slot
          // back into the 1-based index.
          if (peer.kind != bt::kKindConnection || peer.a != me || peer.b != i + 1)
            return Fail(r.line, "object " + number(r.b) + " of " + o.name +
                                    " is not a connection back to object " +
                                    std::to_string(i + 1) + " of " + s.name);
          break;
        }
        // Only a raw line can bring in a kind that isn't listed above.
        default:
          return Fail(r.line, "unknown object kind " + number(r.kind));
      }
    }
  }
  for (const Task& k : d_->tasks) {
    if (k.space >= spaces.size()) return Fail(k.line, "space " + number(k.space) + " does not exist");
    const Space& s = spaces[k.space];
    // The stack is a segment number within the task's own space, so the space has to be checked
    // first.
    if (k.stack >= s.segments.size())
      return Fail(k.line, "stack segment " + number(k.stack) + " of " + s.name + " does not exist");
    if (s.segments[k.stack].flags & bt::kSegmentCopyToRam)
      return Fail(k.line, "a stack segment may not be a copy segment");
  }
  for (const Library& l : d_->libraries) {
    if (l.space >= spaces.size()) return Fail(l.line, "space " + number(l.space) + " does not exist");
    if (l.segment >= spaces[l.space].segments.size())
      return Fail(l.line, "segment " + number(l.segment) + " does not exist");
    // A library may have no physical segment; any other value must index the first space.
    if (l.physical != bt::kNoSegment && l.physical >= kernel.segments.size())
      return Fail(l.line, "phys " + number(l.physical) + " is not a segment of the first space");
  }
  return true;
}

}  // namespace

// Clears out before reading, so nothing from an earlier call remains; on failure it may hold the
// records read so far, and error holds the message. With check_references false, patch lines are
// accepted and the cross-checks are skipped, but syntax errors and unknown names still fail.
bool ParseDescription(const std::string& text, const std::string& file, bool check_references,
                      Description* out, std::string* error) {
  *out = Description();
  Parser p(file, check_references, out, error);
  return p.Run(text);
}

}  // namespace mkimage
