#!/usr/bin/env python3
"""Reads what the firmware's INI writer wrote with Python's configparser and compares it with
the tree the firmware parsed.

  ini_configparser_check.py --rewrite INI_REWRITE --workdir DIR SEPARATOR FIXTURE

configparser is told the firmware's conventions: '=' splits an attribute line, '#' starts a
comment, no interpolation.  Attribute names compare without case, as the firmware's do (and
configparser lowers them).  Leading and trailing blanks of values are not significant to either
reader.
"""
import argparse
import configparser
import json
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rewrite", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("separator")
    ap.add_argument("fixture")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    stem = os.path.join(args.workdir, os.path.basename(args.fixture))
    written, dumped = stem + ".written", stem + ".json"
    p = subprocess.run([args.rewrite, args.separator, args.fixture, written, dumped],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    if p.returncode != 0:
        print(f"ini_rewrite failed ({p.returncode}): {p.stderr}")
        return 1
    with open(dumped) as f:
        tree = json.load(f)

    parser = configparser.ConfigParser(delimiters=("=",), comment_prefixes=("#",),
                                       inline_comment_prefixes=None, interpolation=None,
                                       strict=True, empty_lines_in_values=True,
                                       default_section="\x00no default section")
    with open(written) as f:
        parser.read_file(f)

    problems = []
    # Sections the writer skips would be missing; the fixtures have none.
    if sorted(parser.sections()) != sorted(tree):
        problems.append(f"sections {sorted(parser.sections())} != {sorted(tree)}")
    for section, attributes in tree.items():
        if not parser.has_section(section):
            continue
        theirs = {k: v.strip() for k, v in parser.items(section)}
        ours = {k.lower(): (v or "").strip() for k, v in attributes.items()}
        if theirs != ours:
            problems.append(f"[{section}]: configparser read {theirs}, the firmware parsed {ours}")
    for line in problems:
        print(line)
    if not tree:
        problems.append("empty tree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
