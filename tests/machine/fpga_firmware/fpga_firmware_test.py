"""The firmware's kernel service loads the FPGA image for the supervisor (fpga_requests.cpp):
the board's image, gzip compressed in the test-file directory made here, reaches the FPGA
model bit for bit; an image that does not exist fails with the kernel's line.

Every wait is for a state (a console line); the test's ctest time-out is the only clock."""
import argparse
import gzip
import hashlib
import os
import random
import shutil
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for option in ("--sim", "--bootinfo", "--image", "--work", "--driver-dir"):
        ap.add_argument(option, required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.driver_dir)
    import ethtest as et

    shutil.rmtree(args.work, ignore_errors=True)
    files = os.path.join(args.work, "files")
    os.makedirs(os.path.join(files, "f", "sys", "fpga", "main"))
    image = random.Random(4101).randbytes(100003)
    with open(os.path.join(files, "f", "sys", "fpga", "main", "K7LM.bin"), "wb") as f:
        f.write(gzip.compress(image))
    c = et.Checks()
    boards = []

    def body():
        board = et.Board(et.Tools(args.sim, args.bootinfo), args.work, "board", None, args.image,
                         clock="virtual", extra=["--test-files", files])
        boards.append(board)
        board.wait_console(r"^fpga requests done")
        text = board.console_text()
        c.check("fpga load //f/sys/fpga/main/K7LM.bin: 0\n" in text, "the board's image loads")
        s = board.status("fpga")
        c.check(s["fpga.bits"] == str(len(image) * 8) and
                s["fpga.sha256"] == hashlib.sha256(image).hexdigest() and s["fpga.done"] == "1",
                "the FPGA took the image's bytes", "%s bits" % s["fpga.bits"])
        # The set-up after the load, on a "k7Q" board: only the two bits.
        c.check((s["fpga.reg_03c"], s["fpga.reg_41c"], s["fpga.reg_494"]) ==
                ("0x00000000", "0x80000010", "0x00000002"), "the set-up after the load",
                str(s))
        c.check("Failed to load FPGA image //f/sys/fpga/main/absent.bin: " in text and
                "fpga load //f/sys/fpga/main/absent.bin: 1\n" in text,
                "a missing image fails with the kernel's line")

    status = et.run_checked(c, "fpga_firmware", boards, body)
    if boards:
        print(boards[0].console_text()[-3000:])
    print("FAILED" if status else "PASS")
    return status


if __name__ == "__main__":
    sys.exit(main())
