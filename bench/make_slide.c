/* Writes a tiled pyramidal TIFF from a pool of tiles, with libtiff.
 *
 *   make_slide OUT MODE QUALITY DESCRIPTION POOL LEVELS
 *
 * MODE    rgb    JPEG, photometric RGB: libtiff codes the tiles in RGB without
 *                subsampling and writes one shared JPEGTables tag
 *         ycbcr  JPEG, photometric YCbCr with 2x2 subsampling (libtiff converts
 *                the RGB input)
 *         raw    tiles are pre-encoded: the pool holds code-streams written
 *                as they are; QUALITY is then the compression tag value
 * POOL    rgb/ycbcr: N tiles of 256 x 256 x 3 bytes, back to back;
 *         raw: N records of a little-endian uint32 length and that many bytes
 * LEVELS  "W0xH0,W1xH1,..." the level sizes, largest first
 *
 * After level 0 comes a stripped, uncompressed thumbnail, as in Aperio files
 * (readers list it as an associated image, not a level); every level has
 * SubfileType 0.
 *
 * Each tile position takes a pool entry from a hash of (level, row, column),
 * so neighbouring tiles differ and a misplaced tile shows in a comparison.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>

#define TILE 256

static uint32_t pick(uint32_t level, uint32_t row, uint32_t col, uint32_t n) {
  uint32_t h = level * 0x9E3779B1u ^ row * 0x85EBCA77u ^ col * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h % n;
}

/* A stripped RGB directory of `width` x `height` holding a gradient. */
static int write_thumbnail(TIFF* tif, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  unsigned char* row = malloc((size_t)width * 3);
  if (!row) return 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = (unsigned char)(200 + 40 * x / width);
      row[3 * x + 1] = (unsigned char)(180 + 40 * y / height);
      row[3 * x + 2] = 220;
    }
    if (TIFFWriteScanline(tif, row, y, 0) < 0) return 0;
  }
  free(row);
  return TIFFWriteDirectory(tif);
}

static unsigned char* slurp(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* data = malloc(*size ? *size : 1);
  if (data && fread(data, 1, *size, f) != (size_t)*size) {
    free(data);
    data = NULL;
  }
  fclose(f);
  return data;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s OUT rgb|ycbcr|raw QUALITY DESCRIPTION POOL LEVELS\n", argv[0]);
    return 2;
  }
  const char* mode = argv[2];
  const int quality = atoi(argv[3]);
  const int raw = strcmp(mode, "raw") == 0, ycbcr = strcmp(mode, "ycbcr") == 0;
  long pool_size = 0;
  unsigned char* pool = slurp(argv[5], &pool_size);
  if (!pool) {
    fprintf(stderr, "cannot read pool %s\n", argv[5]);
    return 1;
  }

  /* Index the pool. */
  uint32_t n = 0, cap = 1024;
  unsigned char** entry = malloc(cap * sizeof *entry);
  uint32_t* length = malloc(cap * sizeof *length);
  const long tile_bytes = (long)TILE * TILE * 3;
  for (long at = 0; at < pool_size;) {
    if (n == cap) {
      cap *= 2;
      entry = realloc(entry, cap * sizeof *entry);
      length = realloc(length, cap * sizeof *length);
    }
    if (raw) {
      uint32_t len;
      memcpy(&len, pool + at, 4);
      entry[n] = pool + at + 4;
      length[n] = len;
      at += 4 + (long)len;
    } else {
      entry[n] = pool + at;
      length[n] = (uint32_t)tile_bytes;
      at += tile_bytes;
    }
    ++n;
  }
  if (n == 0) {
    fprintf(stderr, "empty pool\n");
    return 1;
  }

  TIFF* tif = TIFFOpen(argv[1], "w");
  if (!tif) return 1;
  uint32_t level = 0;
  for (char* spec = strtok(argv[6], ","); spec; spec = strtok(NULL, ","), ++level) {
    uint32_t width = 0, height = 0;
    if (sscanf(spec, "%ux%u", &width, &height) != 2) {
      fprintf(stderr, "bad level size %s\n", spec);
      return 2;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, TILE);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, TILE);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    if (level == 0) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, argv[4]);
    if (raw) {
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, quality);
    } else {
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
      TIFFSetField(tif, TIFFTAG_JPEGQUALITY, quality);
      if (ycbcr) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      } else {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      }
    }
    for (uint32_t y = 0; y < height; y += TILE)
      for (uint32_t x = 0; x < width; x += TILE) {
        const uint32_t i = pick(level, y / TILE, x / TILE, n);
        const ttile_t t = TIFFComputeTile(tif, x, y, 0, 0);
        const tmsize_t written = raw ? TIFFWriteRawTile(tif, t, entry[i], length[i])
                                     : TIFFWriteEncodedTile(tif, t, entry[i], length[i]);
        if (written < 0) {
          fprintf(stderr, "writing tile %u of level %u failed\n", (unsigned)t, level);
          return 1;
        }
      }
    if (!TIFFWriteDirectory(tif)) return 1;
    if (level == 0 && !write_thumbnail(tif, width / 64, height / 64)) return 1;
  }
  TIFFClose(tif);
  return 0;
}
