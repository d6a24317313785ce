#!/usr/bin/env python3
"""The bridge image's boot table: the firmware's own (image/boottable/boottable.desc) with one
AddressSpace more, "bridge", whose object 10 is the frame channel and object 11 a link to the
health server's listener (the bridge is outside the health server's access rows: it reaches the
server without its name).  Its KernelSpace segments
follow the table's last ones, and the image's range grows over them."""
import re
import sys

BRIDGE_BASE = 0x03B10000  # the first address past the firmware table's image range
SEGMENTS = [("pages", 0x40000, ""), ("text", 0x40000, ""), ("data", 0x20000, ""),
            ("stack", 0x20000, "flags paged "), ("heap", 0x40000, "")]


def main(source, output):
    text = open(source).read()
    m = re.search(r"^image start (0x[0-9A-Fa-f]+) size (0x[0-9A-Fa-f]+)$", text, re.M)
    start, size = int(m.group(1), 16), int(m.group(2), 16)
    if start + size != BRIDGE_BASE:
        sys.exit("bridge_table: the firmware's image range moved; place the bridge past it")
    at = BRIDGE_BASE
    kernel_lines = []
    for label, length, flags in SEGMENTS:
        kernel_lines.append(f"segment name bridge_{label} {flags}address {at:#010x} length {length:#x}")
        at += length
    text = text.replace(m.group(0), f"image start {start:#010x} size {at - start:#010x}")
    # KernelSpace's segments end where its objects begin.
    first_object = text.index("\nobject 1-50 reserved\n")
    text = text[:first_object] + "\n" + "\n".join(kernel_lines) + text[first_object:]
    # The bridge's pages are the first of its KernelSpace segments.
    kernel_segments = re.findall(r"^segment ", text[:text.index("\nobject 1-50 reserved\n")], re.M)
    pages = len(kernel_segments) - len(SEGMENTS)
    first_task = text.index("\ntask space ")
    space = f"""
space bridge flags virtual table 160 program bridge
segment address 0x4000 length 0xC000
segment name text attr 5 address 0x10000 length 0x40000 phys bridge_text
segment name data attr 7 address 0x400000 length 0x20000 phys bridge_data
segment name stack flags paged attr 3 address 0x800000 length 0x20000 phys bridge_stack
segment name heap attr 3 address 0x900000 length 0x40000 phys bridge_heap
segment address 0x1000000 length 0x40000
segment address 0x1040000 length 0xFEFC0000
object 1 reserved
object 2 region KernelSpace {pages}
object 3 clock "StandardTick" 5
object 4 task 6
object 5 reserved
object 6 clock "HighResTimer" 5
object 7-9 reserved
object 10 device "FrameChannel"
object 11 link health_server 11
object 12-15 reserved
object 16 region bridge 5
object 17 region bridge 0
object 18 region bridge 6
"""
    text = text[:first_task] + "\n" + space + text[first_task:]
    text += ('task space bridge exec "/sys/bridge.elf" name "bridge.Initial" entry 0x10000 '
             'stack 3 priority 200 weight 255 slice 0,1 start 1 secondary 0x100F4\n')
    open(output, "w").write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
