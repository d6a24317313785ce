"""The FPGA loader against the board's FPGA model: the scenario image (fpga_load.cpp) loads
bitstreams from the host-file directory made here on the commands this script sends over the
frame channel, and the model's status (bits clocked in, their SHA-256, DIN changes, the GPIO
writes, the registers) is read through the control socket after each.

Every wait is for a state (a frame, a reply); the test's ctest time-out is the only clock."""
import gzip
import hashlib
import os
import random
import sys

from steered_board import SteeredBoard


def main():
    run = SteeredBoard(__doc__)
    files = os.path.join(run.args.work, "files", "f", "fpga")
    os.makedirs(files)
    # More than one 256 KB buffer of the reader, ending inside the second.
    big = random.Random(107).randbytes(300001)
    fixtures = {"big.bin": big, "big.bin.gz": gzip.compress(big), "ramp.bin": b"\x00\xff"}
    for name, data in fixtures.items():
        with open(os.path.join(files, name), "wb") as f:
            f.write(data)
    run.extra_options = ["--host-files", os.path.join(run.args.work, "files")]
    check, command = run.check, run.command

    def load(mode, name):
        reply = command("load %d //f/fpga/%s" % (mode, name))
        fields = dict(item.split("=", 1) for item in reply.split(" ", 2))
        return int(fields["code"]), int(fields["us"]), fields["text"]

    def fpga():
        return run.status("fpga", "gpio")

    def steps(run):
        board = run.board
        # A bitstream and its gzip form: every bit, in order, and not one CCLK more.
        for name in ("big.bin", "big.bin.gz"):
            board.ask("fpga.done_bits=%d" % (len(big) * 8))
            code, _, text = load(0, name)
            s = fpga()
            check(code == 0, "%s loads (%s)" % (name, text))
            check(s["fpga.bits"] == str(len(big) * 8) and s["fpga.bits_after_done"] == "0",
                  "%s: %s bits, %s after DONE" % (name, s["fpga.bits"], s["fpga.bits_after_done"]))
            check(s["fpga.sha256"] == hashlib.sha256(big).hexdigest() and s["fpga.done"] == "1",
                  "%s: the FPGA took the file's bytes" % name)

        # 0x00 then 0xFF: DIN changes once; the output register is written for the four lines
        # of the set-up, DIN twice (its first bit, then the change) and CCLK twice a bit.
        board.ask("fpga.done_bits=16")
        before = fpga()
        code, _, _ = load(0, "ramp.bin")
        s = fpga()
        check(code == 0 and s["fpga.din_changes"] == "1" and s["fpga.bits"] == "16",
              "0x00 then 0xFF: DIN changes %s time(s) in %s bits" % (s["fpga.din_changes"],
                                                                  s["fpga.bits"]))
        writes = int(s["gpio.output_writes"]) - int(before["gpio.output_writes"])
        check(writes == 4 + 2 + 16 * 2, "the output register written %d times" % writes)

        # Another mode: refused, and no GPIO register written.
        before = fpga()
        code, _, _ = load(1, "ramp.bin")
        after = fpga()
        check(code == 14, "mode 1 answers %d" % code)
        check(after == before, "mode 1 leaves the GPIO and the FPGA as they were")

        # INIT or DONE never rising: the load fails after the 10 ms wait, with its text.
        for switch, want in (("fpga.init_us=never", "Timeout waiting for INIT to go high."),
                             ("fpga.done_bits=never", "Timeout waiting for DONE to go high.")):
            board.ask(switch)
            code, us, text = load(0, "ramp.bin")
            check(code == 8 and text == want, "%s: %d [%s]" % (switch, code, text))
            check(us >= 10000 and us < 1000000, "%s: it took %d us of the time base" % (switch, us))
            check(fpga()["fpga.done"] == "0", "%s: the FPGA is left unconfigured" % switch)
            board.ask("fpga.init_us=100")
            board.ask("fpga.done_bits=16")

        code, _, text = load(0, "none.bin")
        check(code == 66 and text == "Failed to open //f/fpga/none.bin: 2",
              "a missing image: %d [%s]" % (code, text))

        # The set-up after a load, by the boot ROM's revision.
        rows = {"k7Q": "3c=0x11", "k7L": "3c=0xd3", "k7.": "3c=0xd3", "k9Z": "3c=0x3d",
                "k7A": "3c=0x3d", "K7Q": "3c=0x3d"}
        for revision, want in rows.items():
            reply = command("setup " + revision)
            check(reply == want + " 41c=0x80000010 494=0x2", "revision %s: %s" % (revision, reply))
        reply = command("otp-setup")
        check(reply == "3c=0x11 41c=0x80000010 494=0x2", "the board's own page (k7Q): " + reply)
        s = fpga()
        check(s["fpga.reg_41c"] == "0x80000010" and s["fpga.reg_494"] == "0x00000002",
              "the FPGA model holds what was written")

        # The reader closes itself at the end of its file; closing it again must not close the
        # file opened since.
        reply = command("close-twice //f/fpga/ramp.bin")
        check(reply == "open=0 read=2 other=2", "a second close is harmless: " + reply)

    return run.run(steps)


if __name__ == "__main__":
    sys.exit(main())
