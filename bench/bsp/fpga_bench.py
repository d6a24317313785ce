"""The FPGA load figure: a 1 MB bitstream, gzip compressed, loaded by the firmware's loader (the
fpga_load scenario image, on the real clock) over the FPGA model's slave-serial port, in bits
per second of the time base; beside it zlib inflating the same file on the host, in bits of
output per second, measured in the same run.

usage: fpga_bench.py PROBE_SIM BOOTINFO IMAGE DRIVER_DIR"""
import gzip
import os
import random
import shutil
import sys
import tempfile
import time
import zlib


def main():
    probe_sim, bootinfo, image, driver_dir = sys.argv[1:5]
    sys.path.insert(0, driver_dir)
    import ethtest as et

    bitstream = random.Random(1).randbytes(1 << 20)
    packed = gzip.compress(bitstream)
    work = tempfile.mkdtemp()
    board = None
    try:
        files = os.path.join(work, "files", "f", "fpga")
        os.makedirs(files)
        with open(os.path.join(files, "bench.bin.gz"), "wb") as f:
            f.write(packed)
        board = et.Board(et.Tools(probe_sim, bootinfo), work, "board", None, image, clock="real",
                         extra=["--host-files", os.path.join(work, "files")])
        board.ask("recv")  # the program's "ready"
        board.ask("fpga.done_bits=%d" % (len(bitstream) * 8))
        board.ask("frame " + b"load 0 //f/fpga/bench.bin.gz".hex())
        reply = bytes.fromhex(board.ask("recv").split()[1]).decode()
        fields = dict(item.split("=", 1) for item in reply.split(" ", 2))
        if fields["code"] != "0":
            print("fpga_load_1mb: the load failed: %s" % reply)
            return 1
        load_bits_per_s = len(bitstream) * 8 / (int(fields["us"]) / 1e6)
    finally:
        if board:
            board.stop()
        shutil.rmtree(work, ignore_errors=True)
    best = None
    for _ in range(5):
        start = time.perf_counter()
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        out = d.decompress(packed)
        spent = time.perf_counter() - start
        assert out == bitstream
        best = spent if best is None else min(best, spent)
    inflate_bits_per_s = len(bitstream) * 8 / best
    print("fpga_load_1mb_gzip %.0f bits/s" % load_bits_per_s)
    print("host_zlib_inflate_1mb %.0f bits/s" % inflate_bits_per_s)
    print("fpga load / host inflate: %.3g" % (load_bits_per_s / inflate_bits_per_s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
