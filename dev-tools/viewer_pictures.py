"""Writes the README's pictures of the viewer: docs/images/viewer.png (the
page in headless Chromium over a generated slide) and docs/images/deepzoom.png
(that slide's Deep Zoom tiles of three levels, drawn apart).

    .venv/bin/python dev-tools/viewer_pictures.py

Needs the module and the viewer installed (./dev test does), selenium, and
Debian's chromium and chromium-driver."""

import io
import pathlib
import sys
import tempfile
import threading
import time

from PIL import Image, ImageDraw

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import quorvane  # noqa: E402
from viewer_slides import tissue, write_slide  # noqa: E402

from quorvane_view import server as viewer_server  # noqa: E402

IMAGES = ROOT / "docs" / "images"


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
        "--force-color-profile=srgb",
        f"--window-size={width},{height}",
        f"--user-data-dir={profile}",
    ):
        options.add_argument(argument)
    return webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))


def wait_idle(driver, timeout=30):
    end = time.monotonic() + timeout
    while not driver.execute_script("return window.quorvaneViewer && window.quorvaneViewer.idle()"):
        if time.monotonic() > end:
            raise RuntimeError("the viewer did not settle")
        time.sleep(0.05)
    time.sleep(0.3)


def small_png(picture, path, colours=128):
    picture.convert("RGB").quantize(colours, dither=Image.Dither.NONE).save(path, optimize=True)
    print(
        f"{path.relative_to(ROOT)}: {picture.size[0]}x{picture.size[1]}, {path.stat().st_size // 1024} KiB"
    )


def screenshot(folder, name):
    server = viewer_server.make_server(str(folder), "127.0.0.1", 0)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        driver = browser(1100, 640, folder / "profile")
        try:
            metrics = {"width": 1100, "height": 640, "deviceScaleFactor": 1, "mobile": False}
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
            driver.get(server.url + f"#slide={name}&x=2300&y=1500&z=0.7")
            wait_idle(driver)
            small_png(
                Image.open(io.BytesIO(driver.get_screenshot_as_png())),
                IMAGES / "viewer.png",
            )
        finally:
            driver.quit()
    finally:
        server.shutdown()
        server.server_close()


def deepzoom_picture(path):
    """Three levels of the slide's Deep Zoom tiles (3 x 2, 5 x 4 and 9 x 7
    tiles), each drawn 360 pixels wide, its tiles apart."""
    tiles = viewer_server.deep_zoom(quorvane.Image(str(path)))
    gap, margin, shown = 5, 16, 360
    levels = range(tiles.level_count - 4, tiles.level_count - 1)
    drawn = []
    for level in levels:
        columns, rows = tiles.level_tiles[level]
        width, height = tiles.level_dimensions[level]
        factor = shown / width
        canvas = Image.new(
            "RGB",
            (int(width * factor) + gap * (columns - 1), int(height * factor) + gap * (rows - 1)),
            "white",
        )
        for row in range(rows):
            for column in range(columns):
                tile = tiles.get_tile(level, (column, row))
                x = column * 254 - (1 if column else 0)
                y = row * 254 - (1 if row else 0)
                size = (max(1, round(tile.width * factor)), max(1, round(tile.height * factor)))
                canvas.paste(
                    tile.resize(size, Image.Resampling.LANCZOS),
                    (round(x * factor) + gap * column, round(y * factor) + gap * row),
                )
        drawn.append((level, columns, rows, canvas))
    width = sum(c.width for *_, c in drawn) + margin * (len(drawn) + 1)
    height = max(c.height for *_, c in drawn) + margin * 2 + 18
    picture = Image.new("RGB", (width, height), "white")
    pen = ImageDraw.Draw(picture)
    x = margin
    for level, columns, rows, canvas in drawn:
        picture.paste(canvas, (x, margin + 18))
        pen.text((x, margin), f"level {level}: {columns} x {rows} tiles", fill="black")
        x += canvas.width + margin
    small_png(picture, IMAGES / "deepzoom.png")


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        write_slide(folder / "tissue.svs", tissue(3072, 4096, seed=5), mpp=0.25, power=40)
        screenshot(folder, "tissue.svs")
        deepzoom_picture(folder / "tissue.svs")


if __name__ == "__main__":
    main()
