#pragma once
// INI files in memory: a tree of named sections, each with a set of attributes sorted by name,
// read from a stream and written back.  With a separator character a section name may be a
// path: "a/b" names section b inside section a.
//
// Records come from the C library's calloc.  A name or value that lies in the image's read-only
// data is referenced in place, any other text is copied (C library malloc) and freed with its
// record.
#include <stdint.h>
#include <stdio.h>

#include "probe/lib/dynamic_array.h"

struct ini_section;

typedef void (*ini_section_destructor)(ini_section* section, void* user_data);

struct ini_file {
  dynamic_array sections;  // top-level ini_section pointers, sorted with inif_sect_cmp
  char separator;          // splits section paths; 0: a path is one name
  const char* assignment;  // characters that split an attribute line ("=" by default)
  ini_section_destructor section_destructor;  // called for sections with user data
};

constexpr uint16_t INI_SECTION_NOT_WRITTEN = 0x0001;  // the writer skips header and attributes
constexpr uint16_t INI_MAX_DEPTH = 10;

struct ini_section {
  ini_file* file;
  ini_section* parent;  // null at top level
  uint16_t depth;       // 0 at top level
  uint16_t flags;       // bit 0: INI_SECTION_NOT_WRITTEN; the other bits are the caller's
  const char* name;
  void* user_data;
  dynamic_array attributes;   // ini_attribute pointers, sorted with inif_attr_cmp
  dynamic_array subsections;  // ini_section pointers, sorted with inif_sect_cmp
};

struct ini_attribute {
  ini_section* section;
  const char* name;
  const char* value;  // may be null
};

// Section names compare as unsigned bytes, case-sensitive; attribute names ignore ASCII case.
int inif_sect_cmp(const char* a, const char* b);
int inif_attr_cmp(const char* a, const char* b);

ini_file* ini_file_create(char separator, const char* assignment,
                          ini_section_destructor destructor);
void ini_file_free(ini_file* file);

// Reads the stream to its end into the file, below `root` when it is given.  Bad lines are
// reported on standard output and skipped.  Returns 0, or -1 when a section could not be made
// and the parse stopped.
int ini_file_parse(ini_file* file, FILE* stream, ini_section* root);
// Writes every section, depth first and in name order.  What it writes reads back as the same
// sections, attributes and values; a name or value that would not (a '#' anywhere, an
// assignment character or a leading '[' in an attribute name, blanks around a name or a line of
// a value, a line longer than the parser reads) is refused before anything is written: it
// prints which and returns INI_WRITE_REFUSED.  Returns 0, or -1 on a write error.
constexpr int INI_WRITE_REFUSED = -2;
int ini_file_write(ini_file* file, FILE* stream);

ini_section* ini_file_find_section(ini_file* file, const char* path, int create);
ini_section* ini_section_find(ini_section* section, const char* path, int create);
int ini_file_section_count(ini_file* file);
ini_section* ini_file_section_at(ini_file* file, int index);

const char* ini_section_name(const ini_section* section);
void* ini_section_user_data(const ini_section* section);
void* ini_section_set_user_data(ini_section* section, void* data);
void ini_section_set_flags(ini_section* section, uint16_t value, uint16_t mask);
// Length of the section's full path; writes what fits (terminated when size > 0).
int ini_section_path(const ini_section* section, char* buffer, int size);
char* ini_section_path_dup(const ini_section* section);  // C library malloc

ini_attribute* ini_find_attribute(ini_section* section, const char* name);
ini_attribute* ini_set_attribute(ini_section* section, const char* name, const char* value);
void ini_attribute_set_value(ini_attribute* attribute, const char* value);
ini_attribute* ini_section_attribute_at(ini_section* section, int index);
void ini_attribute_remove(ini_attribute* attribute);

const char* ini_attribute_value(const ini_attribute* attribute, const char* fallback);
long ini_attribute_int(const ini_attribute* attribute, long fallback);
int ini_attribute_bool(const ini_attribute* attribute, int fallback);
// The value's words, trimmed, in one null-terminated block that the caller frees with the C
// library's free (pb_port_free); null when there is no word or no memory.
char** ini_attribute_split(const ini_attribute* attribute, const char* delimiters);
