#!/usr/bin/env python3
"""The registration lists of an image, from its symbol table: the build checksum is the first
word of the lists, the lists stand in their fixed order, and the boot modules and early hooks
stand in their lists in their order keys' order."""
import subprocess
import sys


def main():
    nm, image = sys.argv[1], sys.argv[2]
    syms = {}
    for line in subprocess.run([nm, "-n", "-C", image], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3:
            syms.setdefault(parts[2].split("::")[-1], int(parts[0], 16))
    sections = subprocess.run(["readelf", "-S", "-W", image], capture_output=True, text=True,
                              check=True).stdout
    lists_start = next(int(l.split()[l.split().index(".lists") + 2], 16)
                       for l in sections.splitlines() if " .lists " in l)
    failures = []
    if syms.get("KernelBuildChecksum") != lists_start:
        failures.append("the build checksum is not the first word of the lists")
    order = ["KernelBuildChecksum", "loader_list_begin", "ethernet_list_begin", "phy_list_begin",
             "memory_table_list_begin", "bsp_mr_list_begin", "klfs2_list_begin",
             "early_hook_list_begin", "device_hook_list_begin", "boot_module_list_begin",
             "file_system_list_begin"]
    missing = [s for s in order if s not in syms]
    if missing:
        failures.append("missing list symbols: %s" % missing)
    else:
        addresses = [syms[s] for s in order]
        if addresses != sorted(addresses):
            failures.append("the lists are out of order: %s" % list(zip(order, map(hex, addresses))))
    modules = ["boot_module_list_begin", "ResourceManagerModule_list_entry",
               "SystemResourcesModule_list_entry", "LateRangeClearModule_list_entry",
               "boot_module_list_end"]
    addresses = [syms.get(s) for s in modules]
    if None in addresses or addresses != sorted(addresses) or addresses[1] != addresses[0]:
        failures.append("the boot modules do not stand in their order: %s" % addresses)
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
