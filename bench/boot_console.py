"""Boots an image on a fresh board in virtual clock mode and times it to a console line: the
boot benches' one way of starting a board and watching its console (bench/kstart,
bench/supervisor)."""
import os
import re
import selectors
import subprocess
import tempfile
import time


def boot_until(probe_sim, bootinfo, image, pattern, limit=120, prepare=None, prefix="bench-"):
    """Wall seconds from the board's start to the first console text matching pattern (a bytes
    regular expression, multi-line), or None when the board stops first; and the console up to
    there.  prepare(board_dir), when given, provisions the fresh board before it starts."""
    with tempfile.TemporaryDirectory(prefix=prefix) as board:
        subprocess.run([bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        if prepare:
            prepare(board)
        start = time.monotonic()
        proc = subprocess.Popen([probe_sim, "--image", image, "--clock", "virtual", "--console",
                                 "stdio", "--test-log", os.devnull, "--board-dir", board,
                                 "--timeout", str(limit)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen, out = None, b""
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        while seen is None:
            sel.select()
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            if re.search(pattern, out, re.M):
                seen = time.monotonic() - start
        proc.kill()
        proc.wait()
        return seen, out
