#!/usr/bin/env python3
"""A boot table with a second TCP/IP server: the firmware's own table
(image/boottable/boottable.desc) with one AddressSpace more, "ip4server2", laid out as the
first server's space (so the same program runs in both), its KernelSpace segments past the
table's last ones and its task started after every other.  The image's range grows over the
new segments."""
import re
import sys


def main(source, output):
    text = open(source).read()
    m = re.search(r"^image start (0x[0-9A-Fa-f]+) size (0x[0-9A-Fa-f]+)$", text, re.M)
    start, size = int(m.group(1), 16), int(m.group(2), 16)
    at = start + size
    # The first server's KernelSpace segments, in their order: pages, then text, data, stack
    # and heap, each again for the second server.
    ks_end = text.index("\nobject 1-50 reserved\n")
    first = re.findall(r"^segment name ip4server_(\w+) (flags \w+ )?address 0x[0-9A-Fa-f]+ "
                       r"length (0x[0-9A-Fa-f]+)$", text[:ks_end], re.M)
    if [label for label, _, _ in first] != ["pages", "text", "data", "stack", "heap"]:
        sys.exit("second_table: the first server's segments are not the ones expected")
    lines = []
    for label, flags, length in first:
        at = (at + 0xFFFF) & ~0xFFFF
        lines.append(f"segment name ip4server2_{label} {flags}address {at:#010x} length {length}")
        at += int(length, 16)
    text = text.replace(m.group(0), f"image start {start:#010x} size {at - start:#010x}")
    text = text[:ks_end] + "\n" + "\n".join(lines) + text[ks_end:]
    ks_end = text.index("\nobject 1-50 reserved\n")
    pages = len(re.findall(r"^segment ", text[:ks_end], re.M)) - len(first)
    # The first server's space, renamed; its own objects refer to its own segments and task.
    block = re.search(r"^space ip4server .*?(?=^\S*$|^space |^task )", text, re.M | re.S).group(0)
    tasks = re.findall(r"^task ", text, re.M)
    space = block.replace("space ip4server ", "space ip4server2 ", 1)
    space = space.replace("program ip4server", "program ip4server2")
    space = re.sub(r"phys ip4server_", "phys ip4server2_", space)
    space = re.sub(r"region ip4server ", "region ip4server2 ", space)
    space = re.sub(r"^object 2 region KernelSpace \d+$", f"object 2 region KernelSpace {pages}",
                   space, flags=re.M)
    space = re.sub(r"^object 4 task \d+$", f"object 4 task {len(tasks)}", space, flags=re.M)
    first_task = text.index("\ntask space ")
    text = text[:first_task] + "\n\n" + space.rstrip() + "\n" + text[first_task:]
    task = re.search(r"^task space ip4server .*$", text, re.M).group(0)
    task = task.replace("task space ip4server ", "task space ip4server2 ")
    task = task.replace('"/sys/ip4server.elf"', '"/sys/ip4server2.elf"')
    task = task.replace('"ip4server_module.Initial"', '"ip4server2_module.Initial"')
    text = text.rstrip("\n") + "\n" + task + "\n"
    open(output, "w").write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
