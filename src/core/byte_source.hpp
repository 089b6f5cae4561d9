// Where a slide's bytes come from: one small interface that a format reads
// through, so that a local file and a remote object are the same to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {

// What tells one state of a source from another. A local file fills in its
// device, inode and modification time; a remote object its version as the
// server names it (the ETag, or else Last-Modified) and leaves the rest 0.
// Two identities are equal when they are of one object in one state.
struct SourceIdentity {
  std::uint64_t size = 0;
  std::uint64_t device = 0, inode = 0;
  std::int64_t mtime_seconds = 0, mtime_nanoseconds = 0;
  std::string version;

  bool operator==(const SourceIdentity& other) const noexcept {
    return size == other.size && device == other.device && inode == other.inode &&
           mtime_seconds == other.mtime_seconds && mtime_nanoseconds == other.mtime_nanoseconds &&
           version == other.version;
  }
  bool operator!=(const SourceIdentity& other) const noexcept { return !(*this == other); }
};

// A run of bytes of a source.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Ranges a source was told a read will need, fetched ahead while it lives;
// cancel() stops what is still in flight.
class Prefetch {
 public:
  virtual ~Prefetch() = default;
  virtual void cancel() noexcept = 0;
};

// Whether a thread that waits for a source's bytes should give up: a read
// sets its interruption check on its calling thread while it runs, so that
// a wait on the network ends within a check's time (Ctrl-C).
class StopWaiting {
 public:
  explicit StopWaiting(const std::function<bool()>& stop) noexcept : previous_(current()) {
    current() = &stop;
  }
  ~StopWaiting() { current() = previous_; }
  StopWaiting(const StopWaiting&) = delete;
  StopWaiting& operator=(const StopWaiting&) = delete;

  // The calling thread's check; false where none is set.
  static bool now() { return current() && *current() && (*current())(); }

 private:
  static const std::function<bool()>*& current() noexcept {
    thread_local const std::function<bool()>* check = nullptr;
    return check;
  }
  const std::function<bool()>* previous_;
};

// The bytes of one object, read at positions. Every call is const and
// thread-safe against every other, itself included: many threads read one
// source at once, as with pread, and nothing keeps a position between calls
// (a reader that wants one keeps its own). Only destruction must not overlap
// another call. A source must stay usable in a forked child, which reads
// on through the handles it inherits.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The name it was opened by, for messages: a local file's path as given.
  virtual const std::string& name() const noexcept = 0;

  // Its size in bytes when it was opened.
  virtual std::uint64_t size() const noexcept = 0;

  // Reads `length` bytes at `offset` into `destination` and returns how
  // many it read: fewer only when the object ends first (0 at or past its
  // end). Throws std::runtime_error, naming the source and the reason, when
  // the bytes cannot be read.
  virtual std::size_t read(std::uint64_t offset, std::size_t length, void* destination) const = 0;

  // Its identity now, to compare with one taken earlier: equal while the
  // object is unchanged. Throws std::runtime_error when it cannot be told.
  virtual SourceIdentity identity() const = 0;

  // Whether its name now names another object than the one being read (a
  // file renamed over the path). A name that names nothing any more is not
  // a replacement: the object opened reads on as it was.
  virtual bool replaced() const = 0;

  // Ends the transfers in flight and fails every later read: the image
  // that reads the source was closed. A local file reads on.
  virtual void stop() const noexcept {}

  // Whether reads go over a network, where fetching ranges ahead pays.
  virtual bool remote() const noexcept { return false; }

  // Tells the source that `ranges` will be read soon: a remote one starts
  // fetching them all at once and serves their reads from what arrives,
  // while the result lives. A local one does nothing and returns null.
  virtual std::shared_ptr<Prefetch> prefetch(std::vector<ByteRange> ranges) const {
    (void)ranges;
    return nullptr;
  }
};

}  // namespace qv
