// pkgcheck: verifies a firmware package with the firmware's own reader, the way the supervisor
// checks a package before it installs anything.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probe/lib/mem_stream.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pkg_reader.h"
#include "tools/common/output_file.h"
#include "tools/pkgtool/pkg_common.h"

namespace {

const char kUsage[] =
    "usage: pkgcheck [--walk] [--list] PACKAGE\n"
    "Verifies a firmware package: \"SINI\" once with a right CRC, every file with a safe name,\n"
    "data and a right CRC, and a kernel when the system.ini names one (a section of type krn).\n"
    "Prints the reader's texts, then one verdict line, which names every chunk the reader\n"
    "skipped and, for a damaged package, the chunk and offset where the damage was found.\n"
    "PACKAGE must be a regular file of at most 256 MiB.\n"
    "Exit status: 0 sound, 1 refused, 2 usage or I/O error.\n"
    "  --walk      check as the installing walk does (a missing CRC is only a warning)\n"
    "  --list      list the files (length, CRC-32, name) of a sound package\n"
    "  -h, --help  this text\n";

[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr, "pkgcheck: %s\n", message.c_str());
  exit(2);
}

int error_texts;  // error texts the reader gave

void print_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void print_error(const char* format, ...) {
  error_texts++;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

// The walk's INI sink: the text is taken and dropped, so that the walk computes the INI's CRC
// and checks it as the installer's walk does.
int ini_sink;
void* open_ini() { return &ini_sink; }
int32_t drop(void*, const void*, uint32_t count) { return static_cast<int32_t>(count); }

int32_t list_file(pkg_file* f) {
  printf("%10u %08x %s\n", static_cast<unsigned>(f->data_length),
         static_cast<unsigned>(f->computed_crc), f->name);
  return 0;
}

// A chunk id as its four characters when they are printable, else in hexadecimal.
std::string id_text(uint32_t id) {
  char text[16];
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned c = (id >> shift) & 0xFF;
    printable &= c >= 0x20 && c < 0x7F;
  }
  if (printable)
    snprintf(text, sizeof text, "\"%c%c%c%c\"", static_cast<char>(id >> 24),
             static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id));
  else
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(id));
  return text;
}

std::vector<std::string> skipped_chunks;  // as the verdict names them
bool warn_no_crc;                         // the walk takes a missing CRC as a warning

void on_skipped(iff_watch*, uint32_t id, int32_t offset, uint32_t within) {
  skipped_chunks.push_back(id_text(id) + (within ? " in " + id_text(within) : "") +
                           " at offset " + std::to_string(offset));
}

void on_no_crc(pkg_report*, const char* name) {
  if (warn_no_crc && name)
    printf("WARNING: File %s has no checksum.\n", name);
}

// Reads the whole package; a path that is no regular file, or too large to be a package, is
// refused before anything is read (a device would never end, a FIFO would wait for a writer).
std::string read_package(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    usage_error(std::string(path) + ": " + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0)
    usage_error(std::string(path) + ": " + strerror(errno));
  const char* kind = S_ISDIR(st.st_mode)    ? "is a directory"
                     : S_ISCHR(st.st_mode)  ? "is a character device, not a package file"
                     : S_ISBLK(st.st_mode)  ? "is a block device, not a package file"
                     : S_ISFIFO(st.st_mode) ? "is a FIFO, not a package file"
                     : S_ISSOCK(st.st_mode) ? "is a socket, not a package file"
                     : !S_ISREG(st.st_mode) ? "is not a regular file"
                                            : nullptr;
  if (kind)
    usage_error(std::string(path) + ": " + kind);
  if (st.st_size > kMaxPackage)
    usage_error(std::string(path) + ": " + std::to_string(static_cast<long long>(st.st_size)) +
                " bytes, larger than a package can be (at most " +
                std::to_string(static_cast<long long>(kMaxPackage)) + ")");
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = read(fd, &data[done], data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      usage_error(std::string(path) + ": read failed: " + strerror(errno));
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != data.size())
    usage_error(std::string(path) + ": read failed: the file shrank while it was read");
  return data;
}

const char* code_text(int32_t code) {
  switch (code) {
    case IFF_STREAM_ERROR: return "stream read failure or incomplete copy";
    case IFF_NOT_IFF: return "not a Probe Package";
    case IFF_NO_STREAM: return "no stream";
    case IFF_NEGATIVE_LENGTH: return "negative length";
    case IFF_BEYOND_CHUNK: return "read beyond the chunk";
    case IFF_MALFORMED: return "malformed package or walk aborted";
    default: return "unknown code";
  }
}

}  // namespace

int main(int argc, char** argv) {
  tools::CheckStandardOutputAtExit("pkgcheck");
  static const option options[] = {{"walk", no_argument, nullptr, 'w'},
                                   {"list", no_argument, nullptr, 'l'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  bool walk = false, list = false;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
    switch (c) {
      case 'w': walk = true; break;
      case 'l': list = true; break;
      case 'h': fputs(kUsage, stdout); return 0;
      default: usage_error(std::string("unknown option: ") + argv[optind - 1] + " (see --help)");
    }
  }
  if (argc - optind != 1)
    usage_error("expected one PACKAGE (see --help)");
  const char* path = argv[optind];

  std::string data = read_package(path);

  static const pkg_ops texts = {print_error, print_text, nullptr, nullptr,
                                nullptr,     nullptr,    nullptr, nullptr};
  static const pkg_ops walk_texts = {print_error, print_text, open_ini, nullptr,
                                     nullptr,     drop,       nullptr,  nullptr};
  pkg_report report = {};
  report.watch.skipped = on_skipped;
  report.no_crc = on_no_crc;
  warn_no_crc = walk;
  mem_stream stream;
  mem_stream_init(&stream, data.data(), static_cast<int32_t>(data.size()));
  int32_t result = walk ? pkg_read(&stream, &walk_texts, &report)
                        : pkg_verify(&stream, &texts, &report);
  if (walk && result >= 0 && report.ini_offset >= 0 && !report.ini_crc_present)
    printf("WARNING: INI checksum missing.\n");
  uint32_t crc = pb_crc32(PB_CRC32_START, data.data(), static_cast<int32_t>(data.size()));

  // Every verdict names what the reader passed over: a chunk whose id one changed byte made
  // unknown is skipped as the format says, and must not vanish without a word.
  std::string skipped;
  for (const std::string& s : skipped_chunks)
    skipped += (skipped.empty() ? "; skipped " : ", ") + s;

  if (result < 0) {
    std::string where;
    if (report.watch.fault != 0) {
      where = report.watch.fault_id ? " in chunk " + id_text(report.watch.fault_id) : "";
      where += " at offset " + std::to_string(report.watch.fault_offset);
    }
    printf("pkgcheck: %s: refused: reader code %d (%s)%s%s\n", path, static_cast<int>(result),
           code_text(result), where.c_str(), skipped.c_str());
    return 1;
  }
  // The walk reads a stream that is not a package as no files after its error text; the
  // installer takes the text as the verdict, and so does the checker.
  if (result == 0 && error_texts > 0) {
    printf("pkgcheck: %s: refused: reader result 0 after %d error text%s%s\n", path,
           error_texts, error_texts == 1 ? "" : "s", skipped.c_str());
    return 1;
  }
  if (result > 0) {
    printf("pkgcheck: %s: refused: %d bad file%s%s\n", path, static_cast<int>(result),
           result == 1 ? "" : "s", skipped.c_str());
    return 1;
  }
  if (report.kernels == 0 && report.ini_offset >= 0) {
    std::string kernel = pkg_named_kernel(data.substr(static_cast<size_t>(report.ini_offset),
                                                  static_cast<size_t>(report.ini_length)));
    if (!kernel.empty()) {
      printf("pkgcheck: %s: refused: the system.ini names the kernel %s but the package carries "
             "no kernel%s\n", path, kernel.c_str(), skipped.c_str());
      return 1;
    }
  }
  if (list) {
    static const pkg_ops lister = {nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, list_file};
    mem_stream again;
    mem_stream_init(&again, data.data(), static_cast<int32_t>(data.size()));
    pkg_read(&again, &lister);
  }
  printf("pkgcheck: %s: ok (package CRC-32 %08x)%s\n", path, static_cast<unsigned>(crc),
         skipped.c_str());
  return 0;
}
