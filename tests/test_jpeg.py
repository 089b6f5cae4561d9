"""JPEG tiles decoded in part: every region of every layout equals the same
cells of whole tiles decoded by an independent decoder, byte for byte."""

import io
import subprocess
from concurrent.futures import ThreadPoolExecutor

import imagecodecs
import numpy as np
import pytest
import quorvane
import tiffbytes as tb
import tifffile
import tools
from conftest import smooth
from PIL import Image as PilImage

SHAPE = (157, 203)  # edge tiles are partial both ways
TILE = (48, 80)  # rows, columns: multiples of 16, like the TIFF rules ask


def tiles_of(pixels, tile):
    th, tw = tile
    return [np.frombuffer(t, np.uint8).reshape(th, tw, 3) for t in tb.split_tiles(pixels, th, tw)]


def jpeg_file(pixels, tile, encode, photometric, subsampling=None):
    """One level of JPEG tiles, each a complete stream made by `encode`."""
    ifd = tb.image_ifd(pixels, *tile, photometric=photometric)
    ifd.tiles = [encode(t) for t in tiles_of(pixels, tile)]
    ifd.tags[tb.COMPRESSION] = (tb.SHORT, [7])
    if subsampling:
        ifd.tags[tb.YCBCR_SUBSAMPLING] = (tb.SHORT, list(subsampling))
    return tb.write([ifd])


def tool(*command):
    """Runs a writer or reference tool, without the sanitizer runtimes that a
    sanitized test run preloads (libvips' threads hang under them)."""
    need_tool(str(command[0]))
    subprocess.run(
        [str(c) for c in command], check=True, capture_output=True, env=tools.clean_environment()
    )


def rgb_coded(tile):
    """RGB components without a colour transform, as Aperio writes them."""
    return imagecodecs.jpeg8_encode(tile, level=85, colorspace="RGB", outcolorspace="RGB")


def pillow(subsampling, restarts):
    """YCbCr with Pillow's own libjpeg, with restart markers if asked."""

    def encode(tile):
        out = io.BytesIO()
        options = {"restart_marker_blocks": restarts} if restarts else {}
        PilImage.fromarray(tile).save(out, "JPEG", quality=85, subsampling=subsampling, **options)
        return out.getvalue()

    return encode


def tifffile_ycbcr(path, pixels, subsampling):
    tifffile.imwrite(
        path,
        pixels,
        tile=TILE,
        compression="jpeg",
        photometric="ycbcr",
        subsampling=subsampling,
        metadata=None,
    )


def tifffile_rgb(path, pixels):
    tifffile.imwrite(
        path,
        pixels,
        tile=TILE,
        compression="jpeg",
        photometric="rgb",
        subsampling=(1, 1),
        compressionargs={"outcolorspace": "rgb"},
        metadata=None,
    )


def tiffcp(path, pixels, options):
    """libtiff's own JPEG writer, with shared JPEGTables."""
    plain = path.with_suffix(".raw.tif")
    tifffile.imwrite(plain, pixels, tile=TILE, photometric="rgb", metadata=None)
    tool("tiffcp", "-c", options, plain, path)


def vips(path, pixels):
    """libvips' pyramid: 4:2:0 JPEG with shared tables, levels of odd sizes."""
    plain = path.with_suffix(".raw.tif")
    tifffile.imwrite(plain, pixels, photometric="rgb", metadata=None)
    tool(
        "vips",
        "tiffsave",
        plain,
        path,
        "--compression",
        "jpeg",
        "--tile",
        "--tile-width",
        "64",
        "--tile-height",
        "32",
        "--pyramid",
        "--Q",
        "80",
    )


def need_tool(name):
    if not tools.works(name):
        pytest.skip(f"{name} is not installed or does not start")


WRITERS = {
    "rgb-aperio": lambda p, px: p.write_bytes(jpeg_file(px, TILE, rgb_coded, 2)),
    "rgb-tifffile": tifffile_rgb,
    "rgb-tiffcp-tables": lambda p, px: tiffcp(p, px, "jpeg:r:80"),
    "ycbcr-444": lambda p, px: tifffile_ycbcr(p, px, (1, 1)),
    "ycbcr-422": lambda p, px: tifffile_ycbcr(p, px, (2, 1)),
    "ycbcr-420": lambda p, px: tifffile_ycbcr(p, px, (2, 2)),
    "ycbcr-444-restarts": lambda p, px: p.write_bytes(jpeg_file(px, TILE, pillow(0, 3), 6, (1, 1))),
    "ycbcr-422-restarts": lambda p, px: p.write_bytes(jpeg_file(px, TILE, pillow(1, 2), 6, (2, 1))),
    "ycbcr-420-restarts": lambda p, px: p.write_bytes(jpeg_file(px, TILE, pillow(2, 1), 6, (2, 2))),
    "ycbcr-420-tiffcp-tables": lambda p, px: tiffcp(p, px, "jpeg:80"),
    "ycbcr-420-vips-pyramid": vips,
}
TOOLS = {
    "rgb-tiffcp-tables": "tiffcp",
    "ycbcr-420-tiffcp-tables": "tiffcp",
    "ycbcr-420-vips-pyramid": "vips",
}


def page_tiles(page, fh):
    """Every stored tile of `page` with the tables a decoder needs."""
    for offset, count in zip(page.dataoffsets, page.databytecounts):
        fh.seek(offset)
        yield fh.read(count)


def reference(path, level):
    """Level `level` on its whole tile grid, as a whole-tile decode gives it.

    RGB (photometric 2): every tile decoded by imagecodecs' libjpeg with no
    colour transform (no upsampling is involved, so any libjpeg agrees), the
    tile's cells past the level included. YCbCr: libtiff's tiff2rgba (Debian's
    libtiff and libjpeg, whole tiles through the RGBA interface), opaque,
    zero past the level."""
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[level]
        rows, cols = page.imagelength, page.imagewidth
        th, tw = page.tilelength, page.tilewidth
        grid = (-(-rows // th) * th, -(-cols // tw) * tw)
        if page.photometric == 2:
            out = np.zeros(grid + (3,), np.uint8)
            across = grid[1] // tw
            for i, data in enumerate(page_tiles(page, tif.filehandle)):
                tile = imagecodecs.jpeg8_decode(
                    data, tables=page.jpegtables, colorspace="RGB", outcolorspace="RGB"
                )
                y, x = i // across * th, i % across * tw
                out[y : y + th, x : x + tw] = tile
            return out
    rgba = path.parent / f"{path.stem}.rgba.tif"
    if not rgba.exists():
        tool("tiff2rgba", "-c", "none", path, rgba)
    out = np.zeros(grid + (4,), np.uint8)
    out[:rows, :cols] = tifffile.imread(rgba, key=level)
    return out


@pytest.fixture(scope="module", params=list(WRITERS))
def slide(request, tmp_path_factory):
    """(path, levels): the written file and every level's reference."""
    if request.param in TOOLS:
        need_tool(TOOLS[request.param])
    need_tool("tiff2rgba")
    path = tmp_path_factory.mktemp(request.param) / "slide.tif"
    WRITERS[request.param](path, smooth(SHAPE + (3,), noise=20))
    with tifffile.TiffFile(path) as tif:
        count = len([p for p in tif.pages if p.is_tiled])
        assert tif.pages[0].compression == 7
    return path, [reference(path, level) for level in range(count)]


def regions(rows, cols, th, tw):
    """(y0, y1, x0, x1) of the cases worth a look on a level of this size."""
    cases = [
        (0, rows, 0, cols),  # everything
        (th, 2 * th, tw, 2 * tw),  # one aligned tile
        (0, th, 0, 2 * tw),  # aligned, two tiles
        (7, 7 + 70, 13, 13 + 101),  # unaligned over four tiles
        (th - 3, th + 4, tw - 5, tw + 6),  # around a tile corner
        (1, 2, 1, 2),
        (0, 1, 0, 1),  # one pixel
        (th - 1, th, tw, tw + 1),
        (th, th + 1, tw - 1, tw),
        (5, th, 9, 2 * tw),  # ending on tile boundaries
        (th + 1, 2 * th - 1, 17, 18),  # one column inside a tile
        (th + 2, th + 3, 3, tw - 3),  # one row inside a tile
        (rows - 20, rows, cols - 30, cols),  # edge tiles
        (rows - 5, rows + 20, cols - 7, cols + 30),  # past the edge
        (rows - 1, rows + 1, 0, cols + 1),
    ]
    rng = np.random.default_rng(rows * cols)
    for _ in range(12):
        y0, x0 = rng.integers(0, rows), rng.integers(0, cols)
        cases.append((y0, y0 + rng.integers(1, 2 * th), x0, x0 + rng.integers(1, 2 * tw)))
    return [tuple(max(0, int(v)) for v in case) for case in cases]


def expected(ref, y0, y1, x0, x1):
    out = np.zeros((y1 - y0, x1 - x0, ref.shape[2]), ref.dtype)
    part = ref[y0:y1, x0:x1]
    out[: part.shape[0], : part.shape[1]] = part
    return out


def test_regions_equal_whole_tile_decodes(slide):
    path, refs = slide
    image = quorvane.Image(str(path))
    with tifffile.TiffFile(path) as tif:
        pages = [p for p in tif.pages if p.is_tiled]
        for level, (page, ref) in enumerate(zip(pages, refs)):
            assert image.shape[2] == ref.shape[2]
            step = image.scales[level]
            for y0, y1, x0, x1 in regions(
                page.imagelength, page.imagewidth, page.tilelength, page.tilewidth
            ):
                got = image[y0 * step : y1 * step : step, x0 * step : x1 * step : step]
                want = expected(ref, y0, y1, x0, x1)
                assert np.array_equal(got, want), (
                    level,
                    (y0, y1, x0, x1),
                    np.argwhere(got != want)[:5],
                )


def test_every_column_and_row_offset(slide):
    """Narrow strips at every offset inside a tile: the crop's margins, its
    alignment to iMCU columns and the skipped rows all meet every phase."""
    path, refs = slide
    image = quorvane.Image(str(path))
    with tifffile.TiffFile(path) as tif:
        th, tw = tif.pages[0].tilelength, tif.pages[0].tilewidth
    ref = refs[0]
    for width in (1, 2, 3, 17):
        for x0 in range(0, tw + 2):
            got = image[th : th + 5, x0 : x0 + width]
            assert np.array_equal(got, expected(ref, th, th + 5, x0, x0 + width)), (width, x0)
    for height in (1, 2, 3):
        for y0 in range(0, th + 2):
            got = image[y0 : y0 + height, tw - 9 : tw + 9]
            assert np.array_equal(got, expected(ref, y0, y0 + height, tw - 9, tw + 9)), (height, y0)


def test_threads_each_decode_their_own(slide):
    path, refs = slide
    image = quorvane.Image(str(path))
    rows, cols = SHAPE
    rng = np.random.default_rng(5)
    cases = [
        (int(y), int(y) + 40, int(x), int(x) + 50)
        for y, x in zip(rng.integers(0, rows, 64), rng.integers(0, cols, 64))
    ]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda c: image[c[0] : c[1], c[2] : c[3]], cases))
    for case, got in zip(cases, results):
        assert np.array_equal(got, expected(refs[0], *case)), case


def test_images_with_other_tables_on_one_thread(tmp_path):
    """One decoder per thread serves every image: tables of one file never
    stand in for another's."""
    need_tool("tiffcp")
    need_tool("tiff2rgba")
    pixels = smooth(SHAPE + (3,), seed=3, noise=20)
    paths = []
    for i, options in enumerate(["jpeg:30", "jpeg:95"]):
        paths.append(tmp_path / f"q{i}.tif")
        tiffcp(paths[-1], pixels, options)
    aperio = tmp_path / "aperio.tif"  # complete streams, no JPEGTables
    aperio.write_bytes(jpeg_file(pixels, TILE, rgb_coded, 2))
    paths.append(aperio)
    images = [quorvane.Image(str(p)) for p in paths]
    refs = [reference(p, 0) for p in paths]
    for y0, y1, x0, x1 in regions(*SHAPE, *TILE) * 2:
        for image, ref in zip(images, refs):
            assert np.array_equal(image[y0:y1, x0:x1], expected(ref, y0, y1, x0, x1))


def test_real_aperio_slide(real):
    path = real("small.svs")
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        fh = tif.filehandle
        fh.seek(page.dataoffsets[0])
        tile = imagecodecs.jpeg8_decode(
            fh.read(page.databytecounts[0]),
            tables=page.jpegtables,
            colorspace="RGB",
            outcolorspace="RGB",
        )
    image = quorvane.Image(str(path))
    np.testing.assert_array_equal(image[:, :], tile[:16, :16])
    for y0, y1, x0, x1 in [(0, 1, 0, 1), (3, 9, 5, 14), (15, 16, 0, 16), (10, 30, 10, 30)]:
        # the tile's cells past the 16 x 16 level are read as stored
        np.testing.assert_array_equal(image[y0:y1, x0:x1], tile[y0:y1, x0:x1])
