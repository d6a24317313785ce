#!/usr/bin/env python3
"""Seeds of the board-file fuzzers, made by the tools that write those files.

usage: board_file_seeds.py SEEDS BOOTINFO EEPROM_TOOL DESCRIPTION...

SEEDS/boot_pages: the boot-info block and the OTP page as bootinfo writes them, and a damaged
pair; SEEDS/eeprom_images: the configuration EEPROM after eeprom-tool saved both records (read,
and read then saved), and a blank identity EEPROM; SEEDS/klfs2_mount: the formatted store (no
patches) and one patch; SEEDS/mkimage_description: the descriptions given.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    seeds, bootinfo, eeprom_tool, descriptions = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    shutil.rmtree(seeds, ignore_errors=True)
    dirs = {n: os.path.join(seeds, n) for n in ("boot_pages", "eeprom_images", "klfs2_mount",
                                                "mkimage_description")}
    for d in dirs.values():
        os.makedirs(d)

    def put(kind, name, data):
        with open(os.path.join(dirs[kind], name), "wb") as f:
            f.write(data)

    with tempfile.TemporaryDirectory() as board:
        subprocess.run([bootinfo, "--board-dir", board, "--no-secret"], check=True,
                       stderr=subprocess.DEVNULL)
        pages = [open(os.path.join(board, n), "rb").read() for n in ("boot-info.bin", "otp.bin")]
        put("boot_pages", "provisioned", pages[0] + pages[1])
        subprocess.run([bootinfo, "--board-dir", board, "--no-secret", "--baud", "-1",
                        "--ram-mb", "0", "--serial", "-5", "--otp-truncate", "20"], check=True,
                       stderr=subprocess.DEVNULL)
        pages = [open(os.path.join(board, n), "rb").read() for n in ("boot-info.bin", "otp.bin")]
        put("boot_pages", "odd", pages[0] + pages[1][:20])
        for cmd in (["boot", "--baud", "115200", "--fan-mode", "3"],
                    ["net", "--dhcp", "off", "--address", "10.0.0.7", "--hostname", "seed"]):
            subprocess.run([eeprom_tool, "--board-dir", board] + cmd, check=True,
                           stdout=subprocess.DEVNULL)
        config = open(os.path.join(board, "eeprom0.bin"), "rb").read()[:8192]
        put("eeprom_images", "records", b"\x00" + config)
        put("eeprom_images", "records_saved", b"\x02" + config)
        put("eeprom_images", "identity_blank", b"\x01" + b"\xff" * 256)
    put("klfs2_mount", "formatted", b"")
    put("klfs2_mount", "one_patch", b"\x00\x02\x00\x04\x00\x00\x00\x00")
    for d in descriptions:
        shutil.copyfile(d, os.path.join(dirs["mkimage_description"], os.path.basename(d)))
    open(os.path.join(seeds, "made"), "w").close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
