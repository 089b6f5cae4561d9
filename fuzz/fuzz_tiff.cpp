// Opens arbitrary bytes as a TIFF file the way Image(path) does, through
// the backend registry, and reads a few regions of every level.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/image.hpp"
#include "read/region_read.hpp"

namespace {

std::string path;

// Regions of at most `side` pixels a side: the top-left corner, one across
// the tile boundary nearest the middle, and one over the bottom-right edge.
// Reads `region` through the read path into a buffer of its own, as a read
// from Python does (without the interpreter).
void read(const qv::_Image& image, const qv::Region& region) {
  const auto& backend = dynamic_cast<const qv::TileBackend&>(image);
  const qv::RegionPlan plan = qv::plan_region(backend, region);
  qv::visit_dtype(
      [&](auto sample) {
        using Sample = decltype(sample);
        const std::uint64_t cols = region.x1 - region.x0, channels = plan.level->channels;
        std::vector<Sample> pixels((region.y1 - region.y0) * cols * channels);
        const qv::Output<Sample> out{reinterpret_cast<std::uint8_t*>(pixels.data()),
                                     cols * channels * sizeof(Sample), channels * sizeof(Sample)};
        qv::read_region<Sample>(backend, plan, out, {});
      },
      image.dtype);
}

void read_level(const qv::_Image& image, std::uint16_t key, const qv::Level& level) {
  static constexpr std::uint64_t side = 48;
  const auto clip = [](std::uint64_t n) { return std::min(n, side); };
  const std::uint64_t my = level.rows / 2 - level.rows / 2 % level.tile_rows;
  const std::uint64_t mx = level.cols / 2 - level.cols / 2 % level.tile_cols;
  const qv::Region regions[] = {
      {0, 0, clip(level.rows), clip(level.cols), key},
      {my - std::min(my, side / 2), mx - std::min(mx, side / 2), my + side / 2, mx + side / 2, key},
      {level.rows - clip(level.rows), level.cols - clip(level.cols), level.rows + 5, level.cols + 5,
       key},
  };
  for (const auto& region : regions) read(image, region);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path dir =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  path = (dir / ("quorvane-fuzz-" + std::to_string(getpid()) + ".tif")).string();
  std::atexit([] { std::remove(path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    if (!file || std::fwrite(data, 1, size, file.get()) != size) std::abort();
  }
  try {
    const auto image = qv::_Image::make(path);
    image->scales();
    for (const auto& [key, level] : image->levels) {
      try {
        read_level(*image, key, level);
      } catch (const std::exception&) {
        // A damaged level: the others are still read.
      }
    }
  } catch (const std::exception&) {
    // Refusals and read failures are the expected outcome of most inputs.
  }
  return 0;
}
