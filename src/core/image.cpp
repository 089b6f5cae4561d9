/*
 * Derives each level's scale from row counts, as level 0's rows over its own, and builds the step
 * lookup and the scale list on that.
 */
#include "core/image.hpp"

#include <cmath>

namespace qv {

const Level& level_at(const LevelMap& levels, std::uint16_t key) {
  const auto found = levels.find(key);
  if (found == levels.end()) throw std::out_of_range(messages::no_such_key);
  return found->second;
}

std::uint64_t _Image::scale(const Level& level) const noexcept {
  const auto base = levels.find(0);
  // Backends never store a level of zero rows; 0 stands for "no finite scale".
  if (base == levels.end() || level.rows == 0) return 0;
  const double ratio = static_cast<double>(base->second.rows) / static_cast<double>(level.rows);
  // Rounding absorbs uneven divisions: 1001 rows over 250 is 4.004, which gives 4.
  return static_cast<std::uint64_t>(std::round(ratio));
}

std::pair<std::uint16_t, std::uint64_t> _Image::level_for_step(std::uint64_t step) const {
  if (levels.empty()) throw std::out_of_range(messages::no_such_key);
  // The first match in map order wins: with scales 1, 4, 16, step 5 gives 16.
  for (const auto& [key, level] : levels)
    if (scale(level) >= step) return {key, scale(level)};
  // No scale reaches step, so the last level answers with a smaller one.
  const auto& [key, level] = *levels.rbegin();
  return {key, scale(level)};
}

std::vector<std::uint64_t> _Image::scales() const noexcept {
  std::vector<std::uint64_t> result;
  result.reserve(levels.size());
  for (const auto& entry : levels) result.push_back(scale(entry.second));
  return result;
}

}  // namespace qv
