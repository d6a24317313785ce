/*
 * Tests the INI parser, the lookup and conversion functions and the writer by feeding in texts and
 * comparing the resulting tree, the printed messages and the written text. The fixture owns one
 * file that parse() creates on demand and later calls add to, and parse() also drains the captured
 * output, so each result covers only what was printed since the last drain. The later tests turn
 * to the writer: it must refuse a tree that would read back differently, and what it accepts must
 * survive a round trip, which is checked on chosen cases, random trees and fixture files.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_os_port.h"
#include "tests/unit/probe_lib/test_support.h"

namespace {

// Owns the file under test. A test that frees it must set it to null as well, or TearDown() would
// free it a second time.
struct PbIni : ProbeLibTest {
  ini_file* file = nullptr;
  void TearDown() override {
    ini_file_free(file);
    ProbeLibTest::TearDown();
  }
  // Parses the text into `file` (made with the separator on first use) and gives what the
  // parser printed.
  std::string parse(const std::string& text, char separator = '/', ini_section* root = nullptr) {
    // The separator counts only when this call creates the file. To parse with another one, or
    // into an empty tree, a test has to null `file` first.
    if (!file)
      file = ini_file_create(separator, nullptr, nullptr);
    // The stream is opened for reading, so the text behind the const_cast is not modified.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    EXPECT_NE(f, nullptr);
    ini_file_parse(file, f, root);
    fclose(f);
    return fake::take_output();
  }
  // Gives "<default>" alike for a missing section, a missing attribute and an attribute without a
  // value. Tests that must tell these apart look at the attribute itself.
  std::string value(const char* section, const char* name) {
    ini_attribute* a = ini_find_attribute(ini_file_find_section(file, section, 0), name);
    const char* v = ini_attribute_value(a, "<default>");
    return v;
  }
};

std::string written(ini_file* file) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  EXPECT_EQ(ini_file_write(file, f), 0);
  // The memory stream's buffer and size are final only after the close, and the buffer belongs to
  // the C heap, hence free() below.
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

std::vector<std::string> paths(ini_file* file) {
  std::vector<std::string> out;
  for (int i = 0; i < ini_file_section_count(file); i++) {
    char buf[256];
    ini_section_path(ini_file_section_at(file, i), buf, sizeof buf);
    out.push_back(buf);
  }
  return out;
}

TEST_F(PbIni, SectionPathsNestWithTheSeparator) {
  // Blanks around path components are dropped, and the second mention of a reopens the existing
  // section, so x joins it instead of making a duplicate.
  parse("[a/b]\nk = 1\n[ a  /  b /c ]\n[a]\nx = 2\n");
  EXPECT_EQ(paths(file), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  ini_section* a = ini_file_find_section(file, "a", 0);
  ini_section* b = ini_file_find_section(file, "a/b", 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->parent, a);
  EXPECT_EQ(b->depth, 1);
  // Repeated and leading separators are skipped, so "//a//b/c" names a/b/c. An empty path means
  // the section itself when searched from a section, but finds nothing when searched from the
  // file.
  EXPECT_EQ(ini_section_find(a, "b/c", 0), ini_file_find_section(file, "//a//b/c", 0));
  EXPECT_EQ(ini_section_find(a, "", 0), a);
  EXPECT_EQ(ini_file_find_section(file, "", 0), nullptr);
  EXPECT_EQ(ini_file_find_section(file, "a/zz", 0), nullptr);
  EXPECT_EQ(value("a/b", "k"), "1");
  EXPECT_EQ(value("a", "x"), "2");
}

TEST_F(PbIni, WithoutSeparatorAPathIsOneName) {
  parse("[a/b]\nk = 1\n", 0);
  EXPECT_EQ(paths(file), (std::vector<std::string>{"a/b"}));
}

TEST_F(PbIni, SectionsNestElevenLevelsDeepAtMost) {
  file = ini_file_create('/', nullptr, nullptr);
  std::string path = "l0";
  // Builds l0/l1/.../l10, eleven components; the first has depth 0, so the last has depth 10.
  for (int i = 1; i <= 10; i++)
    path += "/l" + std::to_string(i);
  ini_section* deepest = ini_file_find_section(file, path.c_str(), 1);
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->depth, 10);
  // The last argument asks for missing sections to be created, and even so a twelfth level gives
  // null.
  EXPECT_EQ(ini_section_find(deepest, "l11", 1), nullptr);

  // The parser stops at a section that cannot be made.
  std::string out = parse("[" + path + "/l11]\nk = v\n[after]\nz = 1\n");
  EXPECT_EQ(out, "ini_file_parse: Failed to create section " + path + "/l11; aborting.\n");
  EXPECT_EQ(ini_file_find_section(file, "after", 0), nullptr);
}

TEST_F(PbIni, ComponentsAreCutTo63Characters) {
  file = ini_file_create('/', nullptr, nullptr);
  std::string long_name(80, 'n');
  ini_section* s = ini_file_find_section(file, long_name.c_str(), 1);
  ASSERT_NE(s, nullptr);
  // Of the 80 characters 63 are kept, and looking up the 63-character name must lead to the same
  // section.
  EXPECT_EQ(strlen(ini_section_name(s)), 63u);
  EXPECT_EQ(ini_file_find_section(file, long_name.substr(0, 63).c_str(), 0), s);

  // A cut that ends in a blank drops the blank: the name finds its own section.
  std::string spaced = std::string(62, 's') + " tail";
  // The first 63 characters are 62 times 's' and the blank; without the blank, 62 remain.
  ini_section* t = ini_file_find_section(file, spaced.c_str(), 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(ini_section_name(t)), std::string(62, 's'));
  EXPECT_EQ(ini_file_find_section(file, ini_section_name(t), 0), t);
}

TEST_F(PbIni, CommentsAndContinuations) {
  parse("[s]\n"
        "a = value # comment\n"
        "#b = skipped\n"
        "c = first\n"
        "   # indented comment\n"
        "d =\n"
        "    taken as the value\n"
        "e = one\n"
        "\ttwo  \n"
        "\tthree\n");
  EXPECT_EQ(value("s", "a"), "value");
  EXPECT_EQ(value("s", "b"), "<default>");
  // The indented comment counts as a continuation of c whose text is empty once the comment is
  // removed, so it adds a line feed and nothing more. The unindented "#b" line adds nothing to a.
  EXPECT_EQ(value("s", "c"), "first\n");
  // A continuation after an empty value becomes the value itself, with no line feed in front.
  EXPECT_EQ(value("s", "d"), "taken as the value");
  EXPECT_EQ(value("s", "e"), "one\ntwo\nthree");
}

TEST_F(PbIni, ConcatenatedValuesStopAt254Characters) {
  std::string start(200, 'a');
  std::string more(100, 'b');
  std::string out = parse("[s]\nk = " + start + "\n\t" + more + "\n\tc\n");
  std::string v = value("s", "k");
  EXPECT_EQ(v.size(), 254u);
  // 200 characters, the line feed and 53 of the 100 that follow make 254; the rest is dropped
  // without a message.
  EXPECT_EQ(v, start + "\n" + more.substr(0, 53));
  // The next continuation finds 254 characters: it appends nothing.
  EXPECT_EQ(out, "");
}

TEST_F(PbIni, NamesAndCase) {
  // Section names are case-sensitive, so A and a are two sections. Attribute names are not: the
  // second line replaces the value of Key, which keeps its first spelling.
  parse("[A]\nKey = 1\nkey = 2\n[a]\nKEY = 3\n");
  EXPECT_EQ(ini_file_section_count(file), 2);
  ini_section* upper = ini_file_find_section(file, "A", 0);
  EXPECT_EQ(upper->attributes.count, 1u);
  EXPECT_EQ(value("A", "kEy"), "2");
  EXPECT_EQ(value("a", "key"), "3");
  EXPECT_STREQ(ini_section_attribute_at(upper, 0)->name, "Key");
}

TEST_F(PbIni, BadLinesAreReportedAndSkipped) {
  // The last case shows that an empty section name also ends the section before it: the lines
  // after "[]" are reported as having no section instead of landing in s.
  struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"k = v\n", "ini_file_parse: Bad Line (#1): Ignoring attribute without section: k = v\n"},
      {"[open\n", "ini_file_parse: Bad Line (#1): Found [ without ]: [open\n"},
      {"[ ]\n", "ini_file_parse: Bad Line (#1): Ignoring empty section name\n"},
      {"[s] junk\n", "ini_file_parse: Bad Line (#1): Ignoring garbage after ]: junk\n"},
      {"[s]\nwords only\n",
       "ini_file_parse: Bad Line (#2): Not an attribute or section: words only\n"},
      {"[s]\n= v\n", "ini_file_parse: Bad Line (#2): Invalid null attribute name\n"},
      {"\n\n  continued\n",
       "ini_file_parse: Bad Line (#3): Ignoring continuation without attribute:   continued\n"},
      {"[s]\n[]\n  x\nk = v\n",
       "ini_file_parse: Bad Line (#2): Ignoring empty section name\n"
       "ini_file_parse: Bad Line (#3): Ignoring continuation without attribute:   x\n"
       "ini_file_parse: Bad Line (#4): Ignoring attribute without section: k = v\n"},
  };
  for (auto& c : cases) {
    ini_file_free(file);
    // A new file for each case starts the parse without sections from the case before.
    file = nullptr;
    EXPECT_EQ(parse(c.input), c.output) << c.input;
  }
  // Looks at the file of the last case, where s exists but k was rejected.
  EXPECT_EQ(value("s", "k"), "<default>");
}

TEST_F(PbIni, GarbageAfterTheBracketStillMakesTheSection) {
  parse("[s] junk\nk = v\n");
  EXPECT_EQ(value("s", "k"), "v");
}

TEST_F(PbIni, LongLinesAreReadInPieces) {
  std::string out = parse("[s]\nk=" + std::string(298, 'x') + "\n");
  EXPECT_EQ(value("s", "k"), std::string(252, 'x'));
  EXPECT_EQ(out, "ini_file_parse: Bad Line (#3): Not an attribute or section: " +
                     std::string(46, 'x') + "\n");
}

TEST_F(PbIni, EmptyValueIsNull) {
  parse("[s]\nk =   \n");
  ini_attribute* a = ini_find_attribute(ini_file_find_section(file, "s", 0), "k");
  ASSERT_NE(a, nullptr);
  // Nothing but blanks after the '=' leaves a null value, not an empty string, so the conversions
  // below return the caller's default.
  EXPECT_EQ(a->value, nullptr);
  EXPECT_STREQ(ini_attribute_value(a, "dflt"), "dflt");
  EXPECT_EQ(ini_attribute_int(a, 17), 17);
  EXPECT_EQ(ini_attribute_bool(a, -1), -1);
}

TEST_F(PbIni, ConversionsOfValues) {
  parse("[s]\n"
        "hex = 0x10\n oct = 010\nneg = -5\ntext = abc\n"
        "on = On\nyes = YES\ny = y\nt = TRUE\none = 1\n"
        "off = off\nno = No\nn = N\nf = False\nzero = 0\n"
        "offline = offline\nfalsehood = falsehood\nsp = yes please\n");
  ini_section* s = ini_file_find_section(file, "s", 0);
  struct {
    const char* name;
    long number;
  } ints[] = {{"hex", 16}, {"neg", -5}, {"text", 0}, {"missing", 99}};
  for (auto& c : ints)
    EXPECT_EQ(ini_attribute_int(ini_find_attribute(s, c.name), 99), c.number) << c.name;
  struct {
    const char* name;
    // The whole value has to match a known word, in either case. Hence "offline" and "yes please"
    // give the default although they begin with known words.
    int result;
  } bools[] = {{"on", 1},   {"yes", 1},  {"y", 1},      {"t", 1},         {"one", 1},
               {"off", 0},  {"no", 0},   {"n", 0},      {"f", 0},         {"zero", 0},
               {"offline", -1}, {"falsehood", -1}, {"sp", -1}, {"missing", -1}};
  for (auto& c : bools)
    EXPECT_EQ(ini_attribute_bool(ini_find_attribute(s, c.name), -1), c.result) << c.name;
  EXPECT_EQ(ini_attribute_bool(nullptr, 5), 5);
}

TEST_F(PbIni, SplitsValuesIntoWords) {
  parse("[s]\nlist = K7LM  K7LX\tK9\nsep = a, b ,c,,\nblank = \" \"\n");
  ini_section* s = ini_file_find_section(file, "s", 0);
  struct {
    const char* name;
    const char* delimiters;
    std::vector<std::string> words;
  } cases[] = {
      {"list", nullptr, {"K7LM", "K7LX", "K9"}},
      {"sep", ",", {"a", "b", "c"}},
      {"blank", "\"", {}},
      {"missing", nullptr, {}},
  };
  for (auto& c : cases) {
    char** words = ini_attribute_split(ini_find_attribute(s, c.name), c.delimiters);
    std::vector<std::string> got;
    for (char** w = words; w && *w; w++)
      got.push_back(*w);
    EXPECT_EQ(got, c.words) << c.name;
    // A value without words yields a null array, not an empty one, which is why the loop above
    // tests the pointer first.
    EXPECT_EQ(words == nullptr, c.words.empty()) << c.name;
    // One call releases the result; the words are not freed one by one.
    pb_port_free(words);
  }
}

TEST_F(PbIni, SectionsInDepthFirstOrder) {
  parse("[b]\n[a/z]\n[a]\n[a/c/d]\n[c]\n");
  // Siblings are sorted by name and each is followed by its descendants, whatever the order in the
  // text. The a/c entry exists only because "[a/c/d]" needs a parent.
  const std::vector<std::string> order = {"a", "a/c", "a/c/d", "a/z", "b", "c"};
  EXPECT_EQ(paths(file), order);
  struct {
    int index;
    const char* path;
  } cases[] = {{0, "a"}, {3, "a/z"}, {-1, "c"}, {-6, "a"}, {6, nullptr}, {-7, nullptr}};
  for (auto& c : cases) {
    ini_section* s = ini_file_section_at(file, c.index);
    if (!c.path) {
      EXPECT_EQ(s, nullptr) << c.index;
      continue;
    }
    char* p = ini_section_path_dup(s);
    EXPECT_STREQ(p, c.path) << c.index;
    pb_port_free(p);
  }
  EXPECT_EQ(ini_file_section_count(nullptr), 0);
}

TEST_F(PbIni, PathsIntoSmallBuffers) {
  parse("[alpha/beta/gamma]\n");
  ini_section* s = ini_file_find_section(file, "alpha/beta/gamma", 0);
  char buf[8];
  memset(buf, '#', sizeof buf);
  // The result is the full path length, 5 + 1 + 4 + 1 + 5 = 16, however small the buffer is. Eight
  // bytes hold "alpha/b" and its terminator, and a size of 0 allows a null buffer.
  EXPECT_EQ(ini_section_path(s, buf, sizeof buf), 16);
  EXPECT_STREQ(buf, "alpha/b");
  EXPECT_EQ(ini_section_path(s, nullptr, 0), 16);
  EXPECT_EQ(ini_section_path(s, buf, 1), 16);
  EXPECT_STREQ(buf, "");
}

TEST_F(PbIni, ParsesBelowARoot) {
  parse("[mod]\n");
  ini_section* root = ini_file_find_section(file, "mod", 0);
  parse("[inner]\nk = v\n", '/', root);
  EXPECT_EQ(value("mod/inner", "k"), "v");

  ini_file* other = ini_file_create('/', nullptr, nullptr);
  std::string text = "[elsewhere]\n";
  FILE* f = fmemopen(text.data(), text.size(), "r");
  // The root belongs to another file than the one passed in. The root wins: the section appears
  // below mod in its own file, and the file passed in stays empty.
  ini_file_parse(other, f, root);
  fclose(f);
  EXPECT_EQ(fake::take_output(),
            "ini_file_parse: specified root is not in file; using file from root\n");
  EXPECT_NE(ini_file_find_section(file, "mod/elsewhere", 0), nullptr);
  EXPECT_EQ(ini_file_section_count(other), 0);
  ini_file_free(other);
}

TEST_F(PbIni, AttributesAreSetReplacedAndRemoved) {
  file = ini_file_create('.', nullptr, nullptr);
  ini_section* s = ini_file_find_section(file, "sysmon", 1);
  ini_attribute* a = ini_set_attribute(s, "poll_10Hz", "0");
  // The same attribute comes back under another spelling, so the pointer stays valid while its
  // value changes.
  EXPECT_EQ(ini_set_attribute(s, "POLL_10HZ", "1"), a);
  EXPECT_STREQ(a->value, "1");
  ini_attribute_set_value(a, a->value);  // its own value: kept before the old one goes
  EXPECT_STREQ(a->value, "1");
  ini_set_attribute(s, "voltage_check", nullptr);
  ini_set_attribute(s, "a_first", "x");
  // Attributes are kept sorted by name, so the one added last is at index 0 and voltage_check,
  // which has no value, is at the end.
  EXPECT_STREQ(ini_section_attribute_at(s, 0)->name, "a_first");
  EXPECT_STREQ(ini_section_attribute_at(s, -1)->name, "voltage_check");
  EXPECT_EQ(ini_section_attribute_at(s, 3), nullptr);
  ini_attribute_remove(a);
  EXPECT_EQ(ini_find_attribute(s, "poll_10hz"), nullptr);
  EXPECT_EQ(s->attributes.count, 2u);
  EXPECT_TRUE(fake::port.assertions.empty());
  EXPECT_EQ(ini_find_attribute(nullptr, "x"), nullptr);
  EXPECT_EQ(ini_set_attribute(s, nullptr, "x"), nullptr);
}

TEST_F(PbIni, ReadOnlyTextsAreReferenced) {
  // Three strings in one array, starting at offsets 0, 8 and 18. The literal is split before the 3
  // because "\03" would be read as a single octal escape.
  static const char texts[] = "Modules\0delayload\0" "3";
  fake::port.read_only_begin = texts;
  fake::port.read_only_end = texts + sizeof texts;
  file = ini_file_create('/', nullptr, nullptr);
  ini_section* s = ini_file_find_section(file, texts, 1);
  // Compares addresses, not texts: a name inside the read-only range is referenced in place. The
  // array on the stack below lies outside the range, so its text must be copied.
  EXPECT_EQ(ini_section_name(s), texts);
  ini_attribute* a = ini_set_attribute(s, texts + 8, texts + 18);
  EXPECT_EQ(a->name, texts + 8);
  EXPECT_EQ(a->value, texts + 18);
  char copy[] = "Other";
  EXPECT_NE(ini_section_name(ini_file_find_section(file, copy, 1)), copy);
}

int destroyed;
// The section's data is still attached when the destructor runs. Adding up the data instead of
// counting calls shows which sections were visited.
void count_destroyed(ini_section* section, void* data) {
  EXPECT_EQ(ini_section_user_data(section), data);
  destroyed += *static_cast<int*>(data);
}

TEST_F(PbIni, FreeingCallsTheDestructorForSectionsWithData) {
  destroyed = 0;
  int one = 1, ten = 10;
  file = ini_file_create('/', nullptr, count_destroyed);
  ini_section_set_user_data(ini_file_find_section(file, "a", 1), &one);
  EXPECT_EQ(ini_section_set_user_data(ini_file_find_section(file, "a/b", 1), &ten), nullptr);
  // This section gets no data, so the destructor must not be called for it; 1 + 10 from the other
  // two gives the 11 expected below.
  ini_file_find_section(file, "c", 1);
  ini_file_free(file);
  file = nullptr;
  EXPECT_EQ(destroyed, 11);
}

TEST_F(PbIni, WritesSectionsAttributesAndContinuations) {
  parse("[b]\nz = 1\na =\n[a/x]\nk = one\n\ttwo\n  # empty line\n\tthree\n[a]\n[skip]\nhidden = 1\n"
        "[skip/shown]\nv = 2\n");
  // The value starts with an empty line. The writer puts a lone '#' on a continuation line for it,
  // which the parser reads back as an empty line.
  ini_set_attribute(ini_file_find_section(file, "b", 0), "lead", "\nsecond");
  // The flags keep the section's own header and attributes out of the text, but not the section
  // below it, whose header carries the full path.
  ini_section_set_flags(ini_file_find_section(file, "skip", 0), 0x11, 0x11);
  EXPECT_EQ(ini_file_find_section(file, "skip", 0)->flags, 0x11);
  EXPECT_EQ(written(file),
            "[a]\n\n"
            "[a/x]\nk = one\n\ttwo\n\t#\n\tthree\n\n"
            "[b]\na = \nlead = \n\t#\n\tsecond\nz = 1\n\n"
            "[skip/shown]\nv = 2\n\n");
  std::string text = written(file);
  ini_file_free(file);
  file = nullptr;
  // Reading "[skip/shown]" makes the skip section again as a parent, this time without attributes.
  parse(text);
  EXPECT_EQ(value("b", "lead"), "\nsecond");
  EXPECT_EQ(value("a/x", "k"), "one\ntwo\n\nthree");
  EXPECT_EQ(value("skip", "hidden"), "<default>");  // a skipped section's attributes are not written
}

// What a file holds, one line per section and attribute in depth-first order, for comparing a
// tree with what its written text reads back as.
std::vector<std::string> dump(ini_file* f) {
  std::vector<std::string> out;
  for (int i = 0; i < ini_file_section_count(f); i++) {
    ini_section* s = ini_file_section_at(f, i);
    char* path = ini_section_path_dup(s);
    out.push_back(std::string("[") + path + "]");
    for (int k = 0; ini_section_attribute_at(s, k); k++) {
      ini_attribute* a = ini_section_attribute_at(s, k);
      // A missing value is shown differently from an empty one, so a round trip that turned one
      // into the other would fail the comparison.
      out.push_back(std::string(a->name) + (a->value ? " = \"" + std::string(a->value) + "\""
                                                     : " (no value)"));
    }
    pb_port_free(path);
  }
  return out;
}

// Writes the file; gives the result, the text written and what the library printed.
struct write_result {
  int code;
  std::string text, printed;
};
write_result write_out(ini_file* f) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  int code = ini_file_write(f, out);
  fclose(out);
  // Taking the output also clears it, so whatever was printed before the write and not yet taken
  // ends up in this result too.
  write_result r{code, std::string(data, size), fake::take_output()};
  free(data);
  return r;
}

// Reads the text into a new file with the separator.
ini_file* read_back(const std::string& text, char separator) {
  ini_file* f = ini_file_create(separator, nullptr, nullptr);
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  // Some C libraries refuse to open a stream of size 0. The file then stays empty, which is what
  // an empty text stands for.
  if (in) {
    ini_file_parse(f, in, nullptr);
    fclose(in);
  }
  // Drops the parser's messages, which would otherwise turn up in the next write_result.
  fake::take_output();
  return f;
}

// The writer refuses what would read back differently, and writes nothing then.
TEST_F(PbIni, WritesThatWouldReadBackDifferentlyAreRefused) {
  const std::string long_value(254 - 4, 'v');  // "k = " and this fill a line exactly
  // The length cases sit just past 254 characters where they can: 200 + 1 + 54 = 255 for the value
  // of several lines, and a name of 252 with " = " is also 255. The section header has four
  // components of 63, three separators and two brackets, 257 in all.
  struct {
    const char* what;
    char separator;
    const char* section;
    std::string name;
    std::optional<std::string> value;
    const char* printed;  // part of the message
  } cases[] = {
      {"'#' in a value", '/', "s", "k", "red # green", "a '#' in the value would start a comment"},
      {"'#' in a later line of a value", '/', "s", "k", "one\ntw#o", "'#' in the value"},
      {"'=' in a name", '/', "s", "a=b", "v", "an assignment character in the name"},
      {"'#' in a name", '/', "s", "a#b", "v", "a '#' in the name"},
      {"'[' starting a name", '/', "s", "[k", "v", "a '[' at the start of the name"},
      {"line feed in a name", '/', "s", "a\nb", "v", "a line feed in the name"},
      {"blank before a name", '/', "s", " k", "v", "blanks around the name"},
      {"blank after a name", '/', "s", "k\t", "v", "blanks around the name"},
      {"empty name", '/', "s", "", "v", "an empty name"},
      {"blank before a value", '/', "s", "k", " v", "blanks around a line of the value"},
      {"blank after a later line", '/', "s", "k", "one\ntwo ", "blanks around a line"},
      {"carriage return ending a value", '/', "s", "k", "v\r", "blanks around a line"},
      {"attribute line one over the limit", '/', "s", "k", long_value + "v",
       "longer than a line can be"},
      {"value of several lines over 254", '/', "s", "k", std::string(200, 'a') + "\n" +
                                                          std::string(54, 'b'),
       "at most 254 characters"},
      {"name over the limit", '/', "s", std::string(252, 'n'), std::nullopt,
       "longer than a line can be"},
      {"']' in a section name", 0, "a]b", "k", "v", "a ']' in the name"},
      {"'#' in a section name", 0, "a#b", "k", "v", "a '#' in the name"},
      {"line feed in a section name", '/', "a\nb", "k", "v", "a line feed in the name"},
      {"section header over the limit", '/',
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"
       "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/"
       "ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc/"
       "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
       "k", "v", "the section header is longer than a line can be"},
  };
  for (auto& c : cases) {
    ini_file* f = ini_file_create(c.separator, nullptr, nullptr);
    ini_file_find_section(f, "first", 1);  // written before the bad one would be
    ini_section* s = ini_file_find_section(f, c.section, 1);
    ASSERT_NE(s, nullptr) << c.what;
    ASSERT_NE(ini_set_attribute(s, c.name.c_str(), c.value ? c.value->c_str() : nullptr), nullptr)
        << c.what;
    write_result r = write_out(f);
    EXPECT_EQ(r.code, INI_WRITE_REFUSED) << c.what;
    // Where the bad section is s, "first" is sound and sorts ahead of it, so an empty text shows
    // that the tree is checked before output begins.
    EXPECT_EQ(r.text, "") << c.what;
    EXPECT_NE(r.printed.find("ini_file_write: "), std::string::npos) << c.what;
    EXPECT_NE(r.printed.find(c.printed), std::string::npos) << c.what << ": " << r.printed;
    EXPECT_NE(r.printed.find("nothing written"), std::string::npos) << c.what;
    ini_file_free(f);
  }
  // A section the writer skips is not checked, but its name is part of the paths below it.
  ini_file* f = ini_file_create(0, nullptr, nullptr);
  ini_section* hidden = ini_file_find_section(f, "hidden", 1);
  ini_set_attribute(hidden, "bad#name", "v");
  ini_section_set_flags(hidden, INI_SECTION_NOT_WRITTEN, INI_SECTION_NOT_WRITTEN);
  EXPECT_EQ(write_out(f).code, 0);
  ini_file_free(f);
  // An assignment set the writer's " = " does not split at its '='.
  for (const char* set : {":", "= "}) {
    // With ":" the written "k = v" holds no assignment character at all; with "= " the blank ahead
    // of the '=' is one too.
    f = ini_file_create('/', set, nullptr);
    ini_set_attribute(ini_file_find_section(f, "s", 1), "k", "v");
    write_result r = write_out(f);
    EXPECT_EQ(r.code, INI_WRITE_REFUSED) << set;
    EXPECT_EQ(r.text, "") << set;
    ini_file_free(f);
  }
}

// What the writer accepts reads back as the same tree: the edge cases, then random trees drawn
// from an alphabet rich in the characters the parser treats specially.
TEST_F(PbIni, AWriteThatSucceedsReadsBackEqual) {
  const std::string fits(254 - 4, 'v');
  // These cases stay on the permitted side of the limits, for example 200 + 1 + 53 = 254
  // characters in the value of several lines, and use special characters where the parser gives
  // them no meaning.
  struct {
    const char* what;
    char separator;
    const char* section;
    std::string name;
    std::optional<std::string> value;
  } accepted[] = {
      {"no value", '/', "s", "k", std::nullopt},
      {"empty value", '/', "s", "k", ""},
      {"line feeds only", '/', "s", "k", "\n\n"},
      {"empty first and last lines", '/', "s", "k", "\nmiddle\n"},
      {"'=' and brackets in a value", '/', "s", "k", "[a] = b ]"},
      {"blanks inside a value", '/', "s", "k", "a \t b"},
      {"an attribute line of exactly 254 characters", '/', "s", "k", fits},
      {"a value of several lines of exactly 254 characters", '/', "s", "k",
       std::string(200, 'a') + "\n" + std::string(53, 'b')},
      {"brackets and blanks inside a name", '/', "s", "a [b] c", "v"},
      {"'[' and '=' in a section name", 0, "[x=y", "k", "v"},
      {"nested sections", '.', "a.b.c", "k", "v"},
  };
  // Returns false for a refused write without failing the test, because a refusal is a valid
  // outcome for a random tree. The fixed cases above demand true.
  auto check = [](ini_file* f, char separator, const std::string& what) {
    write_result r = write_out(f);
    if (r.code != 0)
      return false;
    // Reading with the same separator matters, since another one would split the section paths
    // differently.
    ini_file* back = read_back(r.text, separator);
    EXPECT_EQ(dump(back), dump(f)) << what << "\nwritten:\n" << r.text;
    ini_file_free(back);
    return true;
  };
  for (auto& c : accepted) {
    ini_file* f = ini_file_create(c.separator, nullptr, nullptr);
    ini_set_attribute(ini_file_find_section(f, c.section, 1), c.name.c_str(),
                      c.value ? c.value->c_str() : nullptr);
    EXPECT_TRUE(check(f, c.separator, c.what)) << c.what;
    ini_file_free(f);
  }

  // The fixed seed and plain remainders, in place of library distributions, give the same trees on
  // each run, so a trial number in a failure message can be reproduced.
  std::mt19937 random(20261227);
  const std::string plain = "abcXYZ019_-./:,";
  const std::string special = "#=[] \t\r\v\n";
  // Gives 0 to `most` characters, of which about one in 24 is special. Too many special characters
  // would leave hardly a tree that the writer accepts.
  auto text = [&](size_t most) {
    std::string t(random() % (most + 1), '\0');
    for (char& ch : t)
      ch = random() % 24 == 0 ? special[random() % special.size()] : plain[random() % plain.size()];
    return t;
  };
  int written_trees = 0, refused_trees = 0;
  for (int trial = 0; trial < 2000; trial++) {
    // The third choice is the null character, which means no separator.
    char separator = "/.\0"[trial % 3];
    ini_file* f = ini_file_create(separator, nullptr, nullptr);
    for (int n = 1 + random() % 3; n > 0; n--) {
      ini_section* s = ini_file_find_section(f, text(20).c_str(), 1);
      // A random path may be empty or otherwise yield no section, so s is tested before attributes
      // are set.
      for (int k = random() % 4; s && k > 0; k--) {
        // About one value in eight may grow to 300 characters, which reaches past the 254 limit.
        std::string name = text(12), value = text(random() % 8 ? 30 : 300);
        ini_set_attribute(s, name.c_str(), random() % 6 ? value.c_str() : nullptr);
      }
    }
    if (check(f, separator, "trial " + std::to_string(trial)))
      written_trees++;
    else
      refused_trees++;
    ini_file_free(f);
  }
  // Both outcomes are exercised, so the property is not met vacuously.
  EXPECT_GT(written_trees, 0);
  EXPECT_GT(refused_trees, 0);
}

TEST_F(PbIni, FailedSectionCreationStopsTheParse) {
  file = ini_file_create('/', nullptr, nullptr);
  // Set after the file exists, so the first allocation to fail is one made during the parse, not
  // the one for the file.
  fake::port.allocations_until_failure = 0;
  EXPECT_EQ(parse("[s]\nk = v\n"), "ini_file_parse: Failed to create section s; aborting.\n");
}

// Every fixture reads back from what the writer wrote as the same tree, and writing that again
// gives the same text.
TEST_F(PbIni, FixturesRoundTrip) {
  struct {
    const char* name;
    char separator;
    int sections;
  } fixtures[] = {
      {"system.ini", '/', 5}, {"xswitches.ini", '.', 5}, {"nested.ini", '/', 11}, {"messy.ini", 0, 2}};
  for (auto& fx : fixtures) {
    std::ifstream in(std::string(PROBE_LIB_FIXTURES) + "/ini/" + fx.name);
    ASSERT_TRUE(in) << fx.name;
    std::stringstream text;
    text << in.rdbuf();
    ini_file_free(file);
    file = nullptr;
    parse(text.str(), fx.separator);
    EXPECT_EQ(ini_file_section_count(file), fx.sections) << fx.name;
    std::string first = written(file);
    ini_file* original = file;
    // The first tree stays alive in `original` for the comparison; with `file` null, parse()
    // builds a new tree instead of adding to the old one.
    file = nullptr;
    // No output means the parser had no complaint about the text the writer produced.
    EXPECT_EQ(parse(first, fx.separator), "") << fx.name;
    EXPECT_EQ(written(file), first) << fx.name;
    EXPECT_EQ(paths(file), paths(original)) << fx.name;
    ini_file_free(original);
  }
}

}  // namespace
