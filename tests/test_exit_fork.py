"""Exit and fork while other threads read: each scenario runs in fresh
processes, with timeouts, since its faults are crashes and hangs."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import fork_under_load, pattern, write_pyramid

READERS = """
import os, random, sys, threading, time
import quorvane

image = quorvane.Image(sys.argv[1])
rows, cols = image.shape[:2]

def read(y, x):
    image[y:y + 256, x:x + 256]
    image[::4, ::4]

def work(seed):
    rng = random.Random(seed)
    while True:
        y, x = rng.randrange(rows - 256), rng.randrange(cols - 256)
        read(y, x)
        image.properties
        image.associated

def start(daemon):
    # One read of each kind first, so that the readers import nothing later:
    # a module's first import may eval() (namedtuple does), and CPython keeps
    # "the main thread ended by KeyboardInterrupt" in one process-wide flag
    # that every eval() clears, so a daemon thread importing while the main
    # thread ends would turn its SIGINT into status 1.
    read(0, 0)
    image.properties
    image.associated
    threads = [threading.Thread(target=work, args=(k,), daemon=daemon) for k in range(6)]
    for thread in threads:
        thread.start()
    time.sleep(0.05)  # the readers are inside reads by now
"""


@pytest.fixture(scope="module")
def slide(tmp_path_factory):
    """Deflate tiles, slow enough to decode that reads are always under way."""
    data = pattern((1024, 1024, 3))
    path = tmp_path_factory.mktemp("exit") / "slide.tif"
    levels = [data, data[::2, ::2], data[::4, ::4]]
    return write_pyramid(path, levels, tile=(128, 128), compression="zlib")


def run(script, slide, cache, timeout=60):
    env = {"QUORVANE_CACHE_MB": cache, "PYTHONFAULTHANDLER": "1"}
    return subprocess.run(
        [sys.executable, "-c", READERS + textwrap.dedent(script), str(slide)],
        env={**os.environ, **env},
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# What the daemon readers read besides the metadata: regions inside the
# level, and regions that pass its tile grid (past the right and bottom
# edges), whose results start as zeros, through each way of reading.
READS = {
    "slicing": "",
    "slicing past the edge": """
        image[y:y + 256, cols - 64:cols + 192]
        image[rows - 64:rows + 192, x:x + 256]
    """,
    "read_patches past the edge": """
        image.read_patches([(y, x), (rows - 64, cols - 64)], (256, 256))
        image.read_patches([(y, x)], (128, 128), step=4)
    """,
    "read_region past the edge": """
        image.read_region((cols - 64, y), 0, (256, 256))
        image.read_region((x, rows - 64), 1, (256, 256), as_array=True)
    """,
    "get_thumbnail": "image.get_thumbnail((300, 300))",
    "level views": """
        image.levels[1][y // 2:y // 2 + 256, -200:]
        image.levels[0][y:y + 256:2, x:x + 256:2]
    """,
}


@pytest.mark.parametrize("cache", ["32", "0"])
@pytest.mark.parametrize(
    "ending, status",
    [
        ("pass", 0),  # the main thread returns
        ("sys.exit(7)", 7),
        ("raise KeyboardInterrupt", -2),  # as Ctrl-C ends the main thread: SIGINT
    ],
)
@pytest.mark.parametrize("reads", READS)
def test_exit_with_daemon_readers_has_the_status_asked_for(slide, cache, ending, status, reads):
    body = textwrap.indent(textwrap.dedent(READS[reads]).strip(), "    ")
    reader = f"def read(y, x):\n    read_inside(y, x)\n{body}\n" if body else ""
    script = f"read_inside = read\n{reader}start(daemon=True)\n{ending}\n"
    for _ in range(5):
        done = run(script, slide, cache)
        assert done.returncode == status, done.stderr[-2000:]
        assert "terminate called" not in done.stderr
        assert "Fatal Python error" not in done.stderr


@fork_under_load
@pytest.mark.parametrize("cache", ["32", "0"])
def test_forked_children_never_wait_on_the_parents_locks(slide, tmp_path, cache):
    # Another file, so that a child's first read opens handles of its own.
    other = write_pyramid(tmp_path / "other.tif", [pattern((256, 256, 3), seed=1)])
    want = np.asarray(pattern((256, 256, 3), seed=1)[:64, :64]).tobytes().hex()
    script = f"""
    import signal
    start(daemon=True)
    hung = failed = 0
    for _ in range(60):
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a hang ends the child with SIGALRM
            got = quorvane.Image({str(other)!r})[0:64, 0:64].tobytes().hex()
            image[0:256, 0:256]
            os._exit(0 if got == {want!r} else 3)
        _, code = os.waitpid(pid, 0)
        hung += os.WIFSIGNALED(code) and os.WTERMSIG(code) == signal.SIGALRM
        failed += code != 0
    print(hung, failed)
    """
    done = run(script, slide, cache, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["0", "0"], done.stderr[-2000:]


@fork_under_load
def test_fork_pools_started_while_the_parent_reads(slide):
    script = """
    import multiprocessing
    start(daemon=True)

    def first_rows(seed):
        return int(image[seed:seed + 64, 0:64].sum())

    want = [first_rows(seed) for seed in range(4)]
    context = multiprocessing.get_context("fork")
    for _ in range(8):
        with context.Pool(2) as pool:
            assert pool.map_async(first_rows, range(4)).get(timeout=30) == want
    print("ok")
    """
    done = run(script, slide, "32", timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
