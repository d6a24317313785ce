// mkimage: makes the system image the board's boot ROM loads (the kernel with its boot table
// filled in and every AddressSpace program placed at its physical memory), and decodes one.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "kernel_services/boot_table/boot_table_format.h"
#include "probe/lib/pb_byteorder.h"
#include "tools/mkimage/description.h"
#include "tools/mkimage/elf_file.h"
#include "tools/mkimage/table.h"
#include "tools/common/output_file.h"

namespace mkimage {
namespace bt = boot_table;
namespace {

const char kUsage[] =
    "usage: mkimage --kernel KERNEL.elf --description FILE [--program NAME=PROGRAM.elf ...]\n"
    "               --output IMAGE.elf [--gzip] [--unchecked]\n"
    "       mkimage --download --description FILE [--program NAME=PROGRAM.elf ...]\n"
    "               --output APP.elf [--execname TEXT] [--gzip] [--unchecked]\n"
    "       mkimage --verify IMAGE.elf [--description FILE]\n"
    "\n"
    "Makes one i386 ELF system image: the kernel, its \".boottable\" section filled from the\n"
    "description (AddressSpaces, segments, objects, tasks; format in tools/mkimage/README.md),\n"
    "and each program's loadable contents at the physical address of the KernelSpace segment\n"
    "that backs the program's segment.\n"
    "\n"
    "  --kernel FILE        the kernel image; it reserves the \".boottable\" section\n"
    "  --download           an application image for the Dynamic Loader instead: no kernel;\n"
    "                       the table in its own \".boottable\" section, each KernelSpace\n"
    "                       segment that holds program contents a section at the segment's\n"
    "                       address, the segment named \"argsection\" the \".argsection\"\n"
    "  --execname TEXT      the \".execname\" text of a download (default: the output's name)\n"
    "  --description FILE   the boot table's description\n"
    "  --program NAME=FILE  the program a space line names with 'program NAME'\n"
    "  --output FILE        the system image, absent or a regular file that is none of the\n"
    "                       inputs; it is replaced only once the whole image is written,\n"
    "                       so on any error the file there is left as it was\n"
    "  --gzip               also write FILE.gz, the image in gzip form\n"
    "  --unchecked          lay out records whose references do not hold (for test fixtures\n"
    "                       of damaged tables); the syntax is still checked\n"
    "  --verify FILE        decode the image's boot table and loadable segments and list them;\n"
    "                       with --description, also check the table against it\n"
    "  --help               this text\n"
    "\n"
    "Every input is a regular file of at most 256 MB (268435456 bytes, the board's default\n"
    "RAM); a larger one, a FIFO, a device or a directory is refused in one line.\n";

int Error(const std::string& what) {
  fprintf(stderr, "mkimage: %s\n", what.c_str());
  return 1;
}

std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

bool ReadDescription(const std::string& path, bool checked, Description* d, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes, error)) return false;
  return ParseDescription(std::string(bytes.begin(), bytes.end()), path, checked, d, error);
}

// The kernel's reserved table section, which must be loaded from the file so that filling it in
// the file fills it in RAM.
bool TableSection(const ElfFile& elf, const std::string& who, ElfSection* out,
                  std::string* error) {
  const ElfSection* s = elf.Section(bt::kSectionName);
  if (!s) {
    *error = who + ": no \".boottable\" section (the kernel must reserve one)";
    return false;
  }
  if (s->type != SHT_PROGBITS || !(s->flags & SHF_ALLOC)) {
    *error = who + ": \".boottable\" is not an allocated section with contents";
    return false;
  }
  for (const Elf32_Phdr& p : elf.segments())
    if (p.p_type == PT_LOAD && s->offset >= p.p_offset &&
        uint64_t(s->offset) + s->size <= uint64_t(p.p_offset) + p.p_filesz &&
        s->address - p.p_vaddr == s->offset - p.p_offset) {
      *out = *s;
      return true;
    }
  *error = who + ": \".boottable\" is not loaded from the file";
  return false;
}

// The write bit of a segment's access attributes.
constexpr uint32_t kWriteAttribute = 2;

struct Placement {
  uint32_t address, memory_size;
  const uint8_t* data;
  uint32_t file_size, flags;
  std::string what;
};

bool PlacePrograms(const Description& d, const std::map<std::string, ElfFile>& programs,
                   const ElfFile* kernel, std::vector<Placement>* out, std::string* error) {
  for (const auto& [name, elf] : programs) {
    (void)elf;
    bool used = false;
    for (const Space& s : d.spaces) used = used || s.program == name;
    if (!used) {
      *error = "program " + name + " is given but no space names it";
      return false;
    }
  }
  const Space& kernel_space = d.spaces[0];
  for (size_t n = 0; n < d.spaces.size(); n++) {
    const Space& s = d.spaces[n];
    if (s.program.empty()) continue;
    auto p = programs.find(s.program);
    if (p == programs.end()) {
      *error = "space " + s.name + " names program " + s.program + ", which is not given";
      return false;
    }
    if (s.flags & bt::kSpaceRelocatable) {
      // A relocatable module goes whole, its file as the loader relocates it, into the
      // KernelSpace segment behind the space's first backed segment.
      const Segment* home = nullptr;
      for (const Segment& g : s.segments)
        if (!home && g.physical != bt::kNoSegment) home = &g;
      const std::string what = "program " + s.program + " of relocatable space " + s.name;
      if (!home || home->physical >= kernel_space.segments.size()) {
        *error = what + " has no segment backed by physical memory";
        return false;
      }
      const Segment& g = kernel_space.segments[home->physical];
      const std::vector<uint8_t>& file = p->second.bytes();
      if (file.size() > g.length) {
        *error = what + " (" + std::to_string(file.size()) + " bytes) does not fit its segment of " +
                 std::to_string(g.length) + " bytes";
        return false;
      }
      out->push_back({g.address, uint32_t(file.size()), file.data(), uint32_t(file.size()), 0, what});
      continue;
    }
    for (const Elf32_Phdr& ph : p->second.segments()) {
      if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
      const std::string what = "program " + s.program + "'s segment at " + Hex(ph.p_vaddr);
      const Segment* home = nullptr;
      for (const Segment& g : s.segments)
        if (ph.p_vaddr >= g.address &&
            uint64_t(ph.p_vaddr) + ph.p_memsz <= uint64_t(g.address) + g.length)
          home = &g;
      if (!home || home->physical == bt::kNoSegment || home->physical >= kernel_space.segments.size()) {
        *error = what + " lies in no segment of space " + s.name + " backed by physical memory";
        return false;
      }
      // Writable contents (data and bss) in a segment mapped without write rights would fault
      // on the program's first store: the program was linked for another layout.
      if ((ph.p_flags & PF_W) && home->attributes && !(home->attributes & kWriteAttribute)) {
        *error = what + " is writable but lies in a segment of space " + s.name +
                 " mapped without write rights (attr " + std::to_string(home->attributes) + ")";
        return false;
      }
      uint32_t at = kernel_space.segments[home->physical].address + (ph.p_vaddr - home->address);
      out->push_back({at, ph.p_memsz, p->second.bytes().data() + ph.p_offset, ph.p_filesz,
                      ph.p_flags, what});
    }
  }
  // Nothing placed may land on the kernel or on another program.
  std::vector<std::pair<uint64_t, std::pair<uint64_t, std::string>>> ranges;
  if (kernel)
    for (const Elf32_Phdr& ph : kernel->segments())
      if (ph.p_type == PT_LOAD && ph.p_memsz)
        ranges.push_back({ph.p_paddr, {uint64_t(ph.p_paddr) + ph.p_memsz, "the kernel"}});
  for (const Placement& p : *out)
    ranges.push_back({p.address, {uint64_t(p.address) + p.memory_size, p.what}});
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); i++)
    if (ranges[i].first < ranges[i - 1].second.first) {
      *error = ranges[i].second.second + " overlaps " + ranges[i - 1].second.second +
               " at physical " + Hex(uint32_t(ranges[i].first));
      return false;
    }
  return true;
}

// The image in gzip form, through a temporary the compressor takes over.
bool WriteGzip(tools::TemporaryOutput* out, const std::vector<uint8_t>& bytes,
               std::string* error) {
  gzFile f = gzdopen(out->fd(), "wb9");
  if (!f) return out->Closed(false, error);
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    unsigned piece = unsigned(std::min<size_t>(bytes.size() - done, 1u << 20));
    ok = gzwrite(f, bytes.data() + done, piece) == int(piece);
    done += piece;
  }
  if (gzclose(f) != Z_OK) ok = false;
  return out->Closed(ok, error);
}

struct BuildOptions {
  std::string kernel, description, output, execname;
  std::string output_target, gzip_target;  // what CheckOutput resolved them to
  std::map<std::string, std::string> programs;
  bool gzip = false, unchecked = false, download = false, has_execname = false;
};

// Writes the image and its gzip form under temporary names and renames them, so that a failed
// write leaves what was there.
bool WriteOutputs(const BuildOptions& o, const std::vector<uint8_t>& out, std::string* error) {
  tools::TemporaryOutput image, compressed;
  if (!image.Create(o.output_target, error) || !image.Write(out.data(), out.size(), error))
    return false;
  if (o.gzip && (!compressed.Create(o.gzip_target, error) || !WriteGzip(&compressed, out, error)))
    return false;
  return image.Commit(error) && (!o.gzip || compressed.Commit(error));
}

bool ApplyPatches(const Description& d, const std::string& file, std::vector<uint8_t>* table,
                  std::string* error) {
  for (const Patch& p : d.patches) {
    if (uint64_t(p.offset) + 4 > table->size()) {
      *error = file + ":" + std::to_string(p.line) + ": patch offset " +
               std::to_string(p.offset) + " is past the table's end";
      return false;
    }
    pb_be32_store(&(*table)[p.offset], p.value);
  }
  return true;
}

// Where a download's own sections are linked: far from any segment a table names.
constexpr uint32_t kDownloadTableAddress = 0x7F000000;
constexpr uint32_t kDownloadExecNameAddress = 0x7F800000;
constexpr char kArgumentSegmentLabel[] = "argsection";

// A download's description: KernelSpace holds only Paged segments at distinct addresses (the
// loader builds them page by page from the sections) and no objects or tasks of its own.
bool CheckDownload(const Description& d, const std::string& file, std::string* error) {
  if (d.spaces.empty()) return true;  // the loader refuses a table without spaces itself
  const Space& kernel = d.spaces[0];
  std::map<uint32_t, int> addresses;
  for (const Segment& g : kernel.segments) {
    if (!(g.flags & bt::kSegmentPaged)) {
      *error = file + ":" + std::to_string(g.line) +
               ": a download's KernelSpace segments are paged";
      return false;
    }
    if (!addresses.emplace(g.address, g.line).second) {
      *error = file + ":" + std::to_string(g.line) + ": a second KernelSpace segment at " +
               Hex(g.address);
      return false;
    }
  }
  if (!kernel.objects.empty()) {
    *error = file + ":" + std::to_string(kernel.line) +
             ": a download's KernelSpace has no object records";
    return false;
  }
  for (const Task& t : d.tasks)
    if (t.space == 0) {
      *error = file + ":" + std::to_string(t.line) + ": a download has no KernelSpace task";
      return false;
    }
  return true;
}

// One section of a download: its name, header words and bytes.
struct OutSection {
  std::string name;
  uint32_t type, flags, address, size;
  std::vector<uint8_t> bytes;
};

bool BuildDownload(const BuildOptions& o, std::string* error) {
  Description d;
  if (!ReadDescription(o.description, !o.unchecked, &d, error)) return false;
  if (!o.unchecked && !CheckDownload(d, o.description, error)) return false;
  std::map<std::string, ElfFile> programs;
  std::vector<uint8_t> bytes;
  for (const auto& [name, path] : o.programs) {
    if (!ReadFile(path, &bytes, error) || !programs[name].Parse(std::move(bytes), path, error))
      return false;
  }
  std::vector<Placement> placed;
  if (!PlacePrograms(d, programs, nullptr, &placed, error)) return false;
  std::vector<uint8_t> table = LayOutTable(d, kDownloadTableAddress, d.image_start, d.image_size);
  if (!ApplyPatches(d, o.description, &table, error)) return false;

  std::vector<OutSection> sections;
  sections.push_back({".boottable", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, kDownloadTableAddress,
                      uint32_t(table.size()), table});
  std::string exec = o.has_execname ? o.execname : o.output.substr(o.output.rfind('/') + 1);
  std::vector<uint8_t> text(exec.begin(), exec.end());
  text.push_back(0);
  sections.push_back({".execname", SHT_PROGBITS, SHF_ALLOC, kDownloadExecNameAddress,
                      uint32_t(text.size()), text});
  if (!d.spaces.empty()) {
    for (size_t k = 0; k < d.spaces[0].segments.size(); k++) {
      const Segment& g = d.spaces[0].segments[k];
      if (g.label == kArgumentSegmentLabel) {
        sections.push_back({".argsection", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, g.address,
                            g.length, {}});
        continue;
      }
      // The placed contents that fall in this segment, laid out from its address.
      OutSection s{g.label.empty() ? ".segment" + std::to_string(k) : "." + g.label,
                   SHT_PROGBITS, SHF_ALLOC, g.address, 0, {}};
      for (const Placement& p : placed) {
        if (p.address < g.address || uint64_t(p.address) + p.memory_size >
                                         uint64_t(g.address) + g.length)
          continue;
        uint32_t from = p.address - g.address;
        if (s.bytes.size() < from + p.file_size) s.bytes.resize(from + p.file_size, 0);
        std::copy(p.data, p.data + p.file_size, s.bytes.begin() + from);
        if (p.flags & PF_W) s.flags |= SHF_WRITE;
        if (p.flags & PF_X) s.flags |= SHF_EXECINSTR;
      }
      if (s.bytes.empty()) continue;
      s.size = uint32_t(s.bytes.size());
      sections.push_back(s);
    }
  }

  // Header, the sections' contents, the name table, the section headers.
  std::vector<uint8_t> out(sizeof(Elf32_Ehdr), 0);
  std::string names(1, '\0');
  std::vector<Elf32_Shdr> headers(1);
  for (const OutSection& s : sections) {
    Elf32_Shdr h{};
    h.sh_name = uint32_t(names.size());
    names += s.name + '\0';
    h.sh_type = s.type;
    h.sh_flags = s.flags;
    h.sh_addr = s.address;
    h.sh_size = s.size;
    h.sh_addralign = 4;
    while (out.size() % 16) out.push_back(0);
    h.sh_offset = uint32_t(out.size());
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    headers.push_back(h);
  }
  Elf32_Shdr names_header{};
  names_header.sh_name = uint32_t(names.size());
  names += std::string(".shstrtab") + '\0';
  names_header.sh_type = SHT_STRTAB;
  names_header.sh_offset = uint32_t(out.size());
  names_header.sh_size = uint32_t(names.size());
  names_header.sh_addralign = 1;
  out.insert(out.end(), names.begin(), names.end());
  headers.push_back(names_header);
  while (out.size() % 4) out.push_back(0);
  Elf32_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_386;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shoff = uint32_t(out.size());
  eh.e_shnum = uint16_t(headers.size());
  eh.e_shstrndx = uint16_t(headers.size() - 1);
  for (const Elf32_Shdr& h : headers) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), b, b + sizeof h);
  }
  memcpy(out.data(), &eh, sizeof eh);
  return WriteOutputs(o, out, error);
}

bool Build(const BuildOptions& o, std::string* error) {
  Description d;
  if (!ReadDescription(o.description, !o.unchecked, &d, error)) return false;
  ElfFile kernel;
  std::vector<uint8_t> bytes;
  if (!ReadFile(o.kernel, &bytes, error) || !kernel.Parse(std::move(bytes), o.kernel, error))
    return false;
  ElfSection section;
  if (!TableSection(kernel, o.kernel, &section, error)) return false;
  std::map<std::string, ElfFile> programs;
  for (const auto& [name, path] : o.programs) {
    if (!ReadFile(path, &bytes, error) || !programs[name].Parse(std::move(bytes), path, error))
      return false;
  }
  std::vector<Placement> placed;
  if (!PlacePrograms(d, programs, &kernel, &placed, error)) return false;

  uint32_t image_start = 0, image_size = 0;
  if (d.has_image) {
    image_start = d.image_start;
    image_size = d.image_size;
  } else if (!placed.empty()) {
    uint64_t first = ~0ull, end = 0;
    for (const Placement& p : placed) {
      first = std::min<uint64_t>(first, p.address);
      end = std::max<uint64_t>(end, uint64_t(p.address) + p.memory_size);
    }
    image_start = uint32_t(first);
    image_size = uint32_t(end - first);
  }
  std::vector<uint8_t> table = LayOutTable(d, section.address, image_start, image_size);
  if (!ApplyPatches(d, o.description, &table, error)) return false;
  if (table.size() > section.size) {
    *error = "the boot table needs " + std::to_string(table.size()) + " bytes; the kernel's "
             "\".boottable\" holds " + std::to_string(section.size);
    return false;
  }

  // The kernel's file as it stands with its table filled, then the programs' contents and a
  // new program header table that adds one loadable segment per placed program segment.  The
  // section headers keep describing the kernel's own sections.
  std::vector<uint8_t> out = kernel.bytes();
  std::fill(out.begin() + section.offset, out.begin() + section.offset + section.size, 0);
  std::copy(table.begin(), table.end(), out.begin() + section.offset);
  std::vector<Elf32_Phdr> headers = kernel.segments();
  for (const Placement& p : placed) {
    while (out.size() % 16) out.push_back(0);
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = uint32_t(out.size());
    ph.p_vaddr = ph.p_paddr = p.address;
    ph.p_filesz = p.file_size;
    ph.p_memsz = p.memory_size;
    ph.p_flags = p.flags;
    ph.p_align = 4;
    out.insert(out.end(), p.data, p.data + p.file_size);
    headers.push_back(ph);
  }
  while (out.size() % 4) out.push_back(0);
  Elf32_Ehdr eh = kernel.header();
  eh.e_phoff = uint32_t(out.size());
  eh.e_phnum = uint16_t(headers.size());
  if (headers.size() > 0xFFFF || out.size() > 0xFFFFFFF0u) {
    *error = "the image is too large";
    return false;
  }
  for (const Elf32_Phdr& ph : headers) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ph);
    out.insert(out.end(), b, b + sizeof ph);
  }
  memcpy(out.data(), &eh, sizeof eh);
  return WriteOutputs(o, out, error);
}

int Verify(const std::string& image, const std::string& description) {
  std::string error;
  std::vector<uint8_t> bytes;
  ElfFile elf;
  if (!ReadFile(image, &bytes, &error) || !elf.Parse(std::move(bytes), image, &error))
    return Error(error);
  ElfSection section;
  if (!TableSection(elf, image, &section, &error)) return Error(error);
  std::vector<uint8_t> table(elf.bytes().begin() + section.offset,
                             elf.bytes().begin() + section.offset + section.size);
  std::string listing;
  if (!DecodeTable(table, section.address, &listing, &error))
    return Error(image + ": boot table: " + error);
  std::vector<const Elf32_Phdr*> loads;
  for (const Elf32_Phdr& ph : elf.segments())
    if (ph.p_type == PT_LOAD && ph.p_memsz) loads.push_back(&ph);
  std::sort(loads.begin(), loads.end(),
            [](const Elf32_Phdr* a, const Elf32_Phdr* b) { return a->p_paddr < b->p_paddr; });
  listing = "section " + Hex(section.address) + " " + Hex(section.size) + "\n" + listing;
  for (const Elf32_Phdr* ph : loads)
    listing += "load " + Hex(ph->p_paddr) + " " + Hex(ph->p_memsz) + " " + Hex(ph->p_filesz) +
               "\n";
  if (!description.empty()) {
    Description d;
    if (!ReadDescription(description, false, &d, &error)) return Error(error);
    std::vector<uint8_t> expect =
        LayOutTable(d, section.address, pb_be32_load(&table[bt::kImageStart]),
                    pb_be32_load(&table[bt::kImageSize]));
    if (expect.size() > table.size() || !std::equal(expect.begin(), expect.end(), table.begin()))
      return Error(image + ": the boot table differs from " + description);
    if (d.has_image && (pb_be32_load(&table[bt::kImageStart]) != d.image_start ||
                        pb_be32_load(&table[bt::kImageSize]) != d.image_size))
      return Error(image + ": the image range differs from " + description);
  }
  fputs(listing.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace mkimage

int main(int argc, char** argv) {
  tools::CheckStandardOutputAtExit("mkimage");
  using namespace mkimage;
  BuildOptions o;
  std::string verify;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--gzip") {
      o.gzip = true;
    } else if (a == "--unchecked") {
      o.unchecked = true;
    } else if (a == "--download") {
      o.download = true;
    } else if (a == "--kernel" || a == "--description" || a == "--output" || a == "--verify" ||
               a == "--program" || a == "--execname") {
      std::string v;
      if (!value(&v)) return Error(a + " needs a value (see --help)");
      if (a == "--kernel") o.kernel = v;
      if (a == "--description") o.description = v;
      if (a == "--output") o.output = v;
      if (a == "--verify") verify = v;
      if (a == "--execname") {
        o.execname = v;
        o.has_execname = true;
      }
      if (a == "--program") {
        size_t eq = v.find('=');
        if (eq == 0 || eq == std::string::npos || eq + 1 == v.size())
          return Error("--program takes NAME=FILE");
        if (!o.programs.emplace(v.substr(0, eq), v.substr(eq + 1)).second)
          return Error("program " + v.substr(0, eq) + " given twice");
      }
    } else {
      return Error("unknown argument '" + a + "' (see --help)");
    }
  }
  if (!verify.empty()) return Verify(verify, o.description);
  if (o.download && !o.kernel.empty())
    return Error("--download makes an image without a kernel: --kernel is not taken");
  if ((!o.download && o.kernel.empty()) || o.description.empty() || o.output.empty())
    return Error(o.download ? "--download needs --description and --output (see --help)"
                            : "--kernel, --description and --output are needed (see --help)");
  // Nothing the run reads may be what it writes; a failed run leaves the outputs as they were.
  tools::OutputInputs inputs;
  inputs.files = {o.description};
  if (!o.download) inputs.files.push_back(o.kernel);
  for (const auto& [name, path] : o.programs) inputs.files.push_back(path);
  std::string error;
  if (!tools::CheckOutput(o.output, inputs, &o.output_target, &error)) return Error(error);
  inputs.files.push_back(o.output_target);
  if (o.gzip && !tools::CheckOutput(o.output + ".gz", inputs, &o.gzip_target, &error))
    return Error(error);
  try {
    if (!(o.download ? BuildDownload(o, &error) : Build(o, &error))) return Error(error);
  } catch (const std::bad_alloc&) {
    // The inputs' limit keeps a build within a few times 256 MB; a host that has less ends
    // the run in one line, with the outputs as they were.
    return Error("out of memory while building the image");
  }
  return 0;
}
