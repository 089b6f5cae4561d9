/* The decoder-bound limit in C: patches per second when nothing but libtiff
 * reads and decodes the tiles each patch touches, one handle per thread.
 *
 *   limit SLIDE SIZE THREADS SECONDS COORDS [DIRECTORY]
 *
 * COORDS holds (y, x) pairs of little-endian int32, the patch corners in
 * DIRECTORY (0 when absent); a patch is cut at the directory's edges, so
 * that SIZE past the image size with the corner (0, 0) reads it whole. Each thread takes every
 * THREADS-th patch and decodes, tile by tile, into one buffer of its own (JPEG YCbCr tiles come out
 * as RGB, as libtiff's RGBA interface would ask libjpeg for them), until SECONDS have passed.
 * Prints the patches per second of all threads.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <tiffio.h>

static const char* slide;
static int size, threads, directory;
static double seconds;
static int32_t* coords;
static long patches;

struct job {
  int index;
  long done;
  int failed;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static pthread_barrier_t start;

static void* run(void* arg) {
  struct job* job = arg;
  TIFFSetErrorHandler(NULL);
  TIFF* tif = TIFFOpen(slide, "rm");
  if (!tif) {
    job->failed = 1;
    pthread_barrier_wait(&start);
    return NULL;
  }
  if (directory && !TIFFSetDirectory(tif, (uint16_t)directory)) job->failed = 1;
  uint16_t photometric = 0, compression = 0;
  uint32_t tw = 0, th = 0, width = 0, length = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const tmsize_t tile_size = TIFFTileSize(tif);
  void* buffer = _TIFFmalloc(tile_size);
  pthread_barrier_wait(&start);
  const double end = now() + seconds;
  for (long p = job->index; p < patches; p += threads) {
    const uint32_t y = (uint32_t)coords[2 * p], x = (uint32_t)coords[2 * p + 1];
    const uint32_t y_end = y + size < length ? y + size : length;
    const uint32_t x_end = x + size < width ? x + size : width;
    for (uint32_t ty = y - y % th; ty < y_end; ty += th)
      for (uint32_t tx = x - x % tw; tx < x_end; tx += tw)
        if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), buffer, tile_size) < 0)
          job->failed = 1;
    ++job->done;
    if (now() > end) break;
  }
  _TIFFfree(buffer);
  TIFFClose(tif);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: %s SLIDE SIZE THREADS SECONDS COORDS [DIRECTORY]\n", argv[0]);
    return 2;
  }
  slide = argv[1];
  size = atoi(argv[2]);
  threads = atoi(argv[3]);
  seconds = atof(argv[4]);
  directory = argc == 7 ? atoi(argv[6]) : 0;
  FILE* f = fopen(argv[5], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  patches = ftell(f) / 8;
  fseek(f, 0, SEEK_SET);
  coords = malloc(patches * 8);
  if (!coords || fread(coords, 8, patches, f) != (size_t)patches) return 1;
  fclose(f);

  pthread_t* ids = malloc(threads * sizeof *ids);
  struct job* jobs = calloc(threads, sizeof *jobs);
  pthread_barrier_init(&start, NULL, threads + 1);
  for (int i = 0; i < threads; ++i) {
    jobs[i].index = i;
    pthread_create(&ids[i], NULL, run, &jobs[i]);
  }
  pthread_barrier_wait(&start);
  const double begin = now();
  long done = 0;
  int failed = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ids[i], NULL);
    done += jobs[i].done;
    failed |= jobs[i].failed;
  }
  const double elapsed = now() - begin;
  if (failed) {
    fprintf(stderr, "a tile failed to decode\n");
    return 1;
  }
  printf("%.3f\n", done / elapsed);
  return 0;
}
