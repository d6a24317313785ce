/*
 * Parses an INI text from memory and returns the path of the first section whose type matches, in
 * any letter case.
 */
#include "tools/pkgtool/pkg_common.h"

#include <stdio.h>
#include <strings.h>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_os_port.h"

std::string pkg_named_kernel(const std::string& ini) {
  std::string found;
  // Sections are module paths, '/'-separated, as the module manager reads them.
  ini_file* file = ini_file_create('/', nullptr, nullptr);
  // An empty text is not opened, as fmemopen may refuse a zero size.
  FILE* in = ini.empty() ? nullptr : fmemopen(const_cast<char*>(ini.data()), ini.size(), "r");
  if (file && in) {
    ini_file_parse(file, in, nullptr);
    for (int i = 0; found.empty() && i < ini_file_section_count(file); i++) {
      ini_section* s = ini_file_section_at(file, i);
      if (strcasecmp(ini_attribute_value(ini_find_attribute(s, "type"), ""), "krn") == 0) {
        char* path = ini_section_path_dup(s);
        // "?" keeps a kernel whose path copy failed from looking like none.
        found = path ? path : "?";
        pb_port_free(path);
      }
    }
  }
  if (in)
    fclose(in);
  ini_file_free(file);
  return found;
}
