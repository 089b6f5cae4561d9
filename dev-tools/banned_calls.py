"""Refuses the libtiff calls that the code wraps, outside their wrappers.

Run from the top of the tree (``./dev lint`` does): prints file:line, the
call and the wrapper to use for each use outside the files allowed it, and
exits 1 when there is one. The tables below are the rules; a new wrapper of
a libtiff call gets a row.
"""

import re
import subprocess
import sys

HANDLE = ("src/tiff/handle.hpp", "src/tiff/handle.cpp")

# (calls, the files allowed them, what to use instead)
RULES = [
    (
        ("TIFFSetDirectory", "TIFFSetSubDirectory", "TIFFReadDirectory"),
        # tiff_image.cpp: the scan of the directories at open, on the first
        # handle, before any level is known to Handle::select.
        HANDLE + ("src/tiff/tiff_image.cpp",),
        "Handle::select (a level) or Handle::select_directory (any other "
        "directory), src/tiff/handle.hpp: they keep the handle's record of its "
        "current directory true",
    ),
    (
        (
            "TIFFOpen",
            "TIFFOpenW",
            "TIFFOpenExt",
            "TIFFOpenWExt",
            "TIFFFdOpen",
            "TIFFFdOpenExt",
            "TIFFClientOpen",
            "TIFFClientOpenExt",
            "TIFFClose",
            "TIFFCleanup",
            "TIFFOpenOptionsAlloc",
            "TIFFOpenOptionsFree",
            "TIFFOpenOptionsSetErrorHandlerExtR",
            "TIFFOpenOptionsSetWarningHandlerExtR",
        ),
        # The C++ tests' tiled fixture is written with libtiff itself.
        HANDLE + ("tests/cpp/tiled_tiff.hpp",),
        "open_tiff and TiffPtr, or a HandlePool lease (src/tiff/handle.hpp): "
        "a regular file opened without blocking, the handle's own message "
        "handlers, an owner that closes it",
    ),
    (
        (
            "TIFFSetErrorHandler",
            "TIFFSetWarningHandler",
            "TIFFSetErrorHandlerExt",
            "TIFFSetWarningHandlerExt",
        ),
        # handle.cpp silences the process-wide handler once, before the
        # first handle; nothing else may touch that unguarded global.
        ("src/tiff/handle.cpp",),
        "TiffErrorScope (src/tiff/handle.hpp): libtiff's messages are captured "
        "per handle and per thread, never by the process-wide handlers",
    ),
    (
        ("TIFFReadRawTile",),
        ("src/tiff/raw_tile.hpp", "src/tiff/raw_tile.cpp"),
        "read_raw_tile (src/tiff/raw_tile.hpp): one pread of the tile's bytes, "
        "no seek of the handle's shared file offset",
    ),
]

# Files checked: the module's sources and the code built with them. The
# programs of bench/ are libtiff baselines of their own, written against
# libtiff directly on purpose.
CHECKED = ("src/", "fuzz/", "tests/cpp/")
SUFFIXES = (".c", ".h", ".cpp", ".hpp")


def code_lines(text):
    """The lines of C or C++ `text` with comments and string literals blanked."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))

    return pattern.sub(blank, text).split("\n")


def main():
    files = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", *CHECKED],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    calls = {}
    for names, allowed, wrapper in RULES:
        for name in names:
            calls[name] = (allowed, wrapper)
    call = re.compile(r"\b(" + "|".join(sorted(calls, key=len, reverse=True)) + r")\s*\(")
    found = 0
    for path in sorted(f for f in files if f.endswith(SUFFIXES)):
        try:
            with open(path, encoding="utf-8") as source:
                lines = code_lines(source.read())
        except FileNotFoundError:  # deleted but not yet staged
            continue
        for number, line in enumerate(lines, 1):
            for match in call.finditer(line):
                allowed, wrapper = calls[match.group(1)]
                if path not in allowed:
                    print(f"{path}:{number}: {match.group(1)} outside its wrapper: use {wrapper}")
                    found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
