// The module's buffers handed to NumPy.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <pybind11/embed.h>

#include "python/arrays.hpp"

namespace py = pybind11;

namespace {

TEST(AsArray, RefusesBytesThatDoNotFillTheShape) {
  py::scoped_interpreter interpreter;
  try {
    qv::as_array(std::vector<std::uint8_t>(11), {2, 2, 3});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Size of container doesn't match shape");
  }
}

}  // namespace
