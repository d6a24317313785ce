#!/usr/bin/env python3
"""Boots a scenario image whose firmware resets the chip, and boots it again as scripts/run
does: the first run must end with the board's restart status and line, the second (on the
same board directory, with 128 MB of RAM so that the scenario knows it) must pass.  Both
outputs are printed for ctest's pattern."""
import subprocess
import sys
import tempfile

probe_sim, image = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as board:
    common = [probe_sim, "--image", image, "--clock", "virtual", "--console", "null",
              "--board-dir", board, "--timeout", "60"]
    first = subprocess.run(common, capture_output=True, text=True, timeout=90)
    sys.stdout.write(first.stdout + first.stderr)
    if first.returncode != 4 or "the board ends for a restart" not in first.stderr:
        print(f"FAIL the first start did not end for a restart (status {first.returncode})")
        sys.exit(1)
    second = subprocess.run(common + ["--ram-mb", "128"], capture_output=True, text=True,
                            timeout=90)
    sys.stdout.write(second.stdout + second.stderr)
    sys.exit(second.returncode)
