// One loader event after its name is known: an unload (by object or by name) or a load (the
// file fetched into the download region, parsed, and built as an application image or run as
// a relocatable module), and the result list of a load.
#include <stdlib.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_format.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/kernel_service/whole_file.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/console/console.h"
#include "kernel_services/loader/loader_internal.h"
#include "kernel_services/loader/patch.h"
#include "kernel_services/startup/registration_lists.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/tasks/tasks.h"

using namespace boot_table;

namespace {

constexpr int32_t kENOEXEC = 8;
constexpr uint32_t kArgumentPiece = 256;
constexpr uint32_t kOldestVersion = 4;

// ---- the parsed image ---------------------------------------------------------------------

struct ParsedImage {
  ElfImage Elf;
  ApplicationSections Sections;
};

// Reads size bytes at offset of the file; false on a failed seek or a short read.
bool ReadFileAt(int32_t d, uint64_t offset, void* to, uint32_t size) {
  if (lseek(d, int64_t(offset), 0) != int64_t(offset)) return false;
  auto* at = static_cast<uint8_t*>(to);
  while (size) {
    int32_t n = read(d, at, size);
    if (n <= 0) return false;
    at += n;
    size -= uint32_t(n);
  }
  return true;
}

// file_length: the length of the file behind a sparse image (0 for an image wholly in memory).
bool ParseApplicationImage(const uint8_t* image, uint32_t length, ParsedImage* parsed,
                           uint32_t file_length = 0) {
  if (!OpenElfImage(image, length, &parsed->Elf, file_length) ||
      !FindApplicationSections(parsed->Elf, &parsed->Sections)) {
    LoaderPrint("Bad ELF image.\n");
    SetErrno(kENOEXEC);
    return false;
  }
  return true;
}

// Where a downloaded table's pages come from: the image in memory.
Error FillImagePage(void* context, uint32_t segment_address, uint32_t page, uint8_t* to) {
  const ElfImage& image = static_cast<ParsedImage*>(context)->Elf;
  memset(to, 0, kTablePageSize);
  uint32_t offset = 0, size = 0;
  bool data = false;
  if (FindSegmentSection(image, segment_address, &offset, &size, &data) != 0 || !data)
    return Success;
  const uint64_t from = uint64_t(page) * kTablePageSize;
  if (from >= size) return Success;
  uint32_t n = size - uint32_t(from) < kTablePageSize ? size - uint32_t(from) : kTablePageSize;
  // A sparse image keeps the programs' sections in its file, at their own offsets; the
  // sections' extents were checked against the file's length when the image was opened.
  if (ImageFile >= 0)
    return ReadFileAt(ImageFile, uint64_t(offset) + from, to, n) ? Success : Failure;
  // The section's bytes were checked against the image when it was opened.
  memcpy(to, image.Data + offset + uint32_t(from), n);
  return Success;
}

// The bytes a KernelSpace segment of a downloaded table holds whole (a relocatable module's
// file): its section of the image in memory.
const uint8_t* ImageSegment(void* context, uint32_t segment_address, uint32_t* length) {
  const ElfImage& image = static_cast<ParsedImage*>(context)->Elf;
  uint32_t offset = 0, size = 0;
  bool data = false;
  if (FindSegmentSection(image, segment_address, &offset, &size, &data) != 0 || !data)
    return nullptr;
  *length = size;
  return image.Data + offset;
}

// ---- fetching -----------------------------------------------------------------------------

int32_t OpenReadOnly(const char* path) {
  int32_t d = open(path, int32_t(kOpenReadOnly));
  if (d < 0)
    LoaderPrint("Open of %s failed, errno %d\n", uint32_t(uintptr_t(path)), uint32_t(GetErrno()));
  return d;
}

// Opens path by the loader's file systems in the requester's working directory.
int32_t OpenByPath(const char* path, const char* directory) {
  char saved[1024];
  if (directory && !getcwd(saved, sizeof saved) && GetErrno() == kENOTSUP && path[0] != '/') {
    // No file system keeps a current directory (every path goes to the host's files): the
    // requester's directory is put in front of the relative name instead.
    static char joined[2 * kLoaderNameBufferSize + 1];
    uint32_t d = uint32_t(strlen(directory));
    memcpy(joined, directory, d);
    joined[d] = '/';
    memcpy(joined + d + 1, path, strlen(path) + 1);
    return OpenReadOnly(joined);
  }
  if (directory) {
    if (!getcwd(saved, sizeof saved)) {
      LoaderPrint("Failed to save cwd, errno %d, new cwd was %s\n", uint32_t(GetErrno()),
                  uint32_t(uintptr_t(directory)));
      return -1;
    }
    if (chdir(directory) != 0) {
      LoaderPrint("Failed to change working directory to %s\n", uint32_t(uintptr_t(directory)));
      return -1;
    }
  }
  int32_t d = OpenReadOnly(path);
  if (directory && chdir(saved) != 0) {
    LoaderPrint("Failed to restore cwd\n");
    if (d >= 0) close(d);
    return -1;
  }
  return d;
}

// ---- the sparse download ------------------------------------------------------------------

// The file a sparse download kept open, closed once what the load reads from it is read.
void CloseImageFile() {
  if (ImageFile >= 0) close(ImageFile);
  ImageFile = -1;
}

uint32_t Align4(uint32_t v) { return (v + 3) & ~3u; }

// Whether [offset, offset + size) lies inside length bytes, without wrapping.
bool Inside(uint32_t offset, uint32_t size, uint32_t length) {
  return offset <= length && size <= length - offset;
}

// Whether a table's relocatable record (flag 8) is backed at address: for KernelSpace the
// segment's own address, for the others the KernelSpace segment that backs theirs.
bool ModuleAt(const BootTable& t, uint32_t address) {
  TableView v;
  SpaceView kernel;
  if (ViewTable(t, &v) != Success || v.NumSpaces == 0 || ViewSpace(t, v, 0, &kernel) != Success)
    return false;
  for (uint32_t n = 0; n < v.NumSpaces; n++) {
    SpaceView s;
    if (ViewSpace(t, v, n, &s) != Success || !(s.Flags & kSpaceRelocatable)) continue;
    for (uint32_t g = 0; g < s.NumSegments; g++) {
      uint32_t at = Get(s.Segment(g), kSegmentAddress);
      if (n != 0) {
        const uint32_t k = Get(s.Segment(g), kSegmentPhysical);
        if (k >= kernel.NumSegments) continue;
        at = Get(kernel.Segment(k), kSegmentAddress);
      }
      if (at == address) return true;
    }
  }
  return false;
}

// The buffer a sparse download fills, and its open file.
struct SparseBuffer {
  int32_t File;
  uint8_t* Buffer;
  uint32_t Capacity;
  uint32_t Used;
};

// Reads size bytes at offset of the file to the buffer's next 4-byte-aligned place (*place).
// Answers 0, 161 when the buffer has no room, 1 on a failed seek or short read.
uint32_t TakeFromFile(SparseBuffer& b, uint64_t offset, uint32_t size, uint32_t* place) {
  const uint32_t at = Align4(b.Used);
  if (at > b.Capacity || size > b.Capacity - at) return MemoryPoolExhausted;
  if (!ReadFileAt(b.File, offset, b.Buffer + at, size)) return Failure;
  b.Used = at + size;
  *place = at;
  return 0;
}

// Builds at the buffer's next place a compact form of the ELF image that lies at file_offset
// of the file (extent bytes): its header, its section-header table right behind it, the name
// table, ".boottable", ".execname", ".argsection" and the relocation, symbol and string tables,
// each section at the next 4-byte-aligned place with its header's offset rewritten to it
// (relative to the compact image).  Every other section keeps its offset and is read from the
// file later: the header's program-header offset holds file_offset, where those reads start.
// The sections that hold the modules of the table's relocatable records are ELF images
// themselves and are made compact the same way; one that is not is read whole.  Answers 0,
// 161 (no room), 1 (a bad image, a failed seek or a short read).
uint32_t SparseImage(SparseBuffer& b, uint64_t file_offset, uint32_t extent) {
  using namespace elf;
  uint32_t base = 0, at = 0;
  uint32_t e = TakeFromFile(b, file_offset, elf::kHeaderSize, &base);
  if (e) return e;
  uint8_t* h = b.Buffer + base;
  const uint32_t table_offset = Load32(h + kSectionHeaderOffsetField);
  const uint32_t count = Load16(h + kSectionCountField), names = Load16(h + kNameTableField);
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[kIdentClass] != kClass32 ||
      h[kIdentData] != kDataLittleEndian || Load16(h + kSectionHeaderSizeField) != kSectionHeaderSize ||
      table_offset == 0 || count == 0 || names >= count || extent < elf::kHeaderSize ||
      !Inside(table_offset, count * kSectionHeaderSize, extent))
    return Failure;
  if ((e = TakeFromFile(b, file_offset + table_offset, count * kSectionHeaderSize, &at)) != 0)
    return e;
  Store32(h + kProgramHeaderOffsetField, uint32_t(file_offset));
  Store32(h + kSectionHeaderOffsetField, at - base);
  uint8_t* table = b.Buffer + at;
  auto header = [&](uint32_t i) { return table + i * kSectionHeaderSize; };
  auto load = [&](uint32_t i) -> uint32_t {
    uint8_t* sh = header(i);
    const uint32_t type = Load32(sh + 4), offset = Load32(sh + 16), size = Load32(sh + 20);
    if (type == kNobits || type == kNull || size == 0) return 0;
    if (!Inside(offset, size, extent)) return Failure;
    uint32_t place = 0;
    uint32_t error = TakeFromFile(b, file_offset + offset, size, &place);
    if (error == 0) Store32(sh + 16, place - base);
    return error;
  };
  if ((e = load(names)) != 0) return e;
  const uint8_t* name_table = b.Buffer + base + Load32(header(names) + 16);
  const uint32_t name_size = Load32(header(names) + 20);
  auto name_of = [&](uint32_t i) -> const char* {
    const uint32_t n = Load32(header(i));
    if (n >= name_size || !memchr(name_table + n, 0, name_size - n)) return nullptr;
    return reinterpret_cast<const char*>(name_table + n);
  };
  uint32_t boot_table = count;
  for (uint32_t i = 0; i < count; i++) {
    if (i == names) continue;
    const uint32_t type = Load32(header(i) + 4);
    const char* name = name_of(i);
    const bool named = type == kProgbits && name &&
                       (strcmp(name, ".boottable") == 0 || strcmp(name, ".execname") == 0 ||
                        strcmp(name, ".argsection") == 0);
    if (!named && type != kRela && type != kRel && type != kSymtab && type != kStrtab) continue;
    if ((e = load(i)) != 0) return e;
    if (named && boot_table == count && strcmp(name, ".boottable") == 0) boot_table = i;
  }
  if (boot_table == count) return 0;
  BootTable t = {b.Buffer + base + Load32(header(boot_table) + 16), Load32(header(boot_table) + 12),
                 Load32(header(boot_table) + 20)};
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* sh = header(i);
    if (Load32(sh + 4) != kProgbits || !(Load32(sh + 8) & kFlagAlloc) || Load32(sh + 20) == 0 ||
        i == boot_table || !ModuleAt(t, Load32(sh + 12)))
      continue;
    const uint32_t offset = Load32(sh + 16), size = Load32(sh + 20);
    if (!Inside(offset, size, extent)) return Failure;
    const uint32_t before = b.Used;
    if (SparseImage(b, file_offset + offset, size) == 0) {
      // The section now holds the module's compact image: its place and its length.
      Store32(sh + 16, Align4(before) - base);
      Store32(sh + 20, b.Used - Align4(before));
      continue;
    }
    // Not an image of its own: read whole.
    b.Used = before;
    if ((e = load(i)) != 0) return e;
  }
  return 0;
}

// The outermost sparse download of a file: the compact image at the buffer's start.  Answers
// the bytes used, 0 on failure.
uint32_t SparseDownload(int32_t d, const char* name, uint32_t file_size, uint8_t* buffer,
                        uint32_t capacity) {
  SparseBuffer b = {d, buffer, capacity, 0};
  if (SparseImage(b, 0, file_size) != 0) return 0;
  LoaderPrint("Sparse download of %s (%dK) using %d bytes of RAM.\n", uint32_t(uintptr_t(name)),
              file_size / 1024, b.Used);
  return b.Used;
}

// Reads the whole file into destination (capacity bytes); answers its length, 0 on failure.
// With sparse (a load by path with code bit 3) it first tries the sparse download, which
// leaves the file open in ImageFile and *file_length its length; when that fails, the whole
// file is read after a warning.
uint32_t DownloadFile(const char* path, bool by_path, const char* directory, uint8_t* destination,
                      uint32_t capacity, bool sparse = false, uint32_t* file_length = nullptr) {
  int32_t d = by_path ? OpenByPath(path, directory) : HostOpen(path, kOpenReadOnly);
  if (d < 0) {
    if (!by_path)
      LoaderPrint("Open of %s failed, errno %d\n", uint32_t(uintptr_t(path)),
                  uint32_t(GetErrno()));
    return 0;
  }
  int64_t end = lseek(d, 0, 2);
  if (end <= 0 || lseek(d, 0, 0) != 0) {
    if (end == 0) SetErrno(kENOEXEC);
    close(d);
    return 0;
  }
  uint32_t size = end > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(end);
  if (uintptr_t(destination) == DownloadRegionStart && size > capacity) {
    LoaderPrint("Load image too large for .download section.\n image size %x\n .download size %x\n",
                size, capacity);
    close(d);
    return 0;
  }
  if (sparse) {
    if (uint32_t used = SparseDownload(d, path, size, destination, capacity)) {
      ImageFile = d;
      if (file_length) *file_length = size;
      return used;
    }
    LoaderPrint("Warning: Sparse download failed.  Attempting full download.\n");
    if (lseek(d, 0, 0) != 0) {
      close(d);
      return 0;
    }
  }
  uint32_t length = 0;
  int failed = ReadWholeFile(d, size, destination, capacity, LoaderMessage, sizeof LoaderMessage,
                             &length);
  close(d);
  if (failed) {
    LoaderPrint("%s\n", uint32_t(uintptr_t(LoaderMessage)));
    return 0;
  }
  return length;
}

const StaticFile* FindStaticFile(const char* base) {
  for (void* const* list = KernelLoaderList; list && *list; list++)
    for (auto* f = static_cast<const StaticFile*>(*list); f; f = f->Next)
      if (f->Name && f->Data && strcmp(f->Name, base) == 0) return f;
  return nullptr;
}

// The image of name: a static one, what a transfer left in memory, or the file read now.
bool FetchImage(LoaderEvent* event, const char* name, ParsedImage* parsed) {
  uint32_t length = 0;
  if (const StaticFile* f = FindStaticFile(BaseName(name))) {
    DiscardDebugMessage("LOADER: Found image in static files\n");
    ImagePresent = 1;
    ImageAddress = uint32_t(uintptr_t(f->Data));
    return ParseApplicationImage(f->Data, f->Length, parsed);
  }
  if (event->ByPath || !ImagePresent) {
    ImagePresent = 0;
    ImageAddress = DownloadRegionStart;
  }
  if (!DownloadRegionStart || ImageAddress != DownloadRegionStart) return false;
  const uint32_t capacity = DownloadRegionEnd - DownloadRegionStart;
  auto* region = reinterpret_cast<uint8_t*>(uintptr_t(DownloadRegionStart));
  if (ImagePresent) {
    // A transfer filled the region; its length is all of it that an image may use.
    length = capacity;
  } else {
    uint32_t file_length = 0;
    length = DownloadFile(name, event->ByPath, event->WorkingDirectory, region, capacity,
                          event->Sparse, &file_length);
    if (!length) return false;
    // A sparse image's sections lie in the region (its compact part) or in the file.
    return ParseApplicationImage(region, length, parsed,
                                 file_length > length ? file_length : length);
  }
  return ParseApplicationImage(region, length, parsed);
}

// ---- application images -------------------------------------------------------------------

// Turns every pointer of the copied table from link addresses into the copy's, and refuses a
// pointer that does not name a place inside the table.
bool RebaseBootTable(uint8_t* table, uint32_t size, uint32_t link) {
  const uint32_t copy = uint32_t(uintptr_t(table));
  auto rebase = [&](uint8_t* record, uint32_t offset, bool may_be_null) {
    uint32_t p = Get(record, offset);
    if (p == 0 && may_be_null) return true;
    if (p < link || p - link >= size) return false;
    Put(record, offset, copy + (p - link));
    return true;
  };
  auto array = [&](uint32_t pointer, uint32_t count, uint32_t each) -> uint8_t* {
    if (count == 0) return nullptr;
    uint32_t at = pointer - copy;
    if (uint64_t(at) + uint64_t(count) * each > size) return nullptr;
    return table + at;
  };
  if (size < kHeaderSize) return false;
  const uint32_t spaces = Get(table, kNumAddressSpaces), tasks = Get(table, kNumTasks),
                 libraries = Get(table, kNumSharedLibraries);
  if ((spaces && !rebase(table, kAddressSpaces, false)) ||
      (tasks && !rebase(table, kTasks, false)) ||
      (libraries && !rebase(table, kSharedLibraries, false)))
    return false;
  if (Get(table, kTasksCopy) && Get(table, kTasksCopy) != copy + 0 &&
      !rebase(table, kTasksCopy, true))
    return false;
  uint8_t* space_records = array(Get(table, kAddressSpaces), spaces, kSpaceSize);
  if (spaces && !space_records) return false;
  for (uint32_t n = 0; n < spaces; n++) {
    uint8_t* s = space_records + n * kSpaceSize;
    const uint32_t segments = Get(s, kSpaceNumSegments), objects = Get(s, kSpaceNumObjects);
    if ((segments && !rebase(s, kSpaceSegments, false)) ||
        (objects && !rebase(s, kSpaceObjects, false)))
      return false;
    uint8_t* o = array(Get(s, kSpaceObjects), objects, kObjectSize);
    if (objects && !o) return false;
    if (segments && !array(Get(s, kSpaceSegments), segments, kSegmentSize)) return false;
    for (uint32_t i = 0; i < objects; i++) {
      uint8_t* r = o + i * kObjectSize;
      uint32_t kind = Get(r, kObjectKind);
      if ((kind == kKindClock || kind == kKindIODevice) && !rebase(r, kObjectArgA, false))
        return false;
    }
  }
  uint8_t* task_records = array(Get(table, kTasks), tasks, kTaskSize);
  if (tasks && !task_records) return false;
  for (uint32_t k = 0; k < tasks; k++) {
    uint8_t* r = task_records + k * kTaskSize;
    if (!rebase(r, kTaskName, false) || !rebase(r, kTaskExecutableName, true)) return false;
  }
  uint8_t* library_records = array(Get(table, kSharedLibraries), libraries, kLibrarySize);
  if (libraries && !library_records) return false;
  for (uint32_t i = 0; i < libraries; i++)
    if (!rebase(library_records + i * kLibrarySize, kLibraryName, false)) return false;
  return true;
}

// A downloaded table builds virtual AddressSpaces only: KernelSpace (space 0) holds the
// image's pages and nothing else of the running kernel's.  Every page a space gets must be one
// the unload finds again: a paged segment's private copies, and zero pages without a
// KernelSpace segment behind them, would be kernel pages that nothing names once they are
// mapped.
bool OnlyVirtualSpaces(const BootTable& t) {
  TableView v;
  if (ViewTable(t, &v) != Success || v.NumSpaces == 0) return false;
  for (uint32_t n = 0; n < v.NumSpaces; n++) {
    SpaceView s;
    if (ViewSpace(t, v, n, &s) != Success) return false;
    if (n == 0 && (s.Flags != kSpacePhysical || s.NumObjects != 0)) return false;
    if (n != 0 && s.Flags == kSpacePhysical) return false;
    for (uint32_t g = 0; n != 0 && g < s.NumSegments; g++) {
      const uint16_t flags = pb_be16_load(s.Segment(g) + kSegmentFlags);
      if (!(flags & kSegmentPaged)) continue;
      if ((flags & kSegmentCopyToRam) ||
          ((flags & kSegmentZero) && Get(s.Segment(g), kSegmentPhysical) == kNoSegment))
        return false;
    }
  }
  for (uint32_t k = 0; k < v.NumTasks; k++)
    if (Get(v.Task(k), kTaskSpace) == 0) return false;
  return true;
}

// The words the install fills start at 0 whatever the file held, so that an unload of a
// half-built image never takes a word of the file for an object; then every Paged segment
// gets its array of page objects.
Error PrepareSegmentPageArrays(const BootTable& t) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    Put(v.Task(k), kTaskObject, 0);
    Put(v.Task(k), kTaskActivity, 0);
  }
  for (uint32_t n = 0; n < v.NumSpaces; n++) {
    SpaceView s;
    if ((e = ViewSpace(t, v, n, &s)) != Success) return e;
    Put(s.Record, kSpaceObject, 0);
    // A relocatable record's placement lives here once its module is placed.
    Put(s.Record, kSpaceReserved, 0);
    for (uint32_t i = 1; i <= s.NumObjects; i++) {
      Put(s.ObjectRecord(i), kObjectCreated, 0);
      Put(s.ObjectRecord(i), kObjectLinkTarget, 0);
    }
    for (uint32_t g = 0; g < s.NumSegments; g++) Put(s.Segment(g), kSegmentRegion, 0);
  }
  for (uint32_t n = 0; n < v.NumSpaces; n++) {
    SpaceView s;
    if ((e = ViewSpace(t, v, n, &s)) != Success) return e;
    for (uint32_t g = 0; g < s.NumSegments; g++) {
      uint8_t* seg = s.Segment(g);
      if (!(pb_be16_load(seg + kSegmentFlags) & kSegmentPaged)) continue;
      uint32_t address = Get(seg, kSegmentAddress), length = Get(seg, kSegmentLength);
      if (Get(seg, kSegmentPhysical) != kNoSegment && address % PageSize)
        return NotAlignedOnAPageBoundary;
      if (length % PageSize || length == 0) return IllegalLength;
      void* array = calloc(length / PageSize, sizeof(uint32_t));
      if (!array) return MemoryPoolExhausted;
      Put(seg, kSegmentRegion, uint32_t(uintptr_t(array)));
    }
  }
  return Success;
}

// The segment of AddressSpace 1 that shows the ".argsection" of the image, and its address.
bool FindArgumentSegment(const BootTable& t, uint32_t section, uint32_t* address,
                         uint32_t* length) {
  TableView v;
  SpaceView kernel, one;
  if (ViewTable(t, &v) != Success || ViewSpace(t, v, 0, &kernel) != Success ||
      ViewSpace(t, v, 1, &one) != Success)
    return false;
  for (uint32_t k = 0; k < kernel.NumSegments; k++) {
    if (Get(kernel.Segment(k), kSegmentAddress) != section) continue;
    for (uint32_t g = 0; g < one.NumSegments; g++) {
      if (Get(one.Segment(g), kSegmentPhysical) != k) continue;
      *address = Get(one.Segment(g), kSegmentAddress);
      *length = Get(one.Segment(g), kSegmentLength);
      return true;
    }
  }
  return false;
}

Object FirstTaskOf(const BootTable& t, uint32_t space) {
  TableView v;
  if (ViewTable(t, &v) != Success) return 0;
  for (uint32_t k = 0; k < v.NumTasks; k++)
    if (Get(v.Task(k), kTaskSpace) == space) return Get(v.Task(k), kTaskObject);
  return 0;
}

// Copies the request's argument regions, one after the other, into the argument section of
// AddressSpace 1's first task.
Error CopyArgumentRegions(LoaderEvent* event, const BootTable& t, const ParsedImage& parsed) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  if (v.NumSpaces < 2) return Failure;
  uint32_t at = 0, length = 0;
  if (!parsed.Sections.ArgSectionSize ||
      !FindArgumentSegment(t, parsed.Sections.ArgSectionAddress, &at, &length))
    return Failure;
  if (parsed.Sections.ArgSectionSize < length) length = parsed.Sections.ArgSectionSize;
  Object task = FirstTaskOf(t, 1);
  if (!task) return Failure;
  const uint32_t end = at + length;
  uint8_t piece[kArgumentPiece];
  for (Object region : event->Arguments) {
    if (!region) continue;
    uint32_t first = 0, last = 0;
    if ((e = GetMemoryRegionAddresses(region, &first, &last)) != Success) return e;
    const uint32_t size = last - first + 1;
    if (first % PageSize || size % PageSize) return NotAlignedOnAPageBoundary;
    if (size > length / 2 || size > end - at) return Failure;
    for (uint32_t done = 0; done < size; done += kArgumentPiece) {
      if ((e = ReadMemoryRegion(region, first + done, uint32_t(uintptr_t(piece)),
                                kArgumentPiece)) != Success ||
          (e = WriteTaskMemory(task, at + done, uint32_t(uintptr_t(piece)), kArgumentPiece)) !=
              Success)
        return e;
    }
    at += size;
  }
  for (Object& region : event->Arguments) {
    if (region) CloseObject(region);
    region = 0;
  }
  return Success;
}

Error BuildDownloadedAddressSpaces(LoaderEvent* event, const BootTable& t, ParsedImage* parsed) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  SpaceView one;
  bool modules = v.NumSpaces >= 2 && ViewSpace(t, v, 1, &one) == Success &&
                 (one.Flags & kSpaceRelocatable);
  LoaderPrint(modules ? " Number Of Relocatable Objects Downloaded %x\n"
                      : " Number Of Virtual AddressSpaces Downloaded %x\n",
              v.NumSpaces - 1);
  BootLoadInformation load = {parsed, FillImagePage, ImageSegment};
  e = PrepareSegmentPageArrays(t);
  if (e == Success) {
    e = LoadAddressSpaces(t, &load);
    if (e == MemoryPoolExhausted) LoaderPrint("Not enough physical memory for new AddressSpaces.\n");
  }
  if (e == Success) e = MapSharedLibraries(t, ImageBootTable());
  if (e == Success) {
    e = CreateBootTasks(t, -1);
    if (e == NoPagesOnFreeList) LoaderPrint("Memory pool size too small for a loaded AddressSpace.\n");
  }
  if (e == Success) {
    e = InstallBootTableObjects(t);
    if (e == MemoryPoolExhausted) LoaderPrint("Not enough physical memory for new AddressSpaces.\n");
  }
  if (e == Success) e = AssignTaskObjectIndexes(t, -1);
  if (e == Success && (event->Arguments[0] || event->Arguments[1]))
    e = CopyArgumentRegions(event, t, *parsed);
  if (e == Success) e = StartBootTasks(t, -1);
  if (e != Success) UnloadImage(t);
  return e;
}

// The new record's name slot: the base name and its NUL, rounded up to 8 bytes.
uint32_t NameSizeOf(const char* base) { return (uint32_t(strlen(base)) + 8) & ~7u; }

bool LoadApplicationImage(LoaderEvent* event, LoadedImage* record, const char* base,
                          ParsedImage* parsed) {
  const ApplicationSections& a = parsed->Sections;
  record->NameSize = NameSizeOf(base);
  record->Data = static_cast<uint8_t*>(malloc(record->NameSize + a.BootTableSize));
  if (!record->Data) {
    LoaderPrint("Not enough physical memory to save boottable.\n");
    event->Status = MemoryPoolExhausted;
    return false;
  }
  record->OwnsData = 1;
  record->BootTableSize = a.BootTableSize;
  memset(record->Data, 0, record->NameSize);
  memcpy(record->Data, base, strlen(base) + 1);
  uint8_t* table = record->Data + record->NameSize;
  memcpy(table, parsed->Elf.Data + a.BootTableOffset, a.BootTableSize);
  BootTable t = record->Table();
  t.Downloaded = 1;
  if (!RebaseBootTable(table, a.BootTableSize, a.BootTableAddress)) {
    LoaderPrint("Bad boottable.\n");
    event->Status = Failure;
    return false;
  }
  if (Get(table, kNumAddressSpaces) == 0) {
    LoaderPrint("Bad boottable (built for dynamic download?)\n");
    event->Status = Failure;
    return false;
  }
  if (Get(table, kVersion) < kOldestVersion) {
    LoaderPrint("Error: Downloaded image is built from an older version of VANTORIUS.\n"
                "       Build image with 5.0 libraries and try again.\n");
    event->Status = Failure;
    return false;
  }
  if (!OnlyVirtualSpaces(t)) {
    LoaderPrint("Bad boottable.\n");
    event->Status = Failure;
    return false;
  }
  // A sparse download's file stays open for the build, which reads the programs from it.
  Error e = BuildDownloadedAddressSpaces(event, t, parsed);
  CloseImageFile();
  if (e != Success) {
    LoaderPrint("Bad boottable.\n");
    event->Status = int32_t(e);
    return false;
  }
  LinkLoadedImage(record);
  event->Loaded = record;
  LoaderPrint("Download succeeded.\n");
  return true;
}

// ---- relocatable modules ------------------------------------------------------------------

void* HeapAllocate(void*, uint32_t size) { return malloc(size); }
void HeapFree(void*, void* block) { free(block); }
void SynchronizeCode(void*, uint32_t address, uint32_t length) {
  SynchronizeCodeRange(address, length);
}
// A module of a sparse download: its sections' contents come from the open file, at the
// module's own place in it (its header's program-header offset) plus the section's offset.
bool ReadModuleSection(void* context, uint32_t offset, void* to, uint32_t size) {
  const uint32_t module_offset = *static_cast<const uint32_t*>(context);
  return ImageFile >= 0 && ReadFileAt(ImageFile, uint64_t(module_offset) + offset, to, size);
}

RelocationHost KernelRelocationHost(const uint32_t* module_offset) {
  RelocationHost h{};
  h.Allocate = HeapAllocate;
  h.Free = HeapFree;
  h.SynchronizeCode = SynchronizeCode;
  h.BuildChecksum = KernelBuildChecksum;
  if (ImageFile >= 0) {
    h.Context = const_cast<uint32_t*>(module_offset);
    h.ReadSection = ReadModuleSection;
  }
  return h;
}

bool Relocate(const uint8_t* image, uint32_t length, RelocatedObject* placed) {
  ElfImage elf;
  // The sections a sparse download left in the file are checked by their reads.
  const uint32_t file_length = ImageFile >= 0 ? 0xFFFFFFFFu : 0;
  const uint32_t module_offset =
      length >= elf::kHeaderSize ? elf::Load32(image + elf::kProgramHeaderOffsetField) : 0;
  if (!OpenElfImage(image, length, &elf, file_length)) {
    placed->Error = kRelocationInvalidElf;
  } else if (RelocateObject(elf, KernelRelocationHost(&module_offset), placed)) {
    return true;
  }
  LoaderPrint("relocatable load failed: ");
  LoaderPrint(RelocationErrorText(placed->Error), placed->Detail);
  return false;
}

bool LoadRelocatable(LoaderEvent* event, LoadedImage* record, const char* base, const char* name,
                     const ParsedImage& parsed) {
  LoaderPrint("Warning: No .boottable section found. Make sure to weldrun your relocatable "
              "module before downloading!\n");
  auto* object = static_cast<RelocatableObject*>(calloc(1, sizeof(RelocatableObject)));
  record->Relocatable = object;
  const bool placed = object && Relocate(parsed.Elf.Data, parsed.Elf.Length, &object->Placed);
  CloseImageFile();
  if (!placed) {
    LoaderPrint("Single relocatable download failed.\n");
    event->Status = Failure;
    return false;
  }
  object->TextBlock = object->Placed.TextBlock;
  object->DataBlock = object->Placed.DataBlock;
  object->HasOwnStdLibrary = object->Placed.HasOwnStdLibrary;
  if (LoaderModuleHook)
    LoaderModuleHook(name, object->TextBlock, object->Placed.TextSize, object->DataBlock,
                     object->Placed.DataSize);
  uint32_t priority = 0, weight = 0;
  GetTaskPriorityAndWeight(CurrentTask(), &priority, &weight);
  if (priority > 127) priority = 127;
  record->NameSize = NameSizeOf(base);
  record->Data = static_cast<uint8_t*>(calloc(1, record->NameSize + 41));
  const uint32_t stack_size = PageSize + kTaskDataBlockSize;
  object->Stack = static_cast<uint8_t*>(malloc(stack_size));
  if (!record->Data || !object->Stack) {
    LoaderPrint("Memory allocation failure in loader.\n");
    event->Status = MemoryPoolExhausted;
    return false;
  }
  record->OwnsData = 1;
  char* task_name = reinterpret_cast<char*>(record->Data);
  strcpy(task_name, base);
  strcat(task_name, ".Initial");
  for (uint32_t i = 0; i + 4 <= PageSize; i += 4) memcpy(object->Stack + i, "FREE", 4);
  const Time slice = {0, 0};
  Object task = 0, activity = 0;
  const uint32_t stack_base = uint32_t(uintptr_t(object->Stack));
  Error e = CreateTaskInAddressSpace(OwnAddressSpace(), priority, 1, &slice, stack_base,
                                     stack_size, object->HasOwnStdLibrary ? 0 : 1, 1, 0,
                                     object->Placed.Entry, 0, task_name, name, 0, &task,
                                     &activity);
  // i386 code expects its stack 16-byte aligned at the call that enters it: the exit address
  // pushed below goes just under a 16-byte boundary.
  if (e == Success) e = WriteTaskStackPointer(task, (stack_base + PageSize) & ~15u, 0);
  if (e == Success && object->HasOwnStdLibrary) {
    auto* block = reinterpret_cast<TaskDataBlock*>(uintptr_t(stack_base + PageSize));
    memset(block, 0, sizeof *block);
    block->Task = task;
    SetTaskDataBlock(task, block);
  }
  if (e != Success) {
    event->Status = int32_t(e);
    return false;
  }
  object->Task = task;
  // The record's name, then the empty table of a module.
  memset(record->Data, 0, record->NameSize + 41);
  memcpy(record->Data, base, strlen(base) + 1);
  record->BootTableSize = 32;
  uint32_t maximum = 0, donor_weight = 0;
  GetTaskMaximumPriorityAndWeight(LibraryInitialTask, &maximum, &donor_weight);
  if (e == Success) e = SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, maximum, 1);
  if (e == Success)
    e = SetTaskInheritedWords(task, uint32_t(object->Placed.TextOffset),
                              uint32_t(object->Placed.DataOffset), 0);
  if (e == Success) e = SetTaskExitReturnAddress(&task);
  if (e == Success) e = RunTask(task);
  if (e != Success) {
    event->Status = int32_t(e);
    return false;
  }
  LinkLoadedImage(record);
  event->Loaded = record;
  return true;
}

// ---- unloads ------------------------------------------------------------------------------

LoadedImage* FindImageByName(const char* base) {
  for (LoadedImage* i = LoadedImages; i; i = i->Next)
    if (strcmp(i->Name(), base) == 0) return i;
  return nullptr;
}

LoadedImage* FindImageByTask(Object task, uint32_t* space) {
  for (LoadedImage* i = LoadedImages; i; i = i->Next) {
    if (i->Relocatable) {
      if (i->Relocatable->Task && CompareObjects(OwnAddressSpace(), i->Relocatable->Task, task) ==
                                      Success) {
        *space = 0;
        return i;
      }
      continue;
    }
    BootTable t = i->Table();
    TableView v;
    if (ViewTable(t, &v) != Success) continue;
    for (uint32_t k = 0; k < v.NumTasks; k++) {
      Object candidate = Get(v.Task(k), kTaskObject);
      if (candidate && CompareObjects(OwnAddressSpace(), candidate, task) == Success) {
        *space = Get(v.Task(k), kTaskSpace);
        return i;
      }
    }
  }
  return nullptr;
}

LoadedImage* FindImageByAddressSpace(Object space, uint32_t* number, bool* mismatch) {
  uint32_t id = 0;
  if (GetAddressSpaceUniqueId(space, &id) != Success) return nullptr;
  for (LoadedImage* i = LoadedImages; i; i = i->Next) {
    if (i->Relocatable) continue;
    BootTable t = i->Table();
    TableView v;
    if (ViewTable(t, &v) != Success) continue;
    for (uint32_t n = 1; n < v.NumSpaces; n++) {
      SpaceView s;
      if (ViewSpace(t, v, n, &s) != Success || !s.SpaceObject()) continue;
      uint32_t other = 0;
      if (GetAddressSpaceUniqueId(s.SpaceObject(), &other) != Success || other != id) continue;
      *number = n;
      *mismatch = CompareObjects(OwnAddressSpace(), s.SpaceObject(), space) != Success;
      return i;
    }
  }
  return nullptr;
}

void UnloadByObject(LoaderEvent* event) {
  LoadedImage* image = nullptr;
  uint32_t number = 0;
  bool mismatch = false;
  if (event->Code & kLoaderUnloadTask) {
    image = FindImageByTask(event->UnloadObject, &number);
  } else {
    image = FindImageByAddressSpace(event->UnloadObject, &number, &mismatch);
    if (image && mismatch) {
      // Another object of the same unique id: nothing of the image is touched.
      LoaderPrint("Unload Mismatch");
      image = nullptr;
    }
  }
  CloseObject(event->UnloadObject);
  event->UnloadObject = 0;
  if (!image) {
    event->Status = Failure;
    LoaderPrint("Unload failed.\n");
    return;
  }
  if (image->Relocatable) {
    RemoveLoadedImage(image);
    LoaderPrint("Unload succeeded.\n");
    return;
  }
  BootTable t = image->Table();
  Error e = UnloadAddressSpace(t, number);
  if (e != Success) event->Status = int32_t(e);
  if (!AllAddressSpacesGone(t)) {
    event->PartialUnload = true;
    return;
  }
  TableView v;
  if (ViewTable(t, &v) == Success && v.NumSpaces != 2) UnloadImage(t);
  RemoveLoadedImage(image);
  LoaderPrint(event->Status ? "Unload failed.\n" : "Unload succeeded.\n");
}

void UnloadByName(LoaderEvent* event, const char* base) {
  LoadedImage* image = FindImageByName(base);
  if (!image) {
    event->Status = ArgumentError;
    LoaderPrint("Unload failed.\n");
    return;
  }
  if (!image->Relocatable) {
    Error e = UnloadImage(image->Table());
    if (e != Success) event->Status = int32_t(e);
  }
  RemoveLoadedImage(image);
  LoaderPrint(event->Status ? "Unload failed.\n" : "Unload succeeded.\n");
}

void Load(LoaderEvent* event, const char* name, const char* base) {
  if (!(event->Code & kLoaderKeepSameName)) {
    if (LoadedImage* old = FindImageByName(base)) {
      if (!old->Relocatable) {
        Error e = UnloadImage(old->Table());
        if (e != Success) {
          event->Status = int32_t(e);
          return;
        }
      }
      RemoveLoadedImage(old);
    }
  }
  auto* record = static_cast<LoadedImage*>(calloc(1, sizeof(LoadedImage)));
  if (!record) {
    event->Status = MemoryPoolExhausted;
    return;
  }
  event->Made = record;
  ParsedImage parsed{};
  const bool fetched = FetchImage(event, name, &parsed);
  if (fetched && LoaderFetchedHook) LoaderFetchedHook(name);
  if (!fetched) {
    LoaderPrint("Download failed.\n");
    event->Status = Failure;
  } else if (parsed.Sections.HasBootTable) {
    LoadApplicationImage(event, record, base, &parsed);
  } else if (!parsed.Sections.HasRelocations) {
    LoaderPrint("LoadError: No .boottable section found. Did you download a Program instead of "
                "the parent VANTORIUS Application image?\n");
    event->Status = Failure;
  } else {
    LoadRelocatable(event, record, base, name, parsed);
  }
  if (event->Loaded != record) {
    // Nothing half-made stays: the record and whatever it holds go.
    RemoveLoadedImage(record);
  }
  event->Made = nullptr;
}

// A pending patch: read into the loader page (through host I/O unless a transfer put it
// there), applied to the image the last download left in the region.  Answers true when the
// event goes on as a load of the new image from memory; false when it ended (a failed read, or
// the fresh download of the whole image that a failed patch starts).
bool ApplyPendingPatch(LoaderEvent* event, const char* name) {
  const uint32_t length = PatchLength;
  ImageAddress = LoaderPageFirst;
  auto* page = reinterpret_cast<uint8_t*>(uintptr_t(LoaderPageFirst));
  // The patch lies in the loader's one page: a longer one is not read (it would run over the
  // page), as if its read had failed.
  const bool fits = LoaderPage && length <= LoaderPageLast - LoaderPageFirst + 1;
  if (!fits || (!ImagePresent &&
                DownloadFile(LoaderPatchName, false, nullptr, page, length) != length)) {
    PatchLength = 0;
    LoaderPrint("Host I/O patch download failed.\n");
    event->Status = Failure;
    return false;
  }
  uint32_t failed = ApplyPatch(reinterpret_cast<uint8_t*>(uintptr_t(DownloadRegionStart)),
                               DownloadRegionEnd - DownloadRegionStart, page, length,
                               DiscardDebugMessage);
  PatchLength = 0;
  if (!failed) {
    ImagePresent = 1;
    ImageAddress = DownloadRegionStart;
    return true;
  }
  DiscardDebugMessage("Patch failed.\n");
  LoaderBusy = 0;
  char image_name[kLoaderNameSize];
  strncpy(image_name, name, sizeof image_name - 1);
  image_name[sizeof image_name - 1] = 0;
  if (RequestDebugHostLoad(image_name) != 0) {
    event->Status = Failure;
    return false;
  }
  event->Restarted = true;
  return false;
}

}  // namespace

void ProcessLoaderEvent(LoaderEvent* event, const char* name) {
  if (!PageSize) {
    uint32_t shift = 14;
    if (LoaderPage && GetMemoryRegionPageShift(LoaderPage, &shift) != Success) shift = 14;
    PageShift = shift;
    PageSize = 1u << shift;
  }
  if (PatchLength && (event->Code & kLoaderLoad) && !ApplyPendingPatch(event, name)) return;
  const bool load = (event->Code & kLoaderLoad) != 0;
  LoaderPrint(load ? "Download File: %s\n" : "Unload File: %s\n", uint32_t(uintptr_t(name)));
  const char* base = BaseName(name);
  if (!load && event->UnloadObject) {
    UnloadByObject(event);
  } else if (!load) {
    UnloadByName(event, base);
  } else {
    Load(event, name, base);
  }
  // A failure reports the errno its failing step left, when there is one.
  if (event->Status == Failure && GetErrno() > 0) event->Status = -GetErrno();
}

// The result list's AddressSpaces: the first task of each (in the table's order, KernelSpace's
// skipped) and the base name of its executable.  Calls each(task record, base name).
template <typename Each>
void ForEachStartedSpace(const BootTable& t, const TableView& v, Each each) {
  uint32_t previous = ~0u;
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    uint32_t space = Get(v.Task(k), kTaskSpace);
    if (space == 0 || space == previous) continue;
    previous = space;
    const char* exec = String(t, Get(v.Task(k), kTaskExecutableName));
    if (!exec) exec = String(t, Get(v.Task(k), kTaskName));
    each(v.Task(k), BaseName(exec ? exec : ""));
  }
}

MessageBuffer* BuildLoadResultList(const LoadedImage* image) {
  if (!image || image->Relocatable) return nullptr;
  BootTable t = image->Table();
  TableView v;
  if (ViewTable(t, &v) != Success) return nullptr;
  uint32_t pairs = 0, text = 0;
  ForEachStartedSpace(t, v, [&](uint8_t*, const char* base) {
    pairs++;
    text += uint32_t(strlen(base)) + 1;
  });
  if (!pairs) return nullptr;
  auto* list = static_cast<MessageBuffer*>(malloc(pairs * 2 * sizeof(MessageBuffer) + text));
  if (!list) return nullptr;
  char* names = reinterpret_cast<char*>(list + pairs * 2);
  uint32_t n = 0;
  ForEachStartedSpace(t, v, [&](uint8_t* task, const char* base) {
    uint32_t length = uint32_t(strlen(base)) + 1;
    memcpy(names, base, length);
    list[n++] = {kBufferData, uint32_t(uintptr_t(names)), length, 0};
    list[n++] = {kBufferObjectByHandle, Get(task, kTaskObject), 0, 0};
    names += length;
  });
  list[n - 1].Flags |= kBufferLast;
  return list;
}

void FreeLoadResultList(MessageBuffer* list) { free(list); }

uint32_t LoadRelocatableObject(const uint8_t* image, uint32_t length, uint32_t* entry,
                               int32_t offsets[2], uint8_t* blocks[2], uint32_t* own_library) {
  RelocatedObject placed;
  if (!Relocate(image, length, &placed)) return 1;
  *entry = placed.Entry;
  offsets[0] = placed.TextOffset;
  offsets[1] = placed.DataOffset;
  blocks[0] = static_cast<uint8_t*>(placed.TextAllocation);
  blocks[1] = static_cast<uint8_t*>(placed.DataAllocation);
  *own_library = placed.HasOwnStdLibrary;
  return 0;
}
