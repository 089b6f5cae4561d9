// A remote object (http://, https://, s3://) as a byte source: ranged GETs
// through the process's transport, a block cache for the header and the
// directories, ranges fetched ahead for a read, the object's version pinned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/byte_source.hpp"
#include "remote/settings.hpp"
#include "remote/url.hpp"

namespace qv::remote {

struct Request;

class RemoteFile final : public ByteSource {
 public:
  // One GET of the object's first bytes: its size and version (ETag, else
  // Last-Modified), the start of the block cache. Throws "Failed to open:
  // <url>: <reason>", the URL masked.
  explicit RemoteFile(const std::string& url);
  ~RemoteFile() override;

  const std::string& name() const noexcept override { return name_; }
  std::uint64_t size() const noexcept override { return size_; }
  // Throws "Failed to read N bytes at offset O of <url>: <reason>", or "The
  // file has changed since it was opened: <url>".
  std::size_t read(std::uint64_t offset, std::size_t length, void* destination) const override;
  // The version pinned at open; another once a response showed a change.
  SourceIdentity identity() const override;
  bool replaced() const override { return false; }
  bool remote() const noexcept override { return true; }
  // Cancels every GET in flight; every read from now on fails.
  void stop() const noexcept override;
  std::shared_ptr<Prefetch> prefetch(std::vector<ByteRange> ranges) const override;

  struct Span;
  struct Batch;

 private:
  struct Block {
    std::vector<unsigned char> bytes;
    bool ready = false;
    unsigned generation = 0;  // of the process fetching it
  };
  // A fork takes every file's lock first, so that the child finds none held.
  static void lock_all() noexcept;
  static void unlock_all() noexcept;
  static void renew_in_child() noexcept;
  static void enrol(const RemoteFile* file, bool in);

  std::shared_ptr<Request> request(std::uint64_t offset, std::uint64_t length) const;
  // Fetches the range into `destination` with retries; throws with `prefix`
  // and the reason.
  void fetch(std::uint64_t offset, std::uint64_t length, unsigned char* destination,
             const std::string& prefix, long tried = 0) const;
  // Waits before try `attempt` + 1 of a range that `failed`, as the backoff
  // or its Retry-After says; throws `prefix` + `reason` when the tries or
  // their time (since `start`) would run out.
  void pause_to_retry(const Request& failed, long attempt,
                      std::chrono::steady_clock::time_point start, const std::string& prefix,
                      const std::string& reason) const;
  // Empty when `request` brought the range whole; else the reason, with
  // `retry` set when another try may succeed.
  std::string judge(const Request& request, bool opening, bool& retry) const;
  bool from_prefetch(std::uint64_t offset, std::size_t length, unsigned char* out) const;
  // Whether the block cache holds the range; with the mutex held.
  bool cached(std::uint64_t offset, std::uint64_t length) const;
  bool from_cached_blocks(std::uint64_t offset, std::size_t length, unsigned char* out) const;
  void from_blocks(std::uint64_t offset, std::size_t length, unsigned char* out) const;
  [[noreturn]] void changed() const;
  std::string read_prefix(std::uint64_t offset, std::size_t length) const;

  std::string url_, name_;
  Target target_;
  Settings settings_;
  std::uint64_t size_ = 0;
  std::string etag_, last_modified_;
  bool strong_etag_ = false;
  mutable std::atomic<bool> changed_{false};
  mutable std::atomic<bool> stopped_{false};
  // Waits for `request`, cancelling it when the image closes or the read's
  // interruption check answers "stop"; then throws.
  void await(const std::shared_ptr<Request>& request, const std::string& prefix) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable block_ready_;
  mutable std::map<std::uint64_t, std::shared_ptr<Block>> blocks_;  // by index
  mutable std::vector<std::weak_ptr<Batch>> batches_;
  mutable unsigned read_aheads_ = 0;  // misses that read ahead so far
};

// The requests and bytes the process's transport has seen (for tests).
std::uint64_t requests_made() noexcept;
std::uint64_t bytes_received() noexcept;

}  // namespace qv::remote
