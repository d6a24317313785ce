#!/usr/bin/env python3
"""Boots an image on a fresh board and reads its console until a line says start-up is over.

The board runs until the console shows a line matching each --until (or the board stops by
itself); the transcript up to that line is then checked: against a golden file (with
--golden), for lines that must appear (--expect, regular expressions) and for texts that must
not (--forbid).  Waiting is bounded by the board's own progress; --limit is only the board's
last-resort host time limit, for a board that hangs.
"""
import argparse
import os
import re
import selectors
import subprocess
import sys
import tempfile


def by_writer(text, writers):
    """The lines of text, whole (CR kept), by the first writer whose pattern matches at the
    line's start; -1 holds the lines of none of them."""
    lines = {}
    for line in text.split(b"\n"):
        key = next((i for i, w in enumerate(writers) if w.match(line)), -1)
        lines.setdefault(key, []).append(line)
    return lines


def text_end(text, out):
    """Where text ends in the console stream out, found in order however other writers' output
    cut it (a task's long write reaches the console in pieces, and another task's text may fall
    between them), or None.  Each piece is the longest run of what is left that the stream
    holds from where the last one ended; more than one cut per 32 characters is no match."""
    at, rest, pieces = 0, text, 0
    while rest:
        low, high = 0, len(rest)  # a prefix found stays found when cut shorter
        while low < high:
            mid = (low + high + 1) // 2
            if out.find(rest[:mid], at) >= 0:
                low = mid
            else:
                high = mid - 1
        if low == 0:
            return None
        at = out.find(rest[:low], at) + low
        rest = rest[low:]
        pieces += 1
    return at if pieces <= 1 + len(text) // 32 else None


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True, help="the bootinfo tool, to provision the board")
    p.add_argument("--image", required=True)
    p.add_argument("--until", required=True, action="append",
                   help="regex of a line that ends the run; given more than once, the run ends "
                        "once every one has matched")
    p.add_argument("--once", action="append", default=[],
                   help="regex of a text that must appear exactly once, written by a task that "
                        "runs beside the boot: it is taken out (with its line end) before the "
                        "golden comparison, wherever it fell")
    p.add_argument("--golden", help="file the transcript must equal (CR LF kept)")
    p.add_argument("--writer", action="append", default=[],
                   help="regex that the lines of one task running beside the boot start "
                        "with: the golden then holds the whole console, and the lines of each "
                        "such task, as those of the kernel (every other line), must be the "
                        "golden's in the golden's order; how the tasks' lines fall between one "
                        "another is the scheduler's")
    p.add_argument("--expect", action="append", default=[], help="regex that must match")
    p.add_argument("--text", action="append", default=[],
                   help="text that must reach the console, whole though other output may cut "
                        "it (see text_end); the run also lasts until it has")
    p.add_argument("--forbid", action="append", default=[],
                   help="text that must appear in neither the transcript nor the image")
    p.add_argument("--absent", action="append", default=[],
                   help="text that must not appear in the transcript")
    p.add_argument("--forbid-file", action="append", default=[],
                   help="a file whose content must appear in neither the transcript nor the image")
    p.add_argument("--remove-secret", action="store_true",
                   help="boot a board whose directory holds no system secret")
    p.add_argument("--secret-bytes", metavar="HEX",
                   help="boot a board whose system secret holds these bytes (in hex) instead")
    p.add_argument("--flash-disk", metavar="MKFLASHDISK",
                   help="give the board's flash a formatted flash disk with this tool first")
    p.add_argument("--flash-file", action="append", default=[], metavar="SOURCE:PATH",
                   help="with --flash-disk, put the host file SOURCE at PATH of the disk")
    p.add_argument("--keep", help="write the transcript here as well")
    p.add_argument("--limit", type=int, default=600)
    p.add_argument("board_args", nargs="*")
    a = p.parse_args()

    untils = [re.compile(u.encode()) for u in a.until]
    texts = [t.encode() for t in a.text]
    with tempfile.TemporaryDirectory(prefix="kstart-") as board:
        provision = [a.bootinfo, "--board-dir", board]
        # The boot-info block tells the board support the RAM size the board has.
        if "--ram-mb" in a.board_args:
            provision += ["--ram-mb", a.board_args[a.board_args.index("--ram-mb") + 1]]
        subprocess.run(provision, check=True, stdout=subprocess.DEVNULL)
        if a.flash_disk:
            subprocess.run([a.flash_disk, "format", "--flash", os.path.join(board, "flash.bin"),
                            "--otp", os.path.join(board, "otp.bin")], check=True,
                           stdout=subprocess.DEVNULL)
            for item in a.flash_file:
                source, path = item.rsplit(":", 1)
                subprocess.run([a.flash_disk, "put", os.path.join(board, "flash.bin"), source,
                                path, "--otp", os.path.join(board, "otp.bin")], check=True,
                               stdout=subprocess.DEVNULL)
        if a.remove_secret:
            os.remove(os.path.join(board, "system-secret.bin"))
        if a.secret_bytes:
            with open(os.path.join(board, "system-secret.bin"), "wb") as f:
                f.write(bytes.fromhex(a.secret_bytes))
        secrets = [open(f, "rb").read().strip() for f in a.forbid_file]
        secrets += [open(os.path.join(board, f), "rb").read().strip()
                    for f in os.listdir(board) if f == "system-secret.bin"]
        cmd = [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
               "--test-log", os.devnull, "--board-dir", board, "--timeout", str(a.limit)]
        cmd += a.board_args
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = b""
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        ended = False
        while not ended:
            sel.select()
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            whole = out.split(b"\n")[:-1]  # whole lines only
            ended = (all(any(u.search(line) for line in whole) for u in untils)
                     and all(text_end(t, out) is not None for t in texts))
        if ended:
            # Keep the transcript up to the end of the line where the last of them matched, or
            # of the line where the last text ended.
            lines = out.split(b"\n")
            last = max(min(i for i, line in enumerate(lines[:-1]) if u.search(line))
                       for u in untils)
            kept = len(b"\n".join(lines[: last + 1])) + 1
            for t in texts:
                end = out.find(b"\n", text_end(t, out))
                kept = max(kept, len(out) if end < 0 else end + 1)
            out = out[:kept]
        proc.kill()
        _, err = proc.communicate()
        image = open(a.image, "rb").read()

    if a.keep:
        open(a.keep, "wb").write(out)
    sys.stdout.write(out.decode(errors="replace"))
    failures = []
    if not ended:
        unmatched = [u.pattern.decode() for u in untils
                     if not any(u.search(line) for line in out.split(b"\n"))]
        failures.append("the board ended before %s (stderr: %s)"
                        % ("lines matched %r" % unmatched if unmatched else "every text had come",
                           err.decode(errors="replace")[-500:]))
    compared = out
    for o in a.once:
        found = re.findall(o.encode(), out)
        if len(found) != 1:
            failures.append("%r appears %d times, not once" % (o, len(found)))
        compared = re.sub(o.encode() + b"\r?\n", b"", compared)
    if a.golden:
        golden = open(a.golden, "rb").read()
        writers = [re.compile(w.encode()) for w in a.writer]
        differs = (by_writer(compared, writers) != by_writer(golden, writers) if writers
                   else compared != golden)
        if differs:
            failures.append("the transcript differs from %s" % a.golden)
            import difflib
            for d in difflib.unified_diff(golden.decode().splitlines(),
                                          compared.decode(errors="replace").splitlines(),
                                          "golden", "transcript", lineterm=""):
                print(d)
    for e in a.expect:
        if not re.search(e.encode(), out, re.M):
            failures.append("no match for %r" % e)
    for t in texts:
        if text_end(t, out) is None:
            failures.append("the text %r never reached the console whole" % t)
    for f in a.forbid:
        if f.encode() in out:
            failures.append("forbidden text %r in the transcript" % f)
        if f.encode() in image:
            failures.append("forbidden text %r in the image" % f)
    for f in a.absent:
        if f.encode() in out:
            failures.append("text %r in the transcript" % f)
    for s in secrets:
        if s and (s in out or s in image):
            failures.append("the board's secret appears in the transcript or the image")
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
