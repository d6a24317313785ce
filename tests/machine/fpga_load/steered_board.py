"""A scenario image steered over the board's frame channel: the board started (on a board
directory with the OTP page bootinfo writes) with its control socket and a test log, the
image's "ready" frame taken, then commands sent as frames and each answer read back; checks
are printed one a line, and the run ends with PASS or FAILED and the image's test log.

Every wait is for a state (a frame, a reply, the board's end); the test's ctest time-out is
the only clock."""
import argparse
import os
import shutil
import sys


class SteeredBoard:
    def __init__(self, description, extra_options=()):
        ap = argparse.ArgumentParser(description=description)
        for option in ("--sim", "--bootinfo", "--image", "--work", "--driver-dir"):
            ap.add_argument(option, required=True)
        self.args = ap.parse_args()
        sys.path.insert(0, self.args.driver_dir)
        import ethtest
        self.ethtest = ethtest
        shutil.rmtree(self.args.work, ignore_errors=True)
        os.makedirs(self.args.work)
        self.failures = []
        self.log = os.path.join(self.args.work, "test-log.txt")
        self.extra_options = list(extra_options)
        self.board = None

    def check(self, ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.failures.append(what)

    def command(self, text):
        self.board.ask("frame " + text.encode().hex())
        return bytes.fromhex(self.board.ask("recv").split()[1]).decode()

    def status(self, *parts):
        return self.board.status(*parts)

    def run(self, steps):
        """Starts the board, runs steps(self) and ends the run; the process's exit status."""
        tools = self.ethtest.Tools(self.args.sim, self.args.bootinfo)
        try:
            self.board = self.ethtest.Board(tools, self.args.work, "board", None,
                                            self.args.image, clock="virtual",
                                            extra=self.extra_options + ["--test-log", self.log])
            self.check(bytes.fromhex(self.board.ask("recv").split()[1]) == b"ready",
                       "the program is ready")
            steps(self)
            self.board.ask("frame " + b"exit".hex())
            self.check(self.board.process.wait() == 0, "the scenario ends with its pass")
        except self.ethtest.Failed as e:
            self.failures.append(str(e))
            print("FAIL", e)
        finally:
            if self.board:
                self.board.stop()
        if os.path.exists(self.log):
            with open(self.log, errors="replace") as f:
                print(f.read()[-3000:])
        print("FAILED" if self.failures else "PASS")
        return 1 if self.failures else 0
