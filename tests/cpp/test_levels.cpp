/*
 * Checks how pyramid levels become scales, which level is picked for a requested step, and which
 * errors the level lookup and the image factory throw. Pyramid fills in only the level table of
 * the image class, so the scale functions run on made-up row counts without any pixels. A scale is
 * the row count of level 0 divided by that of the level, rounded; level_for_step then walks the
 * levels by key.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pytypes.h>  // the result type of read, which no test calls

#include "core/image.hpp"

namespace {

// An image with the given (key, rows) levels and no pixels.
class Pyramid : public qv::_Image {
 public:
  Pyramid(std::initializer_list<std::pair<std::uint16_t, std::uint64_t>> rows) {
    for (const auto& [key, r] : rows) levels[key] = qv::Level{r, r, 3, 256, 256, 3};
  }
  pybind11::buffer read(const qv::Region&) const override { throw std::logic_error("no pixels"); }
};

using Scales = std::vector<std::uint64_t>;

TEST(Scale, RoundsHalvesAwayFromZeroFromRowsAlone) {
  const Pyramid image{{0, 800}, {1, 400}, {2, 320}, {3, 199}, {4, 50}, {5, 1600}, {6, 1601}};
  // 800 / 320 = 2.5 rounds to 3 and 800 / 1600 = 0.5 to 1, while 800 / 1601 falls just below a
  // half and gives 0.
  EXPECT_EQ(image.scales(), (Scales{1, 2, 3, 4, 16, 1, 0}));
}

TEST(Scale, IgnoresColumns) {
  Pyramid image{{0, 800}, {1, 200}};
  image.levels[1].cols = 7;
  EXPECT_EQ(image.scale(image.levels[1]), 4u);
}

TEST(LevelForStep, TakesTheFirstLevelInKeyOrderThatReachesTheStep) {
  const Pyramid image{{0, 4000}, {1, 1000}, {2, 250}};  // scales 1, 4, 16
  const std::vector<std::pair<std::uint64_t, std::uint16_t>> expected = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {16, 2}, {17, 2}, {1000, 2}};
  for (const auto& [step, key] : expected) {
    const auto chosen = image.level_for_step(step);
    EXPECT_EQ(chosen.first, key) << "step " << step;
    EXPECT_EQ(chosen.second, image.scale(image.levels.at(key))) << "step " << step;
  }
}

TEST(LevelForStep, WalksKeysNotScales) {
  const Pyramid image{{0, 1600}, {2, 100}, {3, 400}};  // scales 1, 16, 4
  EXPECT_EQ(image.scales(), (Scales{1, 16, 4}));
  // Key 2 is met first and its scale 16 reaches the step, although the scale 4 of key 3 would be
  // closer. Step 17 is beyond all scales and gets the last key, not the largest scale.
  EXPECT_EQ(image.level_for_step(2), (std::pair<std::uint16_t, std::uint64_t>{2, 16}));
  EXPECT_EQ(image.level_for_step(17), (std::pair<std::uint16_t, std::uint64_t>{3, 4}));
}

TEST(LevelForStep, FallsBackToALevelOfScaleZero) {
  const Pyramid image{{0, 100}, {1, 50}, {2, 500}};  // scales 1, 2, 0
  EXPECT_EQ(image.level_for_step(3), (std::pair<std::uint16_t, std::uint64_t>{2, 0}));
}

TEST(LevelAt, ReportsAMissingKeyWithTheMapMessage) {
  const Pyramid image{{0, 100}};
  try {
    qv::level_at(image.levels, 1);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

TEST(Registry, HoldsTheTiffExtensionsAndRefusesOthersBeforeOpening) {
  const auto& registry = qv::Factory<qv::_Image>::registry();
  for (const char* extension : {".svs", ".tif", ".tiff"}) EXPECT_EQ(registry.count(extension), 1u);
  EXPECT_EQ(registry.size(), 3u);
  // None of these files exists, so the extension message shows that the check comes before
  // opening. It is case-sensitive and goes by the last suffix.
  for (const char* path : {"missing.png", "missing.SVS", "missing", "missing.tif.gz"}) {
    try {
      qv::_Image::make(path);
      FAIL() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported extension") << path;
    }
  }
  try {
    qv::_Image::make("/nonexistent/missing.tif");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open: /nonexistent/missing.tif");
  }
}

}  // namespace
