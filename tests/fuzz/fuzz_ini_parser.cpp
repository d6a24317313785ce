// Fuzz target: the INI parser and writer on arbitrary text.
//
// The first byte picks the separator.  Besides memory safety it checks that what the writer
// wrote reads back as itself: once a text has been through the parser and the writer, another
// pass changes nothing (as long as its lines fit the parser's line length).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_os_port.h"

namespace {

std::string rewrite(const std::string& text, char separator) {
  ini_file* file = ini_file_create(separator, nullptr, nullptr);
  if (!file)
    abort();
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (in) {
    ini_file_parse(file, in, nullptr);
    fclose(in);
  }
  // The lookups and conversions of every section and attribute.
  for (int i = 0; i < ini_file_section_count(file); i++) {
    ini_section* s = ini_file_section_at(file, i);
    char* path = ini_section_path_dup(s);
    if (path && ini_file_find_section(file, path, 0) == nullptr && separator == 0)
      abort();
    pb_port_free(path);
    for (int k = 0; ini_section_attribute_at(s, k); k++) {
      ini_attribute* a = ini_section_attribute_at(s, k);
      if (ini_find_attribute(s, a->name) != a)
        abort();
      ini_attribute_bool(a, 0);
      ini_attribute_int(a, 0);
      pb_port_free(ini_attribute_split(a, nullptr));
    }
  }
  char* out = nullptr;
  size_t out_size = 0;
  FILE* w = open_memstream(&out, &out_size);
  if (!w || ini_file_write(file, w) != 0)
    abort();
  fclose(w);
  std::string result(out, out_size);
  free(out);
  ini_file_free(file);
  return result;
}

bool lines_fit(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (end - start > 250)
      return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern bool pb_host_port_quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb_host_port_quiet = true;
  if (size == 0 || size > 1 << 16)
    return 0;
  static const char separators[] = {'/', '.', '\0'};
  char separator = separators[data[0] % 3];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string once = rewrite(text, separator);
  std::string twice = rewrite(once, separator);
  if (lines_fit(twice) && rewrite(twice, separator) != twice) {
    fprintf(stderr, "fuzz_ini_parser: the writer's output does not read back as itself\n");
    abort();
  }
  return 0;
}
