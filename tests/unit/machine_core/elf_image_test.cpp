/*
 * Checks how an ELF executable is accepted, refused and laid out in guest memory. A small valid
 * image is built in memory, and each refusal case spoils one aspect of it, so the error text can
 * be matched to that change. Bytes reach the parser either directly or through a file loaded
 * beforehand, and placing the segments comes after a successful parse. The file cases build their
 * own temporary directory and remove its contents at the end.
 */
#include "machine/bootrom/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace machine {
namespace {

// A minimal i386 executable with one text segment at 0x100000 and a bss tail.
std::vector<uint8_t> sample(std::function<void(Elf32_Ehdr&, Elf32_Phdr&)> edit = nullptr) {
  // Exactly two headers and 16 bytes of contents, 52 + 32 + 16 = 100 bytes with no slack, so a
  // table or segment that claims more runs past the end.
  std::vector<uint8_t> b(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) + 16);
  Elf32_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_386;
  eh.e_version = EV_CURRENT;
  eh.e_entry = 0x100000;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = 1;
  Elf32_Phdr ph = {};
  ph.p_type = PT_LOAD;
  ph.p_offset = sizeof eh + sizeof ph;
  ph.p_vaddr = ph.p_paddr = 0x100000;
  ph.p_filesz = 16;
  // The 48 bytes beyond p_filesz have no contents in the file and must come out as zeroes.
  ph.p_memsz = 64;
  ph.p_flags = PF_R | PF_X;
  // The edit has to run before the headers are copied into the buffer, or it would change only the
  // locals. The contents are written at their usual offset whatever the edit did.
  if (edit) edit(eh, ph);
  memcpy(b.data(), &eh, sizeof eh);
  memcpy(b.data() + sizeof eh, &ph, sizeof ph);
  for (int i = 0; i < 16; i++) b[sizeof eh + sizeof ph + i] = uint8_t(0xA0 + i);
  return b;
}

TEST(ElfImage, PlacesSegmentsAndZeroesTheRest) {
  ElfImage img;
  std::string error;
  ASSERT_TRUE(img.parse(sample(), 0x10000, 0x1000000, &error)) << error;
  EXPECT_EQ(img.entry(), 0x100000u);
  static uint8_t memory[64];
  // A nonzero fill makes the zero checks meaningful: bytes 16 to 63 read 0 only if place wrote
  // them.
  memset(memory, 0x55, sizeof memory);
  // Maps a guest address to the host array by taking off the segment's base. The array is exactly
  // p_memsz long, so it covers this one segment and nothing more.
  img.place([](uint32_t a) { return memory + (a - 0x100000); });
  EXPECT_EQ(memory[0], 0xA0);
  // Offsets 15 and 16 are the two sides of the border between file contents and zeroed tail, and
  // 63 is the segment's last byte.
  EXPECT_EQ(memory[15], 0xAF);
  EXPECT_EQ(memory[16], 0);
  EXPECT_EQ(memory[63], 0);
}

TEST(ElfImage, RefusesMalformedImagesWithAReason) {
  // Paddr 0x8000 lies below the lower bound 0x10000 passed to parse, while 0xFFFFFFF0 plus 64
  // bytes wraps to 0x30 in 32 bits, so a wrapped end must not pass as a low address. Forty program
  // headers need 1280 bytes in a 100-byte image.
  struct Case {
    const char* reason;
    std::function<void(Elf32_Ehdr&, Elf32_Phdr&)> edit;
  } cases[] = {
      {"not an ELF file", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_ident[0] = 0; }},
      {"not a 32-bit little-endian i386 image", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_machine = EM_X86_64; }},
      {"not a 32-bit little-endian i386 image", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_ident[EI_CLASS] = ELFCLASS64; }},
      {"not an executable image", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_type = ET_DYN; }},
      {"unknown ELF version", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_version = 0; }},
      {"unknown ELF version", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_ident[EI_VERSION] = 0; }},
      {"bad ELF header size", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_ehsize = 0; }},
      {"linked at 0x00200000 but loaded at 0x00100000",
       [](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_vaddr = 0x200000; }},
      {"bad program header table", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_phnum = 40; }},
      {"truncated", [](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_filesz = 4096; p.p_memsz = 4096; }},
      {"truncated", [](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_filesz = 65; }},
      {"lies outside RAM", [](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_paddr = 0x8000; }},
      {"lies outside RAM", [](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_paddr = 0xFFFFFFF0; }},
      {"no loadable segment", [](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_type = PT_NOTE; }},
      {"is not in an executable segment", [](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_entry = 0x200000; }},
      {"is not in an executable segment", [](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_flags = PF_R; }},
  };
  for (const Case& c : cases) {
    ElfImage img;
    std::string error;
    EXPECT_FALSE(img.parse(sample(c.edit), 0x10000, 0x1000000, &error)) << c.reason;
    // Only a part of the message is matched, so it may carry further details around the reason.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  ElfImage img;
  std::string error;
  // Ten bytes cannot hold the 52-byte ELF header; only the refusal is checked here, not its
  // wording.
  EXPECT_FALSE(img.parse(std::vector<uint8_t>(10, 0x7f), 0x10000, 0x1000000, &error));
}

// Only a regular file that RAM can hold is read; anything else is refused from its fstat alone,
// so a FIFO with no writer, an endless device or a huge file neither hangs nor exhausts memory.
TEST(ElfImage, ReadsOnlyRegularFilesThatFitInRam) {
  // A writable array, because mkdtemp replaces the X's in place; the paths below must be built
  // after that call.
  char dir[] = "/tmp/elf_image_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string good = base + "/good.elf", empty = base + "/empty.elf",
                    fifo = base + "/fifo", big = base + "/big.elf";
  std::vector<uint8_t> bytes = sample();
  FILE* f = fopen(good.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  fclose(fopen(empty.c_str(), "wb"));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 3 << 20 is 3145728 bytes, above the limit of 2 << 20 = 2097152 given to load_file, and both
  // numbers appear in the expected message.
  ASSERT_EQ(ftruncate(fd, 3 << 20), 0);  // sparse: costs no disk
  close(fd);

  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {base, "is a directory"},
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {empty, "has size 0"},
      {big, "is too large (3145728 bytes; the RAM holds 2097152)"},
      {base + "/missing.elf", "No such file or directory"},
  };
  for (const Case& c : cases) {
    ElfImage img;
    std::string error;
    EXPECT_FALSE(img.load_file(c.path, 2 << 20, &error)) << c.path;
    // Searching backwards from position 0 can match only at the start, so this requires the
    // message to begin with the path.
    EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }

  ElfImage img;
  std::string error;
  ASSERT_TRUE(img.load_file(good, 2 << 20, &error)) << error;
  // The empty vector makes parse work on the bytes load_file has just read; the entry point
  // checked next can only have come from the file.
  EXPECT_TRUE(img.parse({}, 0x10000, 0x1000000, &error)) << error;
  EXPECT_EQ(img.entry(), 0x100000u);

  // rmdir removes only an empty directory, so every file created above has to be unlinked first.
  for (const std::string& p : {good, empty, fifo, big}) unlink(p.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace machine
