"""A fresh board directory for the tests that boot the production image: the boot-info block,
OTP page and secret from bootinfo, and a formatted flash disk holding the given files."""
import os
import subprocess


def provision_board(board, bootinfo, mkflashdisk, texts=None, files=None, revision="k7Q",
                    scratch=None):
    """Fills the directory board: bootinfo with the boot-ROM revision, a flash disk that
    mkflashdisk formats, then each of texts ({disk path: text}, written to scratch first) and
    of files ({disk path: host file}) put on it.  Answers the flash and OTP files' paths."""
    os.makedirs(board, exist_ok=True)
    quiet = dict(check=True, stdout=subprocess.DEVNULL)
    subprocess.run([bootinfo, "--board-dir", board, "--revision", revision], **quiet)
    flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
    subprocess.run([mkflashdisk, "format", "--flash", flash, "--otp", otp], **quiet)
    scratch = scratch or os.path.dirname(os.path.abspath(board))
    puts = dict(files or {})
    for path, text in (texts or {}).items():
        local = os.path.join(scratch, os.path.basename(path))
        with open(local, "w") as f:
            f.write(text)
        puts[path] = local
    for path, local in puts.items():
        put_file(mkflashdisk, flash, otp, local, path)
    return flash, otp


def put_file(mkflashdisk, flash, otp, local, path):
    """Puts the host file local on the flash disk as path."""
    subprocess.run([mkflashdisk, "put", flash, local, path, "--otp", otp], check=True,
                   stdout=subprocess.DEVNULL)
