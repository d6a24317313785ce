#!/usr/bin/python3
"""Feeds command lines to the board's command service: each line of standard input goes to the
board's control socket as one frame of the frame channel ("frame HEX"), in order, and the
answer is waited for before the next.  A frame the board cannot queue yet (its 32 frames to the
firmware are all waiting) is offered again once the firmware has taken one: the board's status
says how many wait.  Ends at the end of standard input, or when the board goes.

usage: frame_feed.py CONTROL_SOCKET"""
import socket
import sys
import time


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) == 2 else 2)
    control = socket.socket(socket.AF_UNIX)
    control.connect(sys.argv[1])
    answers = control.makefile("r")

    def ask(line):
        control.sendall(line.encode() + b"\n")
        answer = answers.readline()
        if not answer:
            sys.exit("frame_feed: the board closed its control socket")
        return answer.strip()

    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        while True:
            answer = ask("frame " + line.encode().hex())
            if answer == "ok" or ask("status channel.to_firmware") != "ok channel.to_firmware=32":
                break
            # The firmware's queue is full: wait until it has taken a frame.
            while ask("status channel.to_firmware") == "ok channel.to_firmware=32":
                time.sleep(0.02)
        print("fed" if answer == "ok" else "refused (%s)" % answer, line, flush=True)


if __name__ == "__main__":
    main()
