// A local regular file as a byte source: one descriptor, read with pread.
#pragma once

#include <filesystem>
#include <string>

#include "core/byte_source.hpp"
#include "core/regular_file.hpp"

namespace qv {

// Owns its descriptor (closed with it). Reads are positioned, so threads
// and forked children that share the descriptor never move each other's
// reads; the descriptor is closed on exec.
class LocalFile final : public ByteSource {
 public:
  // Opens `path` with open_regular_file: throws "Failed to open: " + path
  // when it cannot be opened or is not a regular file (a FIFO, a device).
  explicit LocalFile(const std::filesystem::path& path);

  const std::string& name() const noexcept override { return name_; }
  std::uint64_t size() const noexcept override { return size_; }
  // Throws "Failed to read N bytes at offset O of <path>: <reason>".
  std::size_t read(std::uint64_t offset, std::size_t length, void* destination) const override;
  // Device, inode, size and modification time of the open file: one fstat.
  // Throws "Failed to inspect the open file: <path>: <reason>".
  SourceIdentity identity() const override;
  // One stat of the path: true when it names another file than the open one.
  bool replaced() const override;

 private:
  std::filesystem::path path_;
  std::string name_;
  Descriptor file_;
  std::uint64_t size_ = 0;
};

}  // namespace qv
