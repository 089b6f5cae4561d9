// The main chain of directories, followed to its end.
#pragma once

#include <cstdint>

#include <tiffio.h>

namespace qv {

// The number of directories in the main chain of `tiff`, as libtiff counts
// them; a chain that loops back to a directory already counted ends there.
// A chain libtiff cannot follow to its end (a directory past the end of the
// file, or one whose entry count or link it cannot read, as in a truncated
// file) is refused with "Failed to read directory <index>: <libtiff's
// reason>", rather than opening with the directories after it missing.
std::uint64_t count_directories(TIFF* tiff);

}  // namespace qv
