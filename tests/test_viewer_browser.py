"""quorvane-view in a real browser (Debian's headless Chromium through
selenium): the page shows the slide as tifffile's decode of it would look in
that view, input events zoom and pan to the right region, the scale bar and
properties show, a damaged tile shows as an error while the rest renders,
and a folder lists its slides. One browser and one server for the file."""

import io
import shutil
import threading
import time
from urllib.parse import quote

import numpy as np
import pytest
import tifffile
from PIL import Image
from tools import clean_environment
from viewer_slides import damage_tile, tissue, write_slide

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from quorvane_view import server as viewer_server  # noqa: E402

WINDOW = (1200, 800)
TILE, OVERLAP = 254, 1
# The damaged stored tile: row 2, column 3 of level 0's 256-pixel tiles (8 to a row).
DAMAGED_ROW, DAMAGED_COLUMN = 2, 3


def chromium_paths():
    for browser, driver in (
        ("/usr/bin/chromium", "/usr/bin/chromedriver"),
        (shutil.which("chromium"), shutil.which("chromedriver")),
    ):
        if browser and driver and shutil.os.path.exists(browser) and shutil.os.path.exists(driver):
            return browser, driver
    return None


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    paths = chromium_paths()
    if paths is None:
        pytest.skip(
            "chromium and chromedriver are not installed (Debian: chromium chromium-driver)"
        )
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = paths[0]
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
        "--force-color-profile=srgb",
        f"--window-size={WINDOW[0]},{WINDOW[1]}",
        f"--user-data-dir={tmp_path_factory.mktemp('chromium')}",
    ):
        options.add_argument(argument)
    try:
        # Without the sanitizer runtimes that an instrumented run preloads.
        service = Service(paths[1], env=clean_environment())
        driver = webdriver.Chrome(options=options, service=service)
    except WebDriverException as error:
        pytest.skip(f"chromium cannot start: {error.msg}")
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def slides(tmp_path_factory):
    """A folder: a slide, a damaged copy, a slide without microns per pixel
    in a subfolder. Returns the folder and tifffile's decode of level 0."""
    root = tmp_path_factory.mktemp("slides")
    level0 = tissue(1536, 2048, seed=3)
    write_slide(root / "view.svs", level0)
    shutil.copy(root / "view.svs", root / "damaged.svs")
    damage_tile(root / "damaged.svs", 0, DAMAGED_ROW * 8 + DAMAGED_COLUMN)
    (root / "more").mkdir()
    write_slide(root / "more" / "plain.tif", tissue(400, 600, seed=4), mpp=None, levels=2)
    with tifffile.TiffFile(root / "view.svs") as tif:
        decoded = tif.pages[0].asarray()
    return root, decoded


@pytest.fixture(scope="module")
def server(slides):
    server = viewer_server.make_server(str(slides[0]), "127.0.0.1", 0)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join(10)


def wait_for(driver, script, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if driver.execute_script(script):
            return
        time.sleep(0.02)
    raise AssertionError(f"not true within {timeout} s: {script}")


def wait_idle(driver):
    # Two frames in a row idle: the last tile's draw has happened.
    script = "return window.quorvaneViewer && window.quorvaneViewer.idle()"
    wait_for(driver, script)
    driver.execute_script(
        "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))"
    )
    wait_for(driver, script)


def open_page(driver, server, fragment=""):
    driver.get("about:blank")
    driver.get(server.url + fragment)


def view_of(driver):
    return driver.execute_script("return window.quorvaneViewer.view()")


OVERLAYS = "const overlays = document.querySelectorAll('#stage > :not(#view)');"


def canvas_pixels(driver):
    """The canvas as the screen shows it, (rows, columns, 3), with the
    panels over it (map, scale bar, status, errors, buttons) hidden."""
    canvas = driver.find_element(By.ID, "view")
    box = driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()", canvas)
    driver.execute_script(OVERLAYS + "for (const e of overlays) e.style.visibility = 'hidden'")
    try:
        shot = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
    finally:
        driver.execute_script(OVERLAYS + "for (const e of overlays) e.style.visibility = ''")
    left, top = round(box["left"]), round(box["top"])
    return np.asarray(
        shot.crop((left, top, left + round(box["width"]), top + round(box["height"])))
    )


def expected_view(level0, view, shift=(0, 0)):
    """What the view shows, from the independent decode: the screen pixels
    inside the slide (2 pixels in from its edges) as (rows, columns) slices
    of the canvas, and the slide resampled to them."""
    s, cx, cy = view["scale"], view["cx"] + shift[0], view["cy"] + shift[1]
    width, height = view["width"], view["height"]
    rows, cols = level0.shape[:2]
    sx0 = max(0, int(np.ceil((0 - cx) * s + width / 2)) + 2)
    sx1 = min(int(width), int(np.floor((cols - cx) * s + width / 2)) - 2)
    sy0 = max(0, int(np.ceil((0 - cy) * s + height / 2)) + 2)
    sy1 = min(int(height), int(np.floor((rows - cy) * s + height / 2)) - 2)
    box = (
        cx + (sx0 - width / 2) / s,
        cy + (sy0 - height / 2) / s,
        cx + (sx1 - width / 2) / s,
        cy + (sy1 - height / 2) / s,
    )
    filter = Image.Resampling.LANCZOS if s < 1 else Image.Resampling.BILINEAR
    picture = Image.fromarray(level0).resize((sx1 - sx0, sy1 - sy0), filter, box=box)
    return (slice(sy0, sy1), slice(sx0, sx1)), np.asarray(picture).astype(int)


def difference(driver, level0, shift=(0, 0)):
    """Mean absolute difference of the canvas and the expected view."""
    where, expected = expected_view(level0, view_of(driver), shift)
    value = np.abs(canvas_pixels(driver)[where].astype(int) - expected).mean()
    print(f"difference from the expected view shifted by {shift}: {value:.2f}")
    return value


def test_the_page_shows_the_slide_its_scale_and_properties(browser, server, slides):
    open_page(browser, server, "#slide=view.svs")
    wait_idle(browser)
    view = view_of(browser)
    assert (view["cx"], view["cy"]) == (1024, 768)
    assert view["scale"] == pytest.approx(min(view["width"] / 2048, view["height"] / 1536))
    right = difference(browser, slides[1])
    assert right < 3
    # Another region of the slide is far from it.
    assert difference(browser, slides[1], shift=(60, 0)) > 4 * right
    # The scale bar's length is its label's microns at 0.5 µm per slide pixel.
    label = browser.find_element(By.ID, "scalebar-label")
    bar = browser.find_element(By.ID, "scalebar-bar")
    assert label.is_displayed() and bar.is_displayed()
    number, unit = label.text.split()
    microns = float(number) * (1000 if unit == "mm" else 1)
    assert unit in ("µm", "mm")
    assert bar.size["width"] == pytest.approx(microns / 0.5 * view["scale"], abs=1.5)
    # Properties and associated images.
    rows = browser.find_elements(By.CSS_SELECTOR, "#properties tr")
    table = {
        r.find_elements(By.TAG_NAME, "td")[0].text: r.find_elements(By.TAG_NAME, "td")[1].text
        for r in rows
    }
    assert table["aperio.MPP"] == "0.5" and table["openslide.mpp-x"] == "0.5"
    assert browser.find_element(By.ID, "properties").is_displayed()
    wait_for(
        browser, "return [...document.querySelectorAll('#associated img')].every(i => i.complete)"
    )
    sizes = browser.execute_script(
        "return [...document.querySelectorAll('#associated img')].map(i => [i.alt, i.naturalWidth])"
    )
    assert sorted(sizes) == [["label", 80], ["macro", 256], ["thumbnail", 128]]
    assert browser.find_element(By.ID, "errors").is_displayed() is False


def test_zoom_and_pan_by_input_events(browser, server, slides):
    open_page(browser, server, "#slide=view.svs")
    wait_idle(browser)
    canvas = browser.find_element(By.ID, "view")
    # "1": the scanned pixels 1:1 about the centre; a drag; an arrow key.
    canvas.send_keys("1")
    ActionChains(browser).move_to_element(canvas).click_and_hold().move_by_offset(
        -150, -100
    ).release().perform()
    from selenium.webdriver.common.keys import Keys

    canvas.send_keys(Keys.ARROW_RIGHT)
    wait_idle(browser)
    view = view_of(browser)
    assert (view["scale"], view["cx"], view["cy"]) == (1, 1024 + 150 + 100, 768 + 100)
    # The slide's JPEG tiles, then the served ones: a little under 1 level off on average.
    right = difference(browser, slides[1])
    assert right < 2
    assert difference(browser, slides[1], shift=(0, 25)) > 4 * right
    # The wheel zooms about the pointer: the slide point under it stays.
    before = view_of(browser)
    offset = (-200, 120)  # from the canvas's centre
    ActionChains(browser).scroll_from_origin(
        ScrollOrigin.from_element(canvas, *offset), 0, -300
    ).perform()
    wait_idle(browser)
    after = view_of(browser)
    assert after["scale"] > 1.5 * before["scale"]
    for axis, delta in (("cx", offset[0]), ("cy", offset[1])):
        assert before[axis] + delta / before["scale"] == pytest.approx(
            after[axis] + delta / after["scale"], abs=0.5
        )
    assert difference(browser, slides[1]) < 2.5
    # A pinch of two touches spreading apart zooms about their midpoint.
    box = browser.execute_script("return arguments[0].getBoundingClientRect().toJSON()", canvas)
    mid = (box["left"] + box["width"] / 2, box["top"] + box["height"] / 2)
    before = view_of(browser)

    def touch(kind, spread):
        points = [
            {"x": mid[0] - spread, "y": mid[1], "id": 0},
            {"x": mid[0] + spread, "y": mid[1], "id": 1},
        ]
        browser.execute_cdp_cmd(
            "Input.dispatchTouchEvent",
            {"type": kind, "touchPoints": points if kind != "touchEnd" else []},
        )

    touch("touchStart", 50)
    for spread in (60, 75, 100):
        touch("touchMove", spread)
    touch("touchEnd", 100)
    wait_idle(browser)
    after = view_of(browser)
    assert after["scale"] == pytest.approx(before["scale"] * 2, rel=0.02)
    assert (after["cx"], after["cy"]) == pytest.approx((before["cx"], before["cy"]), abs=1)


def test_a_damaged_tile_shows_as_an_error_and_the_rest_renders(browser, server, slides):
    # 1:1 over the damaged stored tile (x 768..1024, y 512..768).
    open_page(browser, server, "#slide=damaged.svs&x=900&y=640&z=1")
    wait_idle(browser)
    view = view_of(browser)
    assert view["scale"] == 1 and view["level"] == 11
    errors = browser.execute_script("return window.quorvaneViewer.errors()")
    assert errors and all(e.startswith("tile 11/") for e in errors)
    box = browser.find_element(By.ID, "errors")
    assert box.is_displayed() and "could not be read" in box.text
    # The Deep Zoom tiles that read the stored tile fail; every other one shows the slide.
    x0, x1 = DAMAGED_COLUMN * 256, (DAMAGED_COLUMN + 1) * 256
    y0, y1 = DAMAGED_ROW * 256, (DAMAGED_ROW + 1) * 256
    failed_x = [c for c in range(9) if c * TILE - OVERLAP < x1 and (c + 1) * TILE + OVERLAP > x0]
    failed_y = [r for r in range(7) if r * TILE - OVERLAP < y1 and (r + 1) * TILE + OVERLAP > y0]
    assert len(errors) == len(failed_x) * len(failed_y)
    where, expected = expected_view(slides[1], view)
    shown = canvas_pixels(browser)[where].astype(int)
    sx0, sy0 = where[1].start, where[0].start
    ys, xs = np.mgrid[: shown.shape[0], : shown.shape[1]]
    slide_x = view["cx"] + (xs + sx0 + 0.5 - view["width"] / 2)
    slide_y = view["cy"] + (ys + sy0 + 0.5 - view["height"] / 2)
    bad = (
        (slide_x >= failed_x[0] * TILE - 4)
        & (slide_x < (failed_x[-1] + 1) * TILE + 4)
        & (slide_y >= failed_y[0] * TILE - 4)
        & (slide_y < (failed_y[-1] + 1) * TILE + 4)
    )
    wrong = np.abs(shown - expected).mean(axis=-1)
    assert wrong[~bad].mean() < 2
    inner = (
        (slide_x >= failed_x[0] * TILE + 8)
        & (slide_x < (failed_x[-1] + 1) * TILE - 8)
        & (slide_y >= failed_y[0] * TILE + 8)
        & (slide_y < (failed_y[-1] + 1) * TILE - 8)
    )
    assert wrong[inner].mean() > 20
    # The failed area is tinted red, not left blank.
    red = shown[inner]
    assert red[:, 0].mean() > red[:, 1].mean() + 30


def test_a_folder_lists_its_slides(browser, server, slides):
    open_page(browser, server)
    wait_for(browser, "return document.querySelectorAll('#slides a').length > 0")
    links = browser.find_elements(By.CSS_SELECTOR, "#slides a")
    assert [link.text for link in links] == ["damaged.svs", "more/plain.tif", "view.svs"]
    assert browser.find_element(By.ID, "status").text == "pick a slide"
    links[1].click()
    wait_idle(browser)
    assert browser.find_element(By.ID, "slide-name").text == "more/plain.tif"
    assert (
        "more%2Fplain.tif" in browser.current_url or quote("more/plain.tif") in browser.current_url
    )
    label = browser.find_element(By.ID, "scalebar-label").text
    assert label == "scale unknown: the slide gives no microns per pixel"
    assert browser.find_element(By.CSS_SELECTOR, "#slides a.current").text == "more/plain.tif"
