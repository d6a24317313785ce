// The system image's instances, full paths, status, streams and loads, and the path and
// directory helpers.
#include "probe/supervisor/system_image.h"

#include <string.h>

#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/module_mgr.h"

namespace {

// Turns a root and a relative path into a full path and does the file work on the result.
// image_instance_init fixes the method, root and separator first, because the wait for the host
// already builds a path from the unfinished instance. image_stat and image_open go through
// image_path, while image_load puts its path together itself, without the host prefix. The helpers
// after them work on plain "/" paths and know no instance; make_dirs and make_parent_dirs call
// each other up the path until they meet a directory that exists or run out of parents.
constexpr char kFileSystemRoot[] = "//f/sys/";
constexpr char kHostIoAbsolute[] = "//__hostio";  // in front of a root that begins with "/"
constexpr char kHostIoRelative[] = "//_hostio/";  // in front of any other (a drive letter)
constexpr char kHostImageDirectory[] = "system_image";
constexpr int kHostWaitTries = 60;
constexpr uint32_t kPathBytes = 256;
constexpr uint32_t kLoaderFetchesFile = 1;  // load flag: the loader reads from the debug host
constexpr int kErrnoNoEntry = 2, kErrnoNotDirectory = 20, kErrnoInvalid = 22;
constexpr int32_t kMemoryPoolExhausted = 161;

// Copies at most size - 1 characters and terminates (size > 0).
void copy_cut(char* to, const char* from, uint32_t size) {
  size_t n = strlen(from);
  // With size 0 the subtraction would wrap and nothing would be cut, hence the condition on size.
  if (n > size - 1) n = size - 1;
  memcpy(to, from, n);
  to[n] = '\0';
}

// The last "/" in the text, else the last "\"; 0 when it holds neither.
char separator_of(const char* text) {
  if (strrchr(text, '/')) return '/';
  if (strrchr(text, '\\')) return '\\';
  return 0;
}

// The host answers once the root can be opened or is reported missing.
bool wait_for_host(const system_image_instance* instance) {
  char full[kPathBytes];
  if (image_path(instance, full, sizeof full, "") != 0) return false;
  for (int i = 0; i < kHostWaitTries; i++) {
    // Cleared so that an old "no entry" value cannot pass for an answer from the host.
    image_port_set_errno(0);
    FILE* f = image_port_open(full, "r");
    if (f) {
      image_port_close(f);
      return true;
    }
    if (image_port_errno() == kErrnoNoEntry) return true;
    image_port_sleep_second();
  }
  pb_printf("Failed to wait for host IO.\n");
  return false;
}

// A given path becomes the root as it stands. No separator is added here or in image_path, so the
// caller must end it with one. Without a path the root is put beside the program:
// "/opt/tools/probe" gives "/opt/tools/system_image/".
int32_t init_host(system_image_instance* instance, const char* host_path) {
  if (host_path) {
    instance->separator = separator_of(host_path);
    if (!instance->separator) return 1;
    size_t n = strlen(host_path);
    instance->host_path = static_cast<char*>(pb_port_malloc(n + 1));
    if (!instance->host_path) return 1;
    memcpy(instance->host_path, host_path, n + 1);
    copy_cut(instance->root, host_path, sizeof instance->root);
    return 0;
  }
  char name[kPathBytes] = {};
  image_port_program_name(name, sizeof name);
  name[sizeof name - 1] = '\0';
  char separator = separator_of(name);
  if (!name[0] || !separator) return 1;
  instance->separator = separator;
  char* last = strrchr(name, separator);
  // Cuts the program's name off but keeps the separator; last cannot be null, since separator_of
  // has just found this character.
  last[1] = '\0';
  // The name has at most 255 characters, and the directory name, separator and NUL add 14, so the
  // join fits before it is cut to the root's size.
  char root[kPathBytes * 2];
  size_t n = strlen(name);
  memcpy(root, name, n);
  memcpy(root + n, kHostImageDirectory, sizeof kHostImageDirectory - 1);
  n += sizeof kHostImageDirectory - 1;
  root[n++] = separator;
  root[n] = '\0';
  copy_cut(instance->root, root, sizeof instance->root);
  // A root cut short must still end with its separator.
  instance->root[strlen(instance->root) - 1] = separator;
  return 0;
}

}  // namespace

int32_t image_instance_init(system_image_instance* instance, uint32_t method,
                            const char* host_path) {
  // The null pointers set here let the release at the end work on an instance that failed halfway.
  memset(instance, 0, sizeof *instance);
  instance->method = method;
  int32_t result = 0;
  if (method == kImageMethodFileSystem) {
    copy_cut(instance->root, kFileSystemRoot, sizeof instance->root);
    instance->separator = '/';
  } else if (method == kImageMethodHostIo) {
    result = init_host(instance, host_path);
    if (result == 0 && !wait_for_host(instance)) result = 1;
  } else {
    result = 1;
  }
  if (result == 0) {
    instance->ini = ini_file_create('/', nullptr, module_mgr_section_freed);
    if (!instance->ini) result = kMemoryPoolExhausted;
  }
  if (result != 0) image_instance_release(instance);
  return result;
}

// Both pointers are cleared after use, so a second release finds nothing left to free.
void image_instance_release(system_image_instance* instance) {
  pb_port_free(instance->host_path);
  instance->host_path = nullptr;
  if (instance->ini) ini_file_free(instance->ini);
  instance->ini = nullptr;
}

// With root "C:\img\" the path "a/b.ini" becomes "//_hostio/C:\img\a\b.ini"; with root "/img/" it
// becomes "//__hostio/img/a/b.ini". A result too long for the buffer is cut and still answers 0.
int32_t image_path(const system_image_instance* instance, char* buffer, uint32_t size,
                   const char* relative) {
  if (instance->method != kImageMethodFileSystem && instance->method != kImageMethodHostIo) {
    image_port_set_errno(kErrnoInvalid);
    return -1;
  }
  if (size == 0) return -1;
  uint32_t used = 0;
  if (instance->method == kImageMethodHostIo) {
    const char* prefix = instance->root[0] == '/' ? kHostIoAbsolute : kHostIoRelative;
    uint32_t n = uint32_t(strlen(prefix));
    // Room for at least the NUL must remain after the prefix, because copy_cut needs a size above
    // zero.
    if (n >= size) return -1;
    memcpy(buffer, prefix, n);
    used = n;
  }
  buffer[used] = '\0';
  copy_cut(buffer + used, instance->root, size - used);
  uint32_t relative_at = uint32_t(strlen(buffer));
  copy_cut(buffer + relative_at, relative, size - relative_at);
  // Just the relative part is converted; the prefix keeps its slashes and the root is already in
  // the host's form.
  if (instance->separator != '/')
    for (char* p = buffer + relative_at; *p; p++)
      if (*p == '/') *p = instance->separator;
  return 0;
}

int32_t image_stat(const system_image_instance* instance, const char* relative,
                   image_file_status* status) {
  char full[kPathBytes];
  if (image_path(instance, full, sizeof full, relative) != 0) return -1;
  return image_port_stat(full, status);
}

// Null can mean a path that could not be built as well as a file that did not open; errno is 22
// when the instance's method is the reason.
FILE* image_open(const system_image_instance* instance, const char* relative, const char* mode) {
  char full[kPathBytes];
  if (image_path(instance, full, sizeof full, relative) != 0) return nullptr;
  return image_port_open(full, mode);
}

void image_close(FILE* stream) {
  if (stream) image_port_close(stream);
}

int32_t image_load(const system_image_instance* instance, const char* relative, uint32_t flags,
                   uint32_t* task) {
  // The loader is given the path without the host-I/O prefix: it fetches from the host itself.
  char path[kPathBytes];
  copy_cut(path, instance->root, sizeof path);
  uint32_t relative_at = uint32_t(strlen(path));
  copy_cut(path + relative_at, relative, sizeof path - relative_at);
  bool host = instance->method == kImageMethodHostIo;
  if (host && instance->separator != '/')
    for (char* p = path + relative_at; *p; p++)
      if (*p == '/') *p = instance->separator;
  // Added to the caller's flags for a host instance, since the path handed over carries no host
  // prefix.
  if (host) flags |= kLoaderFetchesFile;
  uint32_t first_task = 0;
  int32_t e = image_port_load(path, flags, host, &first_task);
  if (e != 0) {
    const char* name = image_port_error_name(e);
    // Declared outside the branch because name may point into it until the message is printed.
    char number[16];
    if (!name) {
      snprintf(number, sizeof number, "%d", int(e));
      name = number;
    }
    pb_printf("Failed to attach to child(ren) or load failed [%s].\nThey may be running free\n",
              name);
    return e;
  }
  // Written on success alone, and the caller may pass null when the task is of no interest.
  if (task) *task = first_task;
  return 0;
}

char* path_concat(const char* a, const char* b) {
  size_t na = strlen(a), nb = strlen(b);
  char* s = static_cast<char*>(pb_port_malloc(na + nb + 1));
  if (!s) return nullptr;
  memcpy(s, a, na);
  memcpy(s + na, b, nb + 1);
  return s;
}

char* path_join(const char* directory, const char* name) {
  size_t nd = strlen(directory), nn = strlen(name);
  // The test for an empty directory comes first, or the index would fall before the text. The flag
  // also counts as 0 or 1 in the sizes: "a" and "b" need 1 + 1 + 1 + 1 bytes, "a/" and "b" need 2
  // + 0 + 1 + 1.
  bool slash = nd == 0 || directory[nd - 1] != '/';
  char* s = static_cast<char*>(pb_port_malloc(nd + slash + nn + 1));
  if (!s) return nullptr;
  memcpy(s, directory, nd);
  if (slash) s[nd] = '/';
  memcpy(s + nd + slash, name, nn + 1);
  return s;
}

// Cuts at the last "/": "a/b" gives "a", "a//b" gives "a", "/a" gives "/", "a" gives "." and
// "a/b/" gives "a/b". At least one character is kept, so "//a" gives "/".
char* path_dirname(const char* path, char* buffer, uint32_t size) {
  const char* last = strrchr(path, '/');
  const char* text = ".";
  size_t n = 1;
  if (last == path) {
    text = "/";
  } else if (last) {
    text = path;
    n = size_t(last - path);
    while (n > 1 && path[n - 1] == '/') n--;
  }
  if (!buffer) {
    buffer = static_cast<char*>(pb_port_malloc(n + 1));
    if (!buffer) return nullptr;
    size = uint32_t(n + 1);
  }
  if (size == 0) return buffer;
  if (n > size - 1) n = size - 1;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

int make_dirs(const char* path) {
  size_t n = strlen(path);
  // The parent of "a/b/" is "a/b", so the parent call makes the whole path; "/" alone is left out
  // because it is its own parent.
  if (n > 1 && path[n - 1] == '/') return make_parent_dirs(path);
  image_file_status status;
  if (image_port_stat(path, &status) == 0) {
    if ((status.mode & kImageModeTypeMask) == kImageModeDirectory) return 0;
    image_port_set_errno(kErrnoNotDirectory);
    return -1;
  }
  // Parents are made from the top down: for "a/b/c" with just "a" present, the calls climb to "a",
  // then "a/b" is made, then "a/b/c".
  if (make_parent_dirs(path) != 0) return -1;
  return image_port_mkdir(path, 0777);
}

int make_parent_dirs(const char* path) {
  char parent[kPathBytes];
  path_dirname(path, parent, sizeof parent);
  // The parent of "x" is "." and of "/" is "/": nothing to make.
  if (strcmp(parent, path) == 0 || strcmp(parent, ".") == 0) return 0;
  return make_dirs(parent);
}

// Holds one open directory and one heap path per level while it descends. The path given to the
// callback is freed after the entry, so a callback that needs it later must copy it.
int walk_tree(const char* directory, walk_callback callback, void* context) {
  int errors = 0;
  int passes_left = -1;  // set after the first pass: its entries plus one
  for (;;) {
    void* d = image_port_opendir(directory);
    if (!d) return -1;
    int entries = 0;
    bool again = false;
    while (const char* name = image_port_readdir(d)) {
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      entries++;
      char* path = path_join(directory, name);
      if (!path) {
        errors++;
        continue;
      }
      image_file_status status;
      if (image_port_stat(path, &status) != 0) {
        pb_printf("ERROR stat()ing %s (errno=%d)\n", path, image_port_errno());
        errors++;
        pb_port_free(path);
        continue;
      }
      int answer = callback(path, &status, context);
      if (answer == kWalkStop) {
        pb_port_free(path);
        image_port_closedir(d);
        return kWalkStopped;
      }
      // A rescan answer does not descend, so a callback that wants both must answer "go on" for
      // the directory in the next pass.
      if (answer == kWalkGoOn && (status.mode & kImageModeTypeMask) == kImageModeDirectory) {
        int below = walk_tree(path, callback, context);
        if (below == kWalkStopped) {
          pb_port_free(path);
          image_port_closedir(d);
          return kWalkStopped;
        }
        // A directory below that cannot be opened counts as one error; otherwise its own count is
        // added.
        errors += below < 0 ? 1 : below;
      }
      if (answer == kWalkRescan) again = true;
      pb_port_free(path);
    }
    image_port_closedir(d);
    // Bounds the rescans when the callback keeps asking: 3 entries in the first pass set 4 here,
    // which allows at most 5 passes in all. Errors add up over the passes.
    if (passes_left < 0) passes_left = entries + 1;
    if (!again || passes_left == 0) break;
    passes_left--;
  }
  return errors;
}

// Reads from the stream's current position and continues from crc, so a sum can be carried over
// several streams. start and end may be null; what start returns is handed to end, which runs even
// when no buffer could be had, and crc then comes back unchanged.
uint32_t file_crc32(FILE* stream, crc_start_op start, crc_end_op end, crc_read_op read,
                    uint32_t crc) {
  static constexpr size_t kPiece = 4096;
  void* started = start ? start(stream) : nullptr;
  char* piece = static_cast<char*>(pb_port_malloc(kPiece));
  if (piece) {
    for (;;) {
      size_t n = read(piece, 1, kPiece, stream);
      if (n == 0) break;
      crc = pb_crc32(crc, piece, int32_t(n));
    }
    pb_port_free(piece);
  }
  if (end) end(stream, started);
  return crc;
}
