// pkgbuild: packs a system.ini and the files of a directory into a firmware package.
//
// Layout: FORM "PPKG" { "SINI" <system.ini>, "CRC " <its CRC-32>, [ "PKRN" { NAME DATA CRC } ],
// "PFIL" { NAME DATA CRC } ... }, the files in byte order of their paths relative to the
// directory, every number big-endian, every chunk of odd length padded.  The result is checked
// with the firmware's own reader before it is written.
#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "probe/lib/mem_stream.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pkg_reader.h"
#include "tools/common/output_file.h"
#include "tools/pkgtool/pkg_common.h"

namespace {

const char kUsage[] =
    "usage: pkgbuild [--kernel NAME] --output PACKAGE SYSTEM_INI DIRECTORY\n"
    "Packs SYSTEM_INI and every regular file below DIRECTORY into a firmware package.\n"
    "File names are the paths relative to DIRECTORY; they are packed in byte order.\n"
    "  -k, --kernel NAME     the file (relative to DIRECTORY) that is the kernel image;\n"
    "                        required when SYSTEM_INI names a kernel (a section of type krn)\n"
    "  -o, --output PACKAGE  where to write the package: absent or a regular file that is\n"
    "                        neither SYSTEM_INI nor below DIRECTORY; it is replaced only\n"
    "                        once the whole package is written\n"
    "  -h, --help            this text\n";

// exit() does not destroy the callers' local objects, so anything that must clean up after itself
// has to be out of scope before this is called.
[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "pkgbuild: %s\n", message.c_str());
  exit(1);
}

// Replaces *out with the file's bytes. On false, *out may hold part of the file.
bool read_file(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    // Checked after each block, so a file that is too long costs at most one 64 KiB block beyond
    // the limit.
    if (out->size() > static_cast<size_t>(kMaxPackage)) {
      fclose(f);
      // Set after fclose, which may change errno, so that the caller's strerror gives the size as
      // the reason.
      errno = EFBIG;
      return false;
    }
  }
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// name is what the package stores and what sorting and --kernel compare; path is what gets opened.
struct entry {
  std::string name;  // relative, '/'-separated
  std::string path;
};

// Appends the regular files below dir in whatever order readdir gives; main sorts them. With
// prefix "bin", an entry "a" gets the name "bin/a". Anything but a file or directory ends the
// program.
void walk(const std::string& dir, const std::string& prefix, const struct stat& ini,
          std::vector<entry>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d)
    fail(dir + ": " + strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  // Closed before descending, so open directories do not pile up with the depth of the tree.
  closedir(d);
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    std::string name = prefix.empty() ? n : prefix + "/" + n;
    struct stat st;
    // lstat does not follow symbolic links, so a link reaches the failure below instead of being
    // packed or leading out of the tree.
    if (lstat(path.c_str(), &st) != 0)
      fail(path + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode))
      walk(path, name, ini, out);
    else if (S_ISREG(st.st_mode)) {
      // Compares device and inode, not paths, so the system.ini is recognised under another
      // spelling or hard link too.
      if (st.st_dev == ini.st_dev && st.st_ino == ini.st_ino)
        continue;  // the system.ini travels in "SINI", not as a file
      out->push_back({name, path});
    } else
      fail(path + ": not a regular file or directory");
  }
}

// The length field counts the data without the pad byte: five bytes of data store length 5 and
// take 8 + 5 + 1 = 14 bytes. The result is always even, which keeps the next chunk aligned. id
// must have at least four characters.
void put_chunk(std::string* out, const char* id, const std::string& data) {
  char header[8];
  memcpy(header, id, 4);
  pb_be32_store(header + 4, static_cast<uint32_t>(data.size()));
  out->append(header, 8);
  out->append(data);
  if (data.size() & 1)
    out->push_back('\0');
}

// Covers the data alone, not the chunk header or the pad byte.
std::string crc_word(const std::string& data) {
  char w[4];
  pb_be32_store(w, pb_crc32(PB_CRC32_START, data.data(), static_cast<int32_t>(data.size())));
  return std::string(w, 4);
}

// Builds the inside of a "PKRN" or "PFIL" chunk; the caller adds the outer header. NAME is stored
// without a terminating zero.
std::string file_group(const std::string& name, const std::string& data) {
  std::string body;
  put_chunk(&body, "NAME", name);
  put_chunk(&body, "DATA", data);
  put_chunk(&body, "CRC ", crc_word(data));
  return body;
}

void reader_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace

int main(int argc, char** argv) {
  static const option options[] = {{"kernel", required_argument, nullptr, 'k'},
                                   {"output", required_argument, nullptr, 'o'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  std::string kernel, output;
  bool have_kernel = false;
  // Silences getopt's own messages; the default case reports instead.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "k:o:h", options, nullptr)) != -1;) {
    switch (c) {
      // The flag is kept apart from the text so that an empty NAME counts as given and is refused
      // below as no such file.
      case 'k': kernel = optarg; have_kernel = true; break;
      case 'o': output = optarg; break;
      case 'h': fputs(kUsage, stdout); return 0;
      default:
        fail(std::string("unknown option or missing argument: ") + argv[optind - 1] +
             " (see --help)");
    }
  }
  if (argc - optind != 2)
    fail("expected SYSTEM_INI and DIRECTORY (see --help)");
  if (output.empty())
    fail("no --output given (see --help)");
  std::string ini_path = argv[optind], dir = argv[optind + 1];
  // Makes "fw/" and "fw" yield the same paths, while a lone "/" is kept.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();

  std::string ini;
  struct stat ini_stat;
  if (stat(ini_path.c_str(), &ini_stat) != 0 || !S_ISREG(ini_stat.st_mode) ||
      !read_file(ini_path, &ini))
    fail(ini_path + ": cannot read the system.ini" + (errno ? std::string(": ") + strerror(errno) : ""));
  struct stat dir_stat;
  if (stat(dir.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode))
    fail(dir + ": not a directory");

  // The package may replace neither the system.ini nor anything in the tree it packs.
  tools::OutputInputs inputs;
  inputs.files.push_back(ini_path);
  inputs.directories.push_back(dir);
  std::string target, error;
  if (!tools::CheckOutput(output, inputs, &target, &error))
    fail(error);

  std::vector<entry> files;
  walk(dir, "", ini_stat, &files);
  // readdir promises no order; sorting by name makes the package independent of it.
  std::sort(files.begin(), files.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  // The match is exact: "./kernel" does not find the entry "kernel".
  if (have_kernel && std::none_of(files.begin(), files.end(),
                                  [&](const entry& e) { return e.name == kernel; }))
    fail("kernel " + kernel + " is not a file below " + dir);
  // The checker refuses a package without the kernel its system.ini names.
  std::string named = pkg_named_kernel(ini);
  if (!have_kernel && !named.empty())
    fail(ini_path + ": names the kernel " + named + "; give its file with --kernel");

  // The form type is part of the body, so the FORM length counts these four bytes.
  std::string body = "PPKG";
  put_chunk(&body, "SINI", ini);
  put_chunk(&body, "CRC ", crc_word(ini));
  // Holds pointers into files, which must not change from here on. The kernel goes to the front
  // and the others keep their sorted order.
  std::vector<const entry*> order;
  for (const entry& e : files)
    if (have_kernel && e.name == kernel)
      order.insert(order.begin(), &e);
    else
      order.push_back(&e);
  for (const entry* e : order) {
    if (!pkg_name_is_safe(e->name.c_str()))
      fail(e->path + ": the name " + e->name + " would be refused by the firmware");
    std::string data;
    if (!read_file(e->path, &data))
      fail(e->path + ": " + strerror(errno));
    put_chunk(&body, have_kernel && e->name == kernel ? "PKRN" : "PFIL", file_group(e->name, data));
    // The 8 is the FORM header still to come; the body is even, so no pad follows. The limit also
    // keeps the size within the int32_t handed to the reader below.
    if (body.size() + 8 > static_cast<size_t>(kMaxPackage))
      fail("the package would exceed " + std::to_string(kMaxPackage >> 20) + " MiB");
  }
  std::string package;
  put_chunk(&package, "FORM", body);

  // The firmware's own reader must accept what was built.
  static const pkg_ops texts = {reader_text, nullptr, nullptr, nullptr,
                                nullptr,     nullptr, nullptr, nullptr};
  mem_stream stream;
  mem_stream_init(&stream, package.data(), static_cast<int32_t>(package.size()));
  int32_t verdict = pkg_verify(&stream, &texts);
  // A negative verdict is a reader code and a positive one a count of bad files; either stops the
  // build before the output is touched.
  if (verdict != 0)
    fail("internal error: the built package does not verify (" + std::to_string(verdict) + ")");

  // Under a temporary name beside the output, renamed over it only when whole.
  bool written;
  {
    // Its own scope: a temporary that failed is removed before fail() exits.
    tools::TemporaryOutput out;
    // The chain stops at the first step that fails, so Commit runs only after a complete write.
    written = out.Create(target, &error) && out.Write(package.data(), package.size(), &error) &&
              out.Commit(&error);
  }
  if (!written)
    fail(error);
  return 0;
}
