#!/usr/bin/env python3
"""The hand-over image's boot table: the firmware's own (image/boottable/boottable.desc) with
the health server's space waiting for an explicit start (its tasks are started by a kernel
task once the child's descriptor record is registered)."""
import re
import sys


def main(source, output):
    text = open(source).read()
    changed, n = re.subn(r"^(space health_server flags virtual)( )", r"\1+nostart\2", text, flags=re.M)
    if n != 1:
        sys.exit("hand_over_table: the health server's space is not the one expected")
    open(output, "w").write(changed)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
