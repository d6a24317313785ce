"""What the Python tools share for their inputs and their output.

read_regular reads a regular file of bounded size in pieces, opened without blocking, so that a
FIFO, a directory or /dev/zero named as an image is one clear refusal instead of a hang, a
traceback or all of memory.  finish_output flushes standard output and reports a failed write
(/dev/full) instead of exiting 0 with the output lost.
"""
import argparse
import os
import stat
import sys


class InputError(Exception):
    pass


def read_regular(path, limit, offset=0):
    """The bytes of the regular file at path from offset on; at most limit bytes in the file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        raise InputError(e.strerror)
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise InputError("a directory, not an image file")
        if not stat.S_ISREG(st.st_mode):
            raise InputError("not a regular file")
        if st.st_size > limit:
            raise InputError("%d bytes, more than the %d an image may have" % (st.st_size, limit))
        if offset < 0 or offset > st.st_size:
            raise InputError("the offset %d lies outside the file's %d bytes" % (offset, st.st_size))
        os.lseek(fd, offset, os.SEEK_SET)
        pieces, total = [], 0
        while True:
            piece = os.read(fd, 1 << 20)
            if not piece:
                break
            total += len(piece)
            if total > limit:  # the file grew while it was read
                raise InputError("more than the %d bytes an image may have" % limit)
            pieces.append(piece)
        return b"".join(pieces)
    except OSError as e:
        raise InputError(e.strerror)
    finally:
        os.close(fd)


def same_file(a, b):
    """Whether the paths name one file (by device and inode, so links count)."""
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def output_failed(tool, error):
    """Reports a write to standard output that failed; 1."""
    # Nothing more may reach the failed stream, not even at the interpreter's exit.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    print("%s: standard output: %s" % (tool, error.strerror or error), file=sys.stderr)
    return 1


def finish_output(tool):
    """Flushes standard output; 0, or 1 with one line when the output could not be written."""
    try:
        sys.stdout.flush()
        return 0
    except OSError as e:
        return output_failed(tool, e)


class Parser(argparse.ArgumentParser):
    """An argument parser whose refusal is one line."""

    def error(self, message):
        print("%s: %s (see --help)" % (self.prog, message), file=sys.stderr)
        sys.exit(2)
