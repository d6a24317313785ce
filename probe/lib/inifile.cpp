/*
 * Keeps an ini file as a tree of named sections with attributes, held in sorted arrays that are
 * searched by bisection. Parsing goes line by line and adds to the tree through the same
 * find-or-create calls that callers use; writing first checks that the whole tree would read back
 * as itself, and only then puts out text. Sections and attributes own their names and values,
 * unless a text lies in read-only data and is merely referred to. Freeing the file frees
 * everything below it, so pointers handed out earlier end with it.
 */
#include "probe/lib/inifile.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"

namespace {

// The longest section name that a path lookup can find; next_component cuts longer ones, and the
// writer refuses them.
constexpr size_t kComponentMax = 63;
constexpr int kLineSize = 255;       // one fgets: at most 254 characters
constexpr size_t kValueMax = 254;    // a value built from continuation lines

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return, so a line's
// ending counts as blank and is trimmed with the rest.
bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Trims in place: returns the first non-blank character and cuts trailing blanks.
char* trim(char* s) {
  while (is_blank(*s))
    s++;
  size_t n = strlen(s);
  while (n > 0 && is_blank(s[n - 1]))
    s[--n] = '\0';
  return s;
}

// Texts of the image's read-only data are kept by reference; others are copied.
const char* keep_text(const char* text) {
  if (!text || pb_port_is_read_only(text))
    return text;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(pb_port_malloc(n));
  if (copy)
    memcpy(copy, text, n);
  return copy;
}

// Ownership is decided again from the address, so no flag is stored with a text. This works only
// for pointers that came from keep_text.
void drop_text(const char* text) {
  if (text && !pb_port_is_read_only(text))
    pb_port_free(const_cast<char*>(text));
}

int section_key_cmp(const void* key, const void* item) {
  return inif_sect_cmp(static_cast<const char*>(key), static_cast<const ini_section*>(item)->name);
}

int attribute_key_cmp(const void* key, const void* item) {
  return inif_attr_cmp(static_cast<const char*>(key),
                       static_cast<const ini_attribute*>(item)->name);
}

// Sections of the top level have no parent record and hang on the file itself; a null parent
// stands for that level throughout.
dynamic_array* sections_below(ini_file* file, ini_section* parent) {
  return parent ? &parent->subsections : &file->sections;
}

// Inserts in sorted position; a record of the same name must not exist yet.
bool insert_sorted(dynamic_array* array, void* item, const char* name,
                   dynamic_array_compare compare, const char* assertion) {
  // When the name is present already, the insertion point is that item's own index, so one
  // comparison there finds a duplicate. With items a and c, the name b gives index 1, where c
  // differs and is moved up.
  int at = dynamic_array_insertion_point(array, name, compare);
  void* test = static_cast<uint32_t>(at) < array->count ? array->items[at] : nullptr;
  if (test && compare(name, test) == 0) {
    pb_port_assert_fail(assertion, "inifile.c", __LINE__);
    return false;
  }
  return dynamic_array_insert(array, item, at) >= 0;
}

// The next path component: leading separators skipped, blanks trimmed, cut to 63 characters.
// Returns false at the end of the path (an empty component ends it).
bool next_component(const char*& path, char separator, char (&out)[kComponentMax + 1]) {
  const char* p = path;
  if (separator)
    while (*p == separator)
      p++;
  const char* end = separator ? strchr(p, separator) : nullptr;
  if (!end)
    end = p + strlen(p);
  while (p < end && is_blank(*p))
    p++;
  const char* last = end;
  while (last > p && is_blank(last[-1]))
    last--;
  size_t n = static_cast<size_t>(last - p);
  if (n > kComponentMax)
    n = kComponentMax;
  // A cut name ends without blanks too, so that its own text finds it again.
  while (n > 0 && is_blank(p[n - 1]))
    n--;
  memcpy(out, p, n);
  out[n] = '\0';
  path = end;
  return n > 0;
}

void free_attribute(ini_attribute* a) {
  drop_text(a->name);
  drop_text(a->value);
  pb_port_free(a);
}

// Works from the leaves up: the subsections go first, then the destructor sees the section while
// its name and attributes are still there. The section is not taken out of its parent's array, so
// this suits only the teardown of a whole tree.
void free_section(ini_section* s) {
  for (uint32_t i = 0; i < s->subsections.count; i++)
    free_section(static_cast<ini_section*>(s->subsections.items[i]));
  ini_file* file = s->file;
  if (file && file->section_destructor && s->user_data)
    file->section_destructor(s, s->user_data);
  for (uint32_t i = 0; i < s->attributes.count; i++)
    free_attribute(static_cast<ini_attribute*>(s->attributes.items[i]));
  dynamic_array_free(&s->attributes);
  dynamic_array_free(&s->subsections);
  drop_text(s->name);
  pb_port_free(s);
}

// Makes an empty section and links it in at its sorted place. It gives null at the depth limit,
// without memory, or when the name exists already; in each case the tree is unchanged.
ini_section* make_section(ini_file* file, ini_section* parent, const char* name) {
  if (parent && parent->depth >= INI_MAX_DEPTH)
    return nullptr;
  ini_section* s = static_cast<ini_section*>(pb_port_calloc(1, sizeof(ini_section)));
  if (!s)
    return nullptr;
  s->file = file;
  s->parent = parent;
  s->depth = parent ? static_cast<uint16_t>(parent->depth + 1) : 0;
  s->name = keep_text(name);
  if (!s->name ||
      !insert_sorted(sections_below(file, parent), s, s->name, section_key_cmp,
                     "test && inif_sect_cmp(test->name, sect->name) != 0")) {
    drop_text(s->name);
    pb_port_free(s);
    return nullptr;
  }
  return s;
}

// Walks the path from `start` (the top level when null), creating what is missing on request.
ini_section* find_path(ini_file* file, ini_section* start, const char* path, int create) {
  ini_section* current = start;
  char component[kComponentMax + 1];
  const char* rest = path;
  for (;;) {
    const char* here = rest;
    if (!next_component(rest, file->separator, component))
      return current;
    dynamic_array* below = sections_below(file, current);
    ini_section* found =
        static_cast<ini_section*>(dynamic_array_find(below, component, section_key_cmp));
    if (found) {
      current = found;
      continue;
    }
    if (!create)
      return nullptr;
    // Create one section per remaining component.
    rest = here;
    while (next_component(rest, file->separator, component)) {
      // The caller's own text names the section when it is exactly this one component.
      const char* name = strcmp(component, path) == 0 ? path : component;
      ini_section* made = make_section(file, current, name);
      if (!made)
        return nullptr;
      current = made;
    }
    return current;
  }
}

void count_sections(const dynamic_array* a, int* n) {
  for (uint32_t i = 0; i < a->count; i++) {
    (*n)++;
    count_sections(&static_cast<ini_section*>(a->items[i])->subsections, n);
  }
}

// Counts down in pre-order, a section before its subsections. For A with child B, followed by C,
// the indices 0, 1 and 2 give A, B and C. The shared counter carries the position through the
// recursion.
ini_section* section_at(const dynamic_array* a, int* index) {
  for (uint32_t i = 0; i < a->count; i++) {
    ini_section* s = static_cast<ini_section*>(a->items[i]);
    if ((*index)-- == 0)
      return s;
    ini_section* below = section_at(&s->subsections, index);
    if (below)
      return below;
  }
  return nullptr;
}

// Counts every character but stores only those that fit, leaving room for the terminator. With a
// null buffer it just measures.
struct path_writer {
  char* buffer;
  int size;
  int length;
  void put(const char* text) {
    for (; *text; text++, length++)
      if (buffer && length < size - 1)
        buffer[length] = *text;
  }
};

// The recursion reaches the outermost ancestor first, so the names come out from the top level
// downwards.
void build_path(const ini_section* s, path_writer& w) {
  if (s->parent) {
    build_path(s->parent, w);
    if (s->file && s->file->separator) {
      char sep[2] = {s->file->separator, '\0'};
      w.put(sep);
    }
  }
  w.put(s->name ? s->name : "");
}

// Keeps the first failure: once result is -1 nothing more is written, so the callers can go on
// without testing each put.
struct stream_writer {
  FILE* stream;
  int result;
  void put(const char* text, size_t n) {
    if (result == 0 && n && pb_port_fwrite(text, n, stream) != 0)
      result = -1;
  }
  void put(const char* text) { put(text, strlen(text)); }
};

// Uses the names and the file pointer without null tests, so it relies on check_sections having
// refused a section or ancestor with no name.
void write_path(stream_writer& out, const ini_section* s) {
  if (s->parent) {
    write_path(out, s->parent);
    if (s->file->separator)
      out.put(&s->file->separator, 1);
  }
  out.put(s->name);
}

// A line feed inside a value is written as a line feed and a tab, which reads back as a
// continuation line of the same value.  An empty line of the value is written as an indented
// comment: a blank line would be skipped, a comment cut to nothing still adds its line feed.
// An empty value is one such line after an absent value, which it then sets to empty.
void write_value(stream_writer& out, const char* value) {
  if (!value)
    return;
  if (!*value) {
    out.put("\n\t#");  // an empty value, kept apart from an absent one
    return;
  }
  // The value "a", an empty line, "b" is written as a, then a tab and '#', then a tab and b. The
  // parser turns the middle line into an empty continuation and so restores both line feeds.
  for (bool first = true;; first = false) {
    const char* lf = strchr(value, '\n');
    size_t n = lf ? static_cast<size_t>(lf - value) : strlen(value);
    if (!first)
      out.put(n ? "\n\t" : "\n\t#");
    else if (n == 0 && lf)
      out.put("\n\t#");  // an empty first line, kept apart from a value that is only absent
    out.put(value, n);
    if (!lf)
      return;
    value = lf + 1;
  }
}

// ---- what the writer can store so that it reads back as itself ----
//
// The parser reads a line of at most kLineSize - 1 characters, cuts at the first '#', trims
// blanks, takes '[' at the start for a section and a blank at the start for a continuation,
// and splits an attribute line at its first assignment character.  A name or value that one of
// these rules would change is refused before anything is written.

// Why the text cannot be a name on its own line, or null when it can.
const char* name_problem(const char* name) {
  if (!*name)
    return "an empty name";
  if (is_blank(name[0]) || is_blank(name[strlen(name) - 1]))
    return "blanks around the name would be trimmed";
  if (strchr(name, '#'))
    return "a '#' in the name would start a comment";
  if (strchr(name, '\n'))
    return "a line feed in the name would end its line";
  return nullptr;
}

const char* section_problem(const ini_section* s) {
  // The ancestors are checked too, because the header holds the full path. That covers a parent
  // flagged as not written, whose name still appears in the headers of its subsections.
  for (const ini_section* p = s; p; p = p->parent) {
    const char* why = name_problem(p->name ? p->name : "");
    if (why)
      return why;
    if (strchr(p->name, ']'))
      return "a ']' in the name would end the section header";
    if (p->file->separator && strchr(p->name, p->file->separator))
      return "the separator in the name would split the path";
    if (strlen(p->name) > kComponentMax)
      return "the name is longer than 63 characters";
  }
  int header = ini_section_path(s, nullptr, 0) + 2;  // "[path]"
  return header > kLineSize - 1 ? "the section header is longer than a line can be" : nullptr;
}

const char* attribute_problem(const ini_file* f, const ini_attribute* a) {
  const char* name = a->name ? a->name : "";
  const char* why = name_problem(name);
  if (why)
    return why;
  // Only the first character matters here: the parser tests for '[' at the start of a line, so a
  // name like a[0] is accepted.
  if (name[0] == '[')
    return "a '[' at the start of the name would make a section header";
  if (strpbrk(name, f->assignment))
    return "an assignment character in the name would split it";
  if (!a->value)
    return static_cast<int>(strlen(name)) + 3 > kLineSize - 1
               ? "the attribute line is longer than a line can be"
               : nullptr;
  if (strchr(a->value, '#'))
    return "a '#' in the value would start a comment";
  size_t total = strlen(a->value);
  bool lines = strchr(a->value, '\n') != nullptr;
  // The parser joins continuation lines into a buffer of 254 characters, so a longer value would
  // come back cut.
  if (lines && total > kValueMax)
    return "a value of several lines may hold at most 254 characters";
  // The first line shares its room with the name. A name of 10 characters takes 13 with " = ",
  // which leaves 241 for the value; each later line loses just its tab and may hold 253.
  size_t first = strlen(name) + 3;  // "name = "
  for (const char* v = a->value;;) {
    const char* lf = strchr(v, '\n');
    size_t n = lf ? static_cast<size_t>(lf - v) : strlen(v);
    if (n && (is_blank(v[0]) || is_blank(v[n - 1])))
      return "blanks around a line of the value would be trimmed";
    if (first + n > static_cast<size_t>(kLineSize - 1))
      return "the attribute line is longer than a line can be";
    if (!lf)
      return nullptr;
    first = 1;  // a continuation line starts with a tab
    v = lf + 1;
  }
}

// Checks every section and attribute that would be written; reports the first that would not
// read back as itself.
bool check_sections(const ini_file* f, const dynamic_array* sections) {
  for (uint32_t i = 0; i < sections->count; i++) {
    const ini_section* s = static_cast<const ini_section*>(sections->items[i]);
    // The flag spares only the section itself; its subsections are still checked here and written
    // by write_sections.
    if (!(s->flags & INI_SECTION_NOT_WRITTEN)) {
      const char* why = section_problem(s);
      char path[kLineSize];
      // A path longer than the buffer is cut, which affects only the messages.
      ini_section_path(s, path, sizeof path);
      if (why) {
        pb_printf("ini_file_write: section [%s]: %s; nothing written\n", path, why);
        return false;
      }
      for (uint32_t k = 0; k < s->attributes.count; k++) {
        const ini_attribute* a = static_cast<const ini_attribute*>(s->attributes.items[k]);
        why = attribute_problem(f, a);
        if (why) {
          pb_printf("ini_file_write: attribute %s of section [%s]: %s; nothing written\n",
                    a->name ? a->name : "", path, why);
          return false;
        }
      }
    }
    if (!check_sections(f, &s->subsections))
      return false;
  }
  return true;
}

// The writer's " = " splits at its '=' only when '=' is an assignment character and a blank is
// not.
bool assignment_writable(const char* assignment) {
  if (!strchr(assignment, '='))
    return false;
  for (const char* p = assignment; *p; p++)
    if (is_blank(*p))
      return false;
  return true;
}

// Writes each section under its full path, so nesting needs no other mark and a parent that is
// left out is created again when the file is read.
void write_sections(stream_writer& out, const dynamic_array* sections) {
  for (uint32_t i = 0; i < sections->count; i++) {
    const ini_section* s = static_cast<const ini_section*>(sections->items[i]);
    if (!(s->flags & INI_SECTION_NOT_WRITTEN)) {
      out.put("[");
      write_path(out, s);
      out.put("]\n");
      for (uint32_t k = 0; k < s->attributes.count; k++) {
        const ini_attribute* a = static_cast<const ini_attribute*>(s->attributes.items[k]);
        out.put(a->name);
        out.put(" = ");
        write_value(out, a->value);
        out.put("\n");
      }
      out.put("\n");
    }
    write_sections(out, &s->subsections);
  }
}

void parse_message(const char* format, int line, const char* text) {
  pb_printf(format, line, text);
}

}  // namespace

// Sections are kept in this order, case-sensitive and by unsigned bytes. Lookup and insertion must
// use the same comparison, or the bisection would miss items that are there.
int inif_sect_cmp(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  return static_cast<int>(*x) - static_cast<int>(*y);
}

// Folds only A to Z, so names that differ in ASCII case are one attribute: setting "Name" changes
// the value of "name", and the first spelling stays.
int inif_attr_cmp(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && lower(*x) == lower(*y)) {
    x++;
    y++;
  }
  return lower(*x) - lower(*y);
}

// A null or empty assignment text falls back to "=". A separator of '\0' turns off nesting by
// path.
ini_file* ini_file_create(char separator, const char* assignment,
                          ini_section_destructor destructor) {
  ini_file* f = static_cast<ini_file*>(pb_port_calloc(1, sizeof(ini_file)));
  if (!f)
    return nullptr;
  dynamic_array_init(&f->sections);
  f->separator = separator;
  f->assignment = keep_text(assignment && *assignment ? assignment : "=");
  f->section_destructor = destructor;
  if (!f->assignment) {
    pb_port_free(f);
    return nullptr;
  }
  return f;
}

void ini_file_free(ini_file* file) {
  if (!file)
    return;
  for (uint32_t i = 0; i < file->sections.count; i++)
    free_section(static_cast<ini_section*>(file->sections.items[i]));
  dynamic_array_free(&file->sections);
  drop_text(file->assignment);
  pb_port_free(file);
}

ini_section* ini_file_find_section(ini_file* file, const char* path, int create) {
  if (!file || !path)
    return nullptr;
  ini_section* s = find_path(file, nullptr, path, create);
  return s;  // an empty path names no section: find_path gives the top level, which is null
}

ini_section* ini_section_find(ini_section* section, const char* path, int create) {
  if (!section || !path)
    return nullptr;
  return find_path(section->file, section, path, create);
}

int ini_file_section_count(ini_file* file) {
  int n = 0;
  if (file)
    count_sections(&file->sections, &n);
  return n;
}

ini_section* ini_file_section_at(ini_file* file, int index) {
  if (!file)
    return nullptr;
  // Negative indices count from the end of the pre-order, so -1 is the last section. One still
  // negative after the sum is out of range.
  if (index < 0)
    index += ini_file_section_count(file);
  if (index < 0)
    return nullptr;
  return section_at(&file->sections, &index);
}

const char* ini_section_name(const ini_section* s) { return s ? s->name : nullptr; }
void* ini_section_user_data(const ini_section* s) { return s ? s->user_data : nullptr; }

// Gives back the old data without calling the destructor, so whoever replaces it must release it.
// The destructor runs only when the section is freed.
void* ini_section_set_user_data(ini_section* s, void* data) {
  if (!s)
    return nullptr;
  void* old = s->user_data;
  s->user_data = data;
  return old;
}

// Clears the bits of mask, then sets those of value. Flags 5 with value 0 and mask 4 become 1.
void ini_section_set_flags(ini_section* s, uint16_t value, uint16_t mask) {
  if (s)
    s->flags = static_cast<uint16_t>((s->flags & ~mask) | value);
}

// Gives the full path length even when the text was cut, so a result of size or more means it did
// not fit. The path "a/b" in a buffer of 3 stores "a/" and returns 3.
int ini_section_path(const ini_section* s, char* buffer, int size) {
  path_writer w{buffer, size, 0};
  if (s)
    build_path(s, w);
  if (buffer && size > 0)
    buffer[w.length < size ? w.length : size - 1] = '\0';
  return w.length;
}

// Measures first, then fills a pb_port_malloc block that the caller owns. A null section gives an
// empty string.
char* ini_section_path_dup(const ini_section* s) {
  int n = ini_section_path(s, nullptr, 0);
  char* copy = static_cast<char*>(pb_port_malloc(static_cast<size_t>(n) + 1));
  if (copy)
    ini_section_path(s, copy, n + 1);
  return copy;
}

ini_attribute* ini_find_attribute(ini_section* s, const char* name) {
  if (!s || !name)
    return nullptr;
  return static_cast<ini_attribute*>(dynamic_array_find(&s->attributes, name, attribute_key_cmp));
}

void ini_attribute_set_value(ini_attribute* a, const char* value) {
  if (!a)
    return;
  // The new value is kept before the old one is freed: it may be the old one.
  const char* kept = keep_text(value);
  drop_text(a->value);
  a->value = kept;
}

// A null value is allowed and stored as an absent value, which the getters answer with their
// fallback. When the name exists, its record is reused, so pointers to it stay good, while
// pointers to its former value do not.
ini_attribute* ini_set_attribute(ini_section* s, const char* name, const char* value) {
  if (!s || !name)
    return nullptr;
  ini_attribute* a = ini_find_attribute(s, name);
  if (a) {
    ini_attribute_set_value(a, value);
    return a;
  }
  a = static_cast<ini_attribute*>(pb_port_calloc(1, sizeof(ini_attribute)));
  if (!a)
    return nullptr;
  a->section = s;
  a->name = keep_text(name);
  a->value = keep_text(value);  // a value whose copy fails is stored as null
  // The record is not in the array yet when this fails, so it can be freed directly.
  if (!a->name || !insert_sorted(&s->attributes, a, a->name, attribute_key_cmp,
                                 "test && inif_attr_cmp(test->name, attr->name) != 0")) {
    free_attribute(a);
    return nullptr;
  }
  return a;
}

ini_attribute* ini_section_attribute_at(ini_section* s, int index) {
  if (!s)
    return nullptr;
  if (index < 0)
    index += static_cast<int>(s->attributes.count);
  if (index < 0 || static_cast<uint32_t>(index) >= s->attributes.count)
    return nullptr;
  return static_cast<ini_attribute*>(s->attributes.items[index]);
}

void ini_attribute_remove(ini_attribute* a) {
  if (!a)
    return;
  // The search is by name, so the item found is also compared by address before anything is taken
  // out. The attribute is freed at the end and its pointer must not be used again.
  int ndx = dynamic_array_find_index(&a->section->attributes, a->name, attribute_key_cmp);
  if (ndx < 0 || a->section->attributes.items[ndx] != a) {
    pb_port_assert_fail("ndx >= 0", "inifile.c", __LINE__);
    return;
  }
  dynamic_array_remove(&a->section->attributes, ndx);
  free_attribute(a);
}

const char* ini_attribute_value(const ini_attribute* a, const char* fallback) {
  return a && a->value ? a->value : fallback;
}

// Base 0 lets the text choose: "0x10" gives 16 and "010" gives 8. The fallback serves only an
// absent value; text with no number in front gives 0.
long ini_attribute_int(const ini_attribute* a, long fallback) {
  if (!a || !a->value)
    return fallback;
  return strtol(a->value, nullptr, 0);
}

int ini_attribute_bool(const ini_attribute* a, int fallback) {
  if (!a || !a->value)
    return fallback;
  char word[8];
  // Copies at most 7 characters in lower case, so "TRUE" and "Yes" match. The longest listed word
  // has 5 characters, so nothing that could match is cut.
  size_t n = 0;
  for (; n < 7 && a->value[n]; n++)
    word[n] = static_cast<char>(tolower(static_cast<unsigned char>(a->value[n])));
  word[n] = '\0';
  if (a->value[n])  // eight or more characters never match
    return fallback;
  static const char* const yes[] = {"1", "y", "yes", "true", "on"};
  static const char* const no[] = {"0", "n", "no", "false", "off"};
  for (const char* w : yes)
    if (strcmp(word, w) == 0)
      return 1;
  for (const char* w : no)
    if (strcmp(word, w) == 0)
      return 0;
  return fallback;
}

// Gives a null-terminated array of words, or null when there are none. Pointers and texts share
// one block, so freeing the array frees the words too. Words are trimmed and those left empty are
// dropped: "a, ,b" split at "," gives a and b.
char** ini_attribute_split(const ini_attribute* a, const char* delimiters) {
  if (!a || !a->value)
    return nullptr;
  if (!delimiters)
    delimiters = " \t\n\r";
  // Count the words, then lay out the pointer array and the texts in one block.
  size_t len = strlen(a->value), words = 0;
  // This pass must count exactly the words that the second one stores, blanks-only words left out,
  // since the table has room for that count and the closing null.
  for (const char* p = a->value; *p;) {
    p += strspn(p, delimiters);
    size_t n = strcspn(p, delimiters);
    const char* s = p;
    const char* e = p + n;
    while (s < e && is_blank(*s))
      s++;
    if (s < e)
      words++;
    p += n;
  }
  if (words == 0)
    return nullptr;
  size_t table = (words + 1) * sizeof(char*);
  char** block = static_cast<char**>(pb_port_malloc(table + len + 1));
  if (!block)
    return nullptr;
  char* text = reinterpret_cast<char*>(block) + table;
  memcpy(text, a->value, len + 1);
  size_t k = 0;
  for (char* p = text; *p;) {
    p += strspn(p, delimiters);
    size_t n = strcspn(p, delimiters);
    char* end = p + n;
    // Noted before the terminator overwrites the delimiter; afterwards the end of the text and the
    // end of a word would look the same.
    bool last = *end == '\0';
    *end = '\0';
    char* word = trim(p);
    if (*word)
      block[k++] = word;
    p = last ? end : end + 1;
  }
  block[k] = nullptr;
  return block;
}

// Adds to what the file holds: known sections are reused and a repeated attribute takes the later
// value. Faulty lines are reported and passed over; only a section that cannot be created ends the
// parse with -1, and what was read until then stays. Paths in headers start at root when one is
// given.
int ini_file_parse(ini_file* file, FILE* stream, ini_section* root) {
  if (!file || !stream)
    return -1;
  if (root && root->file != file) {
    pb_printf("ini_file_parse: specified root is not in file; using file from root\n");
    file = root->file;
  }
  char line[kLineSize];
  int number = 0;
  // Starts empty even when root is given, so attributes before the first header are reported and
  // ignored.
  ini_section* current = nullptr;
  ini_attribute* last = nullptr;
  while (pb_port_fgets(line, kLineSize, stream)) {
    number++;
    char* text = line;
    size_t n = strlen(text);
    while (n > 0 && is_blank(text[n - 1]))
      text[--n] = '\0';
    if (n == 0)
      continue;
    // A line that starts with '#' is passed over without touching last, so a continuation may
    // follow it. An indented one is cut to blanks and goes on as an empty continuation, which is
    // what write_value relies on.
    char* hash = strchr(text, '#');
    if (hash == text)
      continue;
    if (hash)
      *hash = '\0';

    if (text[0] == '[') {
      char* close = strchr(text + 1, ']');
      if (!close) {
        parse_message("ini_file_parse: Bad Line (#%d): Found [ without ]: %s\n", number, text);
        continue;
      }
      *close = '\0';
      char* after = close + 1;
      while (is_blank(*after))
        after++;
      if (*after)
        parse_message("ini_file_parse: Bad Line (#%d): Ignoring garbage after ]: %s\n", number,
                      after);
      char* name = trim(text + 1);
      // A header ends the attribute before it, so an indented line right after it is not joined to
      // a value of the previous section.
      last = nullptr;
      if (!*name) {
        pb_printf("ini_file_parse: Bad Line (#%d): Ignoring empty section name\n", number);
        // Attributes that follow a nameless header are then dropped with a message and do not land
        // in the section before it.
        current = nullptr;
        continue;
      }
      current = root ? ini_section_find(root, name, 1) : ini_file_find_section(file, name, 1);
      if (!current) {
        pb_printf("ini_file_parse: Failed to create section %s; aborting.\n", name);
        return -1;
      }
      continue;
    }

    if (is_blank(text[0])) {
      if (!last) {
        parse_message(
            "ini_file_parse: Bad Line (#%d): Ignoring continuation without attribute: %s\n",
            number, text);
        continue;
      }
      char* more = trim(text);
      // The first continuation after an absent value becomes the value, with no line feed in
      // front; an empty one turns absent into empty.
      if (!last->value) {
        ini_attribute_set_value(last, more);
        continue;
      }
      // old counts the value and the line feed that joins the next line. For "ab" and "cd" it is
      // 3, and the result is "ab", a line feed and "cd".
      size_t old = strlen(last->value) + 1;
      if (old >= 256) {
        pb_printf("ini_file_parse: Bad Line (#%d): Concatenated attribute value too long\n",
                  number);
        continue;
      }
      char joined[kValueMax + 1];
      memcpy(joined, last->value, old - 1);
      joined[old - 1] = '\n';
      // What is left of the 254 characters; the rest of the new line is cut. A value of 252 gives
      // old 253 and room for one more.
      size_t room = old <= kValueMax ? kValueMax - old : 0;
      size_t add = strlen(more);
      if (add > room)
        add = room;
      size_t total = old < kValueMax ? old : kValueMax;
      memcpy(joined + total, more, add);
      joined[total + add] = '\0';
      ini_attribute_set_value(last, joined);
      continue;
    }

    // Splits at the first assignment character only, so "a=b=c" gives the name a and the value
    // "b=c".
    size_t split = strcspn(text, file->assignment);
    if (!text[split]) {
      parse_message("ini_file_parse: Bad Line (#%d): Not an attribute or section: %s\n", number,
                    text);
      continue;
    }
    if (!current) {
      parse_message("ini_file_parse: Bad Line (#%d): Ignoring attribute without section: %s\n",
                    number, text);
      continue;
    }
    text[split] = '\0';
    char* name = trim(text);
    if (!*name) {
      pb_printf("ini_file_parse: Bad Line (#%d): Invalid null attribute name\n", number);
      continue;
    }
    char* value = trim(text + split + 1);
    // Nothing after the assignment character is stored as null, an absent value, which a following
    // continuation can still fill.
    ini_attribute* a = ini_set_attribute(current, name, *value ? value : nullptr);
    if (a)
      last = a;
  }
  return 0;
}

// Both checks run before the first byte goes out, so INI_WRITE_REFUSED means the stream is
// untouched. A result of -1 with valid arguments means a write failed, and part of the text may be
// in the stream.
int ini_file_write(ini_file* file, FILE* stream) {
  if (!file || !stream)
    return -1;
  if (!assignment_writable(file->assignment)) {
    pb_printf("ini_file_write: the assignment characters \"%s\" cannot split \" = \"; "
              "nothing written\n", file->assignment);
    return INI_WRITE_REFUSED;
  }
  if (!check_sections(file, &file->sections))
    return INI_WRITE_REFUSED;
  stream_writer out{stream, 0};
  write_sections(out, &file->sections);
  return out.result;
}
