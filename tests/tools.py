"""External tools that tests write fixtures or reference decodes with."""

import functools
import os
import shutil
import subprocess


def clean_environment():
    """This process's environment without the sanitizer runtimes that a
    sanitized test run preloads (libvips' threads hang under them)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


@functools.cache
def works(name):
    """Whether the tool `name` is installed and starts. Where the system's
    libtiff or OpenJPEG is hidden from the loader (the test run against the
    self-contained wheel), the tools linked against them do not."""
    path = shutil.which(name)
    if path is None:
        return False
    try:
        run = subprocess.run([path], capture_output=True, env=clean_environment(), timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return run.returncode != 127 and b"error while loading shared libraries" not in run.stderr
