"""The viewer's first full screen of tiles against reading those tiles'
pixels alone.

    .venv/bin/python bench/bench_viewer.py [--slide jpeg-rgb] [--rounds 3] [--size 1920x1080]

For each view (the whole slide fitted, and 1:1 at its centre) and round: a
fresh server process (`python -m quorvane_view SLIDE --port 0`) and a fresh
headless Chromium (no cached tiles) whose viewer canvas is the given size;
the time from the page's navigation start until every tile of the view (and
the overview map's) is drawn. Then, in a fresh process each, the time to
read the pixels those Deep Zoom tiles are made of (each tile's region of the
slide level it is made from, as NumPy reads): one read per tile on 8
threads (the page keeps up to 8 requests in flight), and one read of the
region they cover together; opening the slide is timed apart. Needs
selenium and Debian's chromium and chromium-driver. Prints a table and
writes bench/results/viewer.json.
"""

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

SIDE_PANEL = 300  # the page's side panel, left of the canvas (viewer.css)
FIRST_SCREEN = r"""
const done = arguments[arguments.length - 1];
(function check() {
  const viewer = window.quorvaneViewer;
  if (viewer && viewer.idle()) {
    // When the first tile was asked for (any tile or batch address) and,
    // where the page tells it, when its last tile of the view was drawn.
    const asked = performance.getEntriesByType("resource")
      .filter((e) => /\/(tiles|batch|stream)\//.test(e.name)).map((e) => e.startTime);
    const drawn = viewer.timing ? viewer.timing().complete : null;
    done([performance.now(), viewer.view(), asked.length ? Math.min(...asked) : null, drawn]);
  } else requestAnimationFrame(check);
})();
"""


def browser(width, height, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
        f"--window-size={width},{height + 200}",
        f"--user-data-dir={profile}",
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    metrics = {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    driver.set_script_timeout(120)
    return driver


def serve(slide):
    process = subprocess.Popen(
        [sys.executable, "-m", "quorvane_view", str(slide), "--port", "0"],
        stdout=subprocess.PIPE,
        text=True,
    )
    line = process.stdout.readline()
    url = line.split(" at ")[1].split("#")[0].split()[0]
    return process, url


def first_screen(slide, fragment, size):
    """(seconds from navigation start to the page found idle with every tile
    drawn, the view, seconds from navigation start to the first tile request,
    and to the last tile's draw as the page records it, or None)."""
    process, url = serve(slide)
    try:
        with tempfile.TemporaryDirectory() as profile:
            driver = browser(size[0] + SIDE_PANEL, size[1], profile)
            try:
                driver.get(url + fragment)
                milliseconds, view, asked, drawn = driver.execute_async_script(FIRST_SCREEN)
            finally:
                driver.quit()
    finally:
        process.terminate()
        process.wait(30)
    assert (round(view["width"]), round(view["height"])) == tuple(size), view
    drawn = None if drawn is None else drawn / 1000
    return milliseconds / 1000, view, asked / 1000, drawn


def view_tiles(tiles, view):
    """The Deep Zoom tiles the page draws for `view` (as viewer.js picks
    them), and the overview map's."""
    top = tiles.level_count - 1
    level = view["level"]
    d = 2 ** (top - level)
    half_w, half_h = view["width"] / 2 / view["scale"], view["height"] / 2 / view["scale"]
    columns, rows = tiles.level_tiles[level]

    def span(low, high, count):
        first = max(0, min(count - 1, math.floor(low / d / 254)))
        last = max(0, min(count - 1, math.floor(high / d / 254)))
        return range(first, last + 1)

    wanted = [
        (level, column, row)
        for row in span(view["cy"] - half_h, view["cy"] + half_h, rows)
        for column in span(view["cx"] - half_w, view["cx"] + half_w, columns)
    ]
    overview = max(k for k in range(tiles.level_count) if tuple(tiles.level_tiles[k]) == (1, 1))
    return wanted + [(overview, 0, 0)]


def tile_region(image, tiles, level, column, row):
    """(slide level, y0, y1, x0, x1) of the pixels a Deep Zoom tile is made from."""
    top = tiles.level_count - 1
    d = 2 ** (top - level)
    width, height = tiles.level_dimensions[level]
    x0 = column * 254 - (1 if column else 0)
    y0 = row * 254 - (1 if row else 0)
    x1 = min(width, (column + 1) * 254 + 1)
    y1 = min(height, (row + 1) * 254 + 1)
    k = image.get_best_level_for_downsample(d)
    s = image.level_downsamples[k]
    shape = image.levels[k].shape
    return (
        k,
        int(y0 * d / s),
        min(shape[0], math.ceil(y1 * d / s)),
        int(x0 * d / s),
        min(shape[1], math.ceil(x1 * d / s)),
    )


def read_alone(slide, view, mode):
    """Seconds to open the slide and to read the tiles' pixels, in this process."""
    import quorvane

    from quorvane_view.server import deep_zoom

    start = time.perf_counter()
    image = quorvane.Image(str(slide))
    opened = time.perf_counter() - start
    regions = [tile_region(image, deep_zoom(image), *t) for t in view_tiles(deep_zoom(image), view)]
    start = time.perf_counter()
    if mode == "tiles":
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda r: image.levels[r[0]][r[1] : r[2], r[3] : r[4]], regions))
    else:
        for k in sorted({r[0] for r in regions}):
            mine = [r for r in regions if r[0] == k]
            image.levels[k][
                min(r[1] for r in mine) : max(r[2] for r in mine),
                min(r[3] for r in mine) : max(r[4] for r in mine),
            ]
    return opened, time.perf_counter() - start, len(regions)


def read_in_a_fresh_process(slide, view, mode):
    code = (
        "import json, sys; sys.path.insert(0, sys.argv[1]); import bench_viewer; "
        "print(json.dumps(bench_viewer.read_alone(sys.argv[2], json.loads(sys.argv[3]), sys.argv[4])))"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, str(ROOT / "bench"), str(slide), json.dumps(view), mode],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--slide", default="jpeg-rgb", help="a slide of bench/slides.py or a path")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", default="1920x1080")
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    if os.path.exists(args.slide):
        slide = pathlib.Path(args.slide)
    else:
        import slides

        slide = slides.slide(args.slide)
    with open(slide, "rb") as file:  # the file in the page cache for every round
        while file.read(1 << 24):
            pass
    name = slide.name
    views = {"fit": f"#slide={name}", "1:1 centre": None}
    results = {}
    for label, fragment in views.items():
        if fragment is None:
            import quorvane

            width, height = quorvane.Image(str(slide)).dimensions
            fragment = f"#slide={name}&x={width // 2}&y={height // 2}&z=1"
        rounds = []
        for _ in range(args.rounds):
            seconds, view, asked, drawn = first_screen(slide, fragment, size)
            opened, tiles_read, count = read_in_a_fresh_process(slide, view, "tiles")
            _, region_read, _ = read_in_a_fresh_process(slide, view, "region")
            rounds.append(
                {
                    "first_screen_s": seconds,
                    "first_tile_request_s": asked,
                    "last_tile_drawn_s": drawn if drawn is not None else seconds,
                    "requests_to_drawn_s": (drawn if drawn is not None else seconds) - asked,
                    "open_s": opened,
                    "tiles_read_8_threads_s": tiles_read,
                    "region_read_s": region_read,
                    "tiles": count,
                }
            )
        best = {key: min(r[key] for r in rounds) for key in rounds[0]}
        median = {key: sorted(r[key] for r in rounds)[len(rounds) // 2] for key in rounds[0]}
        results[label] = {"view": view, "rounds": rounds, "best": best, "median": median}
        print(
            f"{label:>11}: {best['tiles']} tiles, first full screen {best['first_screen_s'] * 1000:.0f} ms;"
            f" reading their pixels alone {best['tiles_read_8_threads_s'] * 1000:.0f} ms"
            f" (8 threads, one read per tile), {best['region_read_s'] * 1000:.0f} ms (one region"
            f" per level), opening {best['open_s'] * 1000:.0f} ms; ratio"
            f" {best['first_screen_s'] / best['tiles_read_8_threads_s']:.1f}x and"
            f" {best['first_screen_s'] / best['region_read_s']:.1f}x"
        )
        for which, figures in (("best", best), ("median", median)):
            print(
                f"{'':>11}  {which}: first tile request at {figures['first_tile_request_s'] * 1000:.0f} ms,"
                f" last tile drawn at {figures['last_tile_drawn_s'] * 1000:.0f} ms"
                f" ({figures['requests_to_drawn_s'] * 1000:.0f} ms after the first request),"
                f" page found idle at {figures['first_screen_s'] * 1000:.0f} ms;"
                f" reading alone {figures['tiles_read_8_threads_s'] * 1000:.0f} ms: ratio"
                f" {figures['last_tile_drawn_s'] / figures['tiles_read_8_threads_s']:.1f}x"
            )
    out = ROOT / "bench" / "results"
    out.mkdir(exist_ok=True)
    (out / "viewer.json").write_text(
        json.dumps({"slide": str(slide), "size": size, **results}, indent=1)
    )


if __name__ == "__main__":
    main()
