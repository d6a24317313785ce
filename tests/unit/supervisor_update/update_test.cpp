// The firmware update over a host directory: the texts and counts of each file, the package
// CRC, the hardware check's table, and the compare switch.
#include "probe/supervisor/firmware_update.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "probe/lib/pb_crc32.h"
#include "tests/unit/supervisor_modules/test_tree.h"
#include "tests/unit/supervisor_update/host_update_port.h"

namespace {

// Packs firmware packages in memory, feeds them to the updater over an image directory, and checks
// the result word, the output text and, for refused updates, the file left behind. The packing
// helpers nest: chunks carry big-endian lengths, and package() joins them into one container with
// a checksum beside the settings and beside each file's data. The fixture's run() then makes the
// update calls in a fixed order: start, run, read the output, take the result, finish. The serial
// number, board types and compare switch reach the updater through the shared host_update::probe.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The size field holds the unpadded length, and an odd payload gets one zero byte after it, so
// with four-letter ids the next chunk starts at an even offset. For "NAME" and "c.app" the size
// says 5, while 4 + 4 + 5 + 1 = 14 bytes come out.
std::string chunk(const std::string& id, const std::string& data) {
  std::string out = id + be32(uint32_t(data.size())) + data;
  if (data.size() % 2) out += '\0';
  return out;
}
uint32_t crc(const std::string& data) {
  return pb_crc32(PB_CRC32_START, data.data(), int32_t(data.size()));
}
std::string package(const std::string& ini,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  // The form type "PPKG" is part of the body, so the FORM size counts it. The CRC covers the
  // settings text alone, without its id, size or padding.
  std::string body = "PPKG" + chunk("SINI", ini) + chunk("CRC ", be32(crc(ini)));
  // The outer PFIL size includes the inner headers and padding. For "c.app" holding "new" that is
  // 14 for NAME, 12 for DATA and 12 for CRC, so 38.
  for (const auto& [name, data] : files)
    body += chunk("PFIL", chunk("NAME", name) + chunk("DATA", data) + chunk("CRC ", be32(crc(data))));
  // The body is four bytes plus padded chunks, so its length is even and needs no padding of its
  // own.
  return "FORM" + be32(uint32_t(body.size())) + body;
}

// Serves both as the installed system.ini and as the start of the packages' settings. Tests append
// sections to it, so it has to end in a newline.
constexpr char kIni[] = "[Config]\ncore=c.app\n[c.app]\ntype=app\nname=c\nfunction=Core\n";

class Update : public ImageTree {
 protected:
  void SetUp() override {
    ImageTree::SetUp();
    host_update::reset(root_);
    put("system.ini", kIni);
  }
  // Runs one update of the package; its result word, and the output text.
  std::pair<int32_t, std::string> run(const std::string& bytes, uint32_t expected) {
    // This function owns the stream and frees it only after update_finish(), the last call of the
    // update.
    mem_stream* stream = mem_stream_create(bytes.data(), int32_t(bytes.size()));
    EXPECT_NE(update_start(stream, expected), nullptr);
    EXPECT_TRUE(update_installing());
    update_run();
    EXPECT_FALSE(update_installing());
    std::string text;
    // A read that returns 1 or less ends the loop. Pieces are appended as C strings, so each must
    // end in a NUL within the 512 bytes.
    char out[512];
    while (update_read_output(out, sizeof out) > 1) text += out;
    int32_t result = update_result();
    update_finish();
    mem_stream_free(stream);
    return {result, text};
  }
  // Passes the package's true CRC; the two-argument form lets a test pass a wrong one.
  std::pair<int32_t, std::string> run(const std::string& bytes) { return run(bytes, crc(bytes)); }
};

TEST_F(Update, EachFileReportsWhatItsInstallDid) {
  std::string shared(8192, 'x');
  // Old and new c.app agree in their first 8192 bytes and differ in the last 100, which gives
  // "compared 8192, wrote 100".
  put("c.app", shared + std::string(100, 'A'));
  // The old file is longer than its replacement and differs from the first byte, so it is expected
  // to be extracted with no compare count.
  put("long.bin", std::string(5000, 'L'));
  put("same.bin", "same");
  std::string ini = std::string(kIni) + "[long.bin]\ntype=bin\n[same.bin]\ntype=bin\n"
                                        "[new.bin]\ntype=bin\n";
  auto [result, text] = run(package(ini, {{"c.app", shared + std::string(100, 'B')},
                                          {"long.bin", "short"},
                                          {"same.bin", "same"},
                                          {"new.bin", "fresh"}}));
  EXPECT_EQ(result, 0) << text;
  EXPECT_NE(text.find("File c.app updated (compared 8192, wrote 100).\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("File long.bin extracted (wrote 5).\n"), std::string::npos) << text;
  EXPECT_NE(text.find("File same.bin verified (compared 4).\n"), std::string::npos) << text;
  EXPECT_NE(text.find("File new.bin extracted (wrote 5).\n"), std::string::npos) << text;
  // The same package again, over what the first run left: every file should now match, so no line
  // may report a write.
  auto [again, text2] = run(package(ini, {{"c.app", shared + std::string(100, 'B')},
                                          {"long.bin", "short"},
                                          {"same.bin", "same"},
                                          {"new.bin", "fresh"}}));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(text2.find("extracted"), std::string::npos) << text2;
  EXPECT_EQ(text2.find("updated"), std::string::npos) << text2;
}

TEST_F(Update, ABadPackageCrcGivesOnlyItsText) {
  put("c.app", "old");
  std::string bytes = package(kIni, {{"c.app", "new"}});
  // Flipping the lowest bit makes the expected CRC differ from the real one, whatever the package
  // holds.
  auto [result, text] = run(bytes, crc(bytes) ^ 1);
  EXPECT_EQ(result, 27);
  char expected[96];
  // The computed CRC comes first and the expected one second. The whole output is compared, so a
  // line about any file would fail the test.
  snprintf(expected, sizeof expected, "CRC Mismatch; %08x != %08x\nFinished updating firmware.\n",
           crc(bytes), crc(bytes) ^ 1);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(host_update::probe.semaphores_released, 1);
}

TEST_F(Update, WithoutCompareEveryFileIsWrittenAnew) {
  // Installed and packaged contents are equal, which with compare on would read "verified", as for
  // same.bin above.
  put("c.app", "same");
  host_update::probe.compare = false;
  auto [result, text] = run(package(kIni, {{"c.app", "same"}}));
  EXPECT_EQ(result, 0);
  EXPECT_NE(text.find("File c.app extracted (wrote 4).\n"), std::string::npos) << text;
}

TEST_F(Update, TheHardwareCheck) {
  constexpr char kFlash[] = "This probe requires a newer firmware. (Flash Update)\n";
  constexpr char kHardware[] = "This firmware does not support the current hardware.\n";
  // The serial rows probe both sides of the refused ranges: 14999 passes and 15000 is refused,
  // 24999 is refused and 25000 passes, while 15300 and 15400 pass in between. The rows with serial
  // 5376 pass the flash rule, so they vary only the FPGA type, the pod and the flags.
  struct row {
    int serial;
    // Placed as it stands under [FirmwareFlags], so a non-empty text brings its own newline.
    const char* flags;
    const char* board;  // null: the board names no FPGA type
    const char* pod;    // "" for none
    bool check;
    const char* refusal;  // null: the update passes
  } rows[] = {
      {15200, "", "K7LM", "", true, kFlash},
      {15200, "FlashUnlockFix=1\n", "K7LM", "", true, nullptr},
      {15400, "", "K7LM", "", true, nullptr},
      {14999, "", "K7LM", "", true, nullptr},
      {15000, "", "K7LM", "", true, kFlash},
      {15300, "", "K7LM", "", true, nullptr},
      {15500, "", "K7LM", "", true, kFlash},
      {24999, "", "K7LM", "", true, kFlash},
      {25000, "", "K7LM", "", true, nullptr},
      {25200, "", "K7LM", "", true, kFlash},
      {5376, "", "K7QTW", "", true, kHardware},
      {5376, "fpga_support=K7QTW K7LM\n", "K7QTW", "", true, nullptr},
      {5376, "fpga_support=K7XX\n", "K7LM", "", true, kHardware},
      {5376, "fpga_support=K7XX\n", "K7LM", "", false, nullptr},
      {5376, "", nullptr, "", true, kHardware},
      {5376, "", "K7LM", "P1", true, kHardware},
      {5376, "pod_support=K7LM/P2\n", "K7LM", "P1", true, kHardware},
      {5376, "pod_support=K7LM/P2 K7LM/P1\n", "K7LM", "P1", true, nullptr},
      {5376, "shell_image=1\n", "K7LM", "P1", true, nullptr},
  };
  for (const row& r : rows) {
    // Each row runs the set-up and tear-down itself, so that it starts from the installed kIni and
    // from reset probe settings.
    SetUp();
    host_update::probe.serial = r.serial;
    host_update::probe.has_board_fpga = r.board != nullptr;
    // The null case is carried by has_board_fpga, and the name is then left empty.
    host_update::probe.board_fpga = r.board ? r.board : "";
    host_update::probe.pod_fpga = r.pod;
    host_update::probe.check_hardware = r.check;
    put("c.app", "old");
    std::string ini = std::string(kIni) + "[FirmwareFlags]\n" + r.flags;
    auto [result, text] = run(package(ini, {{"c.app", "new"}}));
    std::string what = std::to_string(r.serial) + " " + r.flags + (r.board ? r.board : "-") +
                       "/" + r.pod;
    if (r.refusal) {
      EXPECT_EQ(result, 1) << what;
      EXPECT_NE(text.find(r.refusal), std::string::npos) << what << text;
      // A refusal has to come before c.app is touched, so the old contents must still be there.
      std::ifstream f(root_ + "c.app");
      std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(kept, "old") << what;
    } else {
      EXPECT_EQ(result, 0) << what << text;
    }
    TearDown();
  }
}

}  // namespace
