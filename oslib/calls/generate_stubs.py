#!/usr/bin/env python3
"""Writes the AddressSpace library's kernel call stubs from the kernel's call table.

The table's rows (number, class, name, CallBlock layout, flags) are the one description of every
kernel call; each stub is generated from its row, so a stub's block can never differ from what
the kernel's dispatcher reads.  Usage: generate_stubs.py CALL_TABLE OUT_HEADER OUT_SOURCE
"""
import re
import sys

# The calls that the images of this system make from an AddressSpace.
MEMBERS = ([0x00, 0x02] + list(range(0x05, 0x0a)) + [0x0d, 0x0e] + list(range(0x12, 0x17)) +
           [0x18, 0x19] + list(range(0x1d, 0x26)) + [0x28, 0x2a, 0x2d, 0x2e, 0x30, 0x33, 0x34] +
           list(range(0x36, 0x3e)) + [0x3f, 0x40] + list(range(0x42, 0x47)) +
           list(range(0x48, 0x4b)) + list(range(0x4c, 0x52)) + [0x54, 0x55, 0x57, 0x58] +
           list(range(0x5b, 0x63)) + [0x64] + list(range(0x68, 0x6b)) +
           list(range(0x6f, 0x76)) + [0x78, 0x82, 0x83, 0x8c, 0x8e, 0x8f, 0x95, 0x96, 0x97])

# Calls on the caller's own AddressSpace: no AddressSpace argument, Object 1.
OWN_SPACE = {"CreateBinarySemaphore", "CreateCountingSemaphore", "CreateConnection",
             "CompareObjects"}
# Calls on the calling task's own Task object.
OWN_TASK = {"CheckForActivity", "WaitForActivity"}
# Inputs the stub fixes instead of taking them: (name, input position) -> the two value words.
# WaitForActivity's non-zero second entry selects the blocking form of 0x38, and its next two
# carry the addresses of its own result words, where the kernel delivers when the wait ends.
FIXED_INPUTS = {
    ("CreateConnection", 0): ("0u", "0u"),
    ("CheckForActivity", 1): ("0u", "0u"),
    ("WaitForActivity", 1): ("1u", "0u"),
    ("WaitForActivity", 2): ("uint32_t(uintptr_t(&b[5].Address))", "0u"),
    ("WaitForActivity", 3): ("uint32_t(uintptr_t(&b[6].Address))", "0u"),
}

# Calls whose buffer entry comes back with the whole text's length in its Transferred word: the
# stub hands it out through one more pointer, as the kernel-space form does.
LENGTH_OUT = {"GetTaskExecutableFile"}

ROW = re.compile(r'\{(0x[0-9a-fA-F]+),\s*\w+,\s*"(\w+)",\s*"([^"]*)",\s*([\w| ]+),')


def rows(table_text):
    found = {}
    for m in ROW.finditer(table_text):
        number, name, layout, flags = int(m.group(1), 16), m.group(2), m.group(3), m.group(4)
        found.setdefault(name, (number, name, layout.split(), flags))
    return found


def stub(number, name, tokens, flags):
    """C++ declaration and definition of one stub."""
    always = "Always" in flags
    trap_result = "TrapResult" in flags
    times_in_wanted = "Times" in flags
    own_space = name in OWN_SPACE
    own_task = name in OWN_TASK
    params = []          # (type, name)
    body = []
    entries = len(tokens) + 2
    # The kernel reads and writes a whole CallBlock (ten entries) wherever the call's own
    # entries end, so the block on the stub's frame always has all ten.
    body.append("  MessageBuffer b[kCallBlockEntries];")
    body.append(f"  StubEntry(&b[0], 0, {number:#04x}u);")
    wanted_entries = [i + 1 for i, t in enumerate(tokens) if t == "W"]
    inputs = [i + 1 for i, t in enumerate(tokens) if t != "W" and not t.startswith(">")]
    last_input = inputs[-1] if inputs else None
    outputs = []         # (entry, kind, pointer name)
    time_inputs = []     # pointer names of Time inputs, in order
    object_expr = "kOwnAddressSpace" if own_space else None
    length_entry = None
    if own_task:
        object_expr = "CurrentTask()"
    input_pos = 0
    for i, tok in enumerate(tokens):
        e = i + 1
        last = " | kBufferLastInput" if e == last_input else ""
        if tok == "W":
            continue
        if tok.startswith(">"):
            kind = tok[1]
            p = f"out{len(outputs) + 1}"
            if kind == "v":
                params.append(("uint32_t*", p))
                body.append(f"  StubEntry(&b[{e}], kBufferValue, 0);")
            elif kind == "t":
                params.append(("Time*", p))
                body.append(f"  StubEntry(&b[{e}], kBufferValue, 0);")
            elif kind == "o":
                params.append(("Object*", p))
                body.append(f"  StubEntry(&b[{e}], kBufferObjectMoved, 0);")
            elif kind == "d":
                params.append(("uint32_t", p + "_address"))
                params.append(("uint32_t", p + "_length"))
                body.append(f"  StubEntry(&b[{e}], kBufferData, {p}_address, {p}_length);")
                p = None
            outputs.append((e, kind, p))
            continue
        if tok == "O":
            if object_expr is None:
                params.append(("Object", "object"))
                object_expr = "object"
            body.append(f"  StubEntry(&b[{e}], kBufferObjectByHandle{last}, {object_expr});")
            continue
        fixed = FIXED_INPUTS.get((name, input_pos))
        a = f"in{input_pos + 1}"
        input_pos += 1
        if fixed:
            body.append(f"  StubEntry(&b[{e}], kBufferValue{last}, {fixed[0]}, {fixed[1]});")
        elif tok == "v":
            params.append(("uint32_t", a))
            body.append(f"  StubEntry(&b[{e}], kBufferValue{last}, {a});")
        elif tok == "t":
            params.append(("const Time*", a))
            time_inputs.append(a)
            body.append(f"  StubEntry(&b[{e}], kBufferValue{last}, {a} ? uint32_t({a}->Seconds) : 0u,"
                        f" {a} ? {a}->Fraction : 0u);")
        elif tok == "d":
            params.append(("uint32_t", a + "_address"))
            params.append(("uint32_t", a + "_length"))
            body.append(f"  StubEntry(&b[{e}], kBufferData{last}, {a}_address, {a}_length);")
            if name in LENGTH_OUT:
                params.append(("uint32_t*", "whole_length"))
                length_entry = e
        elif tok.startswith("o"):
            params.append(("Object", a))
            body.append(f"  StubEntry(&b[{e}], kBufferObjectByHandle{last}, {a});")
        elif tok == "x":
            body.append(f"  StubEntry(&b[{e}], kBufferValue{last}, 0);")
        else:
            raise SystemExit(f"{name}: unknown layout token {tok}")
    # The wanted-output words: the caller's output pointers (or, for calls that take optional
    # Times, the Time pointers), two to an entry.
    if times_in_wanted:
        wanted_words = [f"uint32_t(uintptr_t({a}))" for a in time_inputs]
    else:
        wanted_words = [f"uint32_t(uintptr_t({p}))" if p else f"out{k + 1}_address"
                        for k, (_, _, p) in enumerate(outputs)]
    for k, e in enumerate(wanted_entries):
        w1 = wanted_words[2 * k] if 2 * k < len(wanted_words) else "0u"
        w2 = wanted_words[2 * k + 1] if 2 * k + 1 < len(wanted_words) else "0u"
        body.append(f"  StubEntry(&b[{e}], kBufferValue, {w1}, {w2});")
    error_entry = entries - 1
    body.append(f"  StubEntry(&b[{error_entry}], kBufferLast, 0);")
    if object_expr is None:
        raise SystemExit(f"{name}: no object")
    body.append(f"  int32_t trap = StubTrap({object_expr}, b);")
    if trap_result:
        body.append("  return Error(trap);")
    else:
        body.append("  if (trap != 0) return Error(trap);")
        body.append(f"  Error error = Error(b[{error_entry}].Address);")
        copies = []
        for (e, kind, p) in outputs:
            if p is None:
                continue
            if kind == "t":
                copies.append(f"    if ({p}) {{ {p}->Seconds = int32_t(b[{e}].Address); "
                              f"{p}->Fraction = b[{e}].Length; }}")
            elif kind == "o":
                copies.append(f"    if ({p}) *{p} = Object(b[{e}].Address);")
            else:
                copies.append(f"    if ({p}) *{p} = b[{e}].Address;")
        if length_entry is not None:
            copies.append(f"    if (whole_length) *whole_length = b[{length_entry}].Transferred;")
        if copies:
            body.append("  if (error == Success) {")
            body.extend(copies)
            body.append("  }")
        body.append("  return error;")
    sig = ", ".join(f"{t} {n}" for t, n in params)
    decl = f"Error {name}({sig});"
    definition = f"Error {name}({sig}) {{\n" + "\n".join(body) + "\n}\n"
    return decl, definition


def main():
    table, out_h, out_cpp = sys.argv[1:4]
    with open(table) as f:
        found = rows(f.read())
    by_number = {}
    for number, name, tokens, flags in found.values():
        by_number.setdefault(number, []).append((number, name, tokens, flags))
    decls, defs = [], []
    for number in MEMBERS:
        for row in by_number.get(number, []):
            d, s = stub(*row)
            decls.append(d)
            defs.append(s)
    header = ("// Generated by oslib/calls/generate_stubs.py from the kernel's call table.\n"
              "#pragma once\n\n#include <stdint.h>\n\n#include \"kernel/objects/types.h\"\n\n" +
              "\n".join(decls) + "\n")
    source = ("// Generated by oslib/calls/generate_stubs.py from the kernel's call table.\n"
              "// The kernel's own image calls its kernel-space forms under the same names.\n"
              "#if !FIRMWARE_KERNEL\n#include \"oslib/calls/stub_support.h\"\n\n" + "\n".join(defs) +
              "#endif\n")
    for path, text in ((out_h, header), (out_cpp, source)):
        try:
            with open(path) as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
