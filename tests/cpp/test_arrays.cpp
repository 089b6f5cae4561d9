// The module's buffers handed to NumPy.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <pybind11/embed.h>

#include "python/arrays.hpp"

namespace py = pybind11;

namespace {

// One interpreter for the whole program, started by the first test: NumPy
// cannot be imported again into a second one.
void start_interpreter() { static const py::scoped_interpreter interpreter; }

TEST(AsArray, RefusesBytesThatDoNotFillTheShape) {
  start_interpreter();
  try {
    qv::as_array(std::vector<std::uint8_t>(11), {2, 2, 3});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Size of container doesn't match shape");
  }
}

// The memory a read fills becomes the array itself: writable, C-contiguous,
// of the shape and dtype asked for, zeroed when asked, owned by its base.
TEST(ResultMemory, BecomesAWritableArrayWithoutACopy) {
  start_interpreter();
  for (const std::vector<std::uint64_t>& shape :
       {std::vector<std::uint64_t>{3, 5, 4}, {2, 3, 5, 1}, {0, 7, 3}, {4, 0, 3}}) {
    qv::ResultMemory memory = qv::result_memory<std::uint16_t>(shape, true);
    std::uint8_t* data = memory.data();
    std::uint64_t size = 1;
    for (const std::uint64_t extent : shape) size *= extent;
    ASSERT_EQ(memory.bytes(), size * 2);
    for (std::uint64_t i = 0; i < memory.bytes(); ++i) ASSERT_EQ(data[i], 0);
    if (size) data[memory.bytes() - 2] = 7;  // the last sample, little-endian
    const py::array array = memory.to_numpy(py::dtype::of<std::uint16_t>());
    EXPECT_EQ(memory.data(), nullptr);  // the array's now
    EXPECT_EQ(array.data(), data);
    EXPECT_TRUE(array.dtype().is(py::dtype::of<std::uint16_t>()));
    EXPECT_TRUE(array.writeable());
    EXPECT_TRUE(array.flags() & py::array::c_style);
    ASSERT_EQ(static_cast<std::size_t>(array.ndim()), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
      EXPECT_EQ(static_cast<std::uint64_t>(array.shape(static_cast<py::ssize_t>(i))), shape[i]);
    if (size) EXPECT_EQ(py::int_(array.attr("max")()).cast<int>(), 7);
    EXPECT_TRUE(py::isinstance<py::capsule>(array.base()));
  }
}

TEST(ResultMemory, RefusesWhatNumPyRefusesWithItsMessages) {
  start_interpreter();
  try {
    qv::result_memory<float>({std::uint64_t{1} << 62, 2, 1}, false);
    FAIL() << "no exception";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(),
                 "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
                 "possible size.");
  }
  try {
    qv::result_memory<float>({std::uint64_t{1} << 40, 1024, 4}, true);
    FAIL() << "no exception";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_MemoryError));
    EXPECT_STREQ(e.what(),
                 "MemoryError: Unable to allocate 16.0 PiB for an array with shape "
                 "(1099511627776, 1024, 4) and data type float32");
  }
}

}  // namespace
