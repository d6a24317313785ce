#!/usr/bin/env python3
"""The command service image's boot table: the firmware's own (image/boottable/boottable.desc)
with the frame channel as object 26 of the supervisor's space, where the command service runs
(command_service.cpp reads its command lines from it)."""
import re
import sys


def main(source, output):
    text = open(source).read()
    changed, n = re.subn(r"^(object 25 region supervisor 7)$", r'\1\nobject 26 device "FrameChannel"',
                         text, flags=re.M)
    if n != 1:
        sys.exit("command_table: the supervisor's space does not end as expected")
    open(output, "w").write(changed)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
