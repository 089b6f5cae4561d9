// The process's HTTP transport, which every remote source shares: a few
// lanes, each a libcurl multi handle driven by a transfer thread of its own
// (its connections, HTTP/2 multiplexing), the cap on connections per host
// split between them. A request is one ranged GET into memory its caller
// owns; the caller waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/settings.hpp"

namespace qv::remote {

// One ranged GET: bytes [offset, offset + length) of `url` into
// `destination`, which must hold `length` bytes until the request is done.
struct Request {
  // What to ask for.
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string sigv4;                 // CURLOPT_AWS_SIGV4's provider, "" when unsigned
  std::string user, password;        // the signing keys with sigv4
  bool follow_redirects = true;
  Settings settings;  // timeouts, redirects, the CA bundle
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  unsigned char* destination = nullptr;  // into `owned` unless set otherwise
  std::vector<unsigned char> owned;      // a buffer that lives as long as the request

  // What came back (the last response, after any redirects).
  long status = 0;
  std::string reason;  // the status line's words, "" when it had none (HTTP/2)
  int curl_code = 0;   // CURLcode
  long os_errno = 0;   // the system's reason for a failed connect
  std::string curl_error;
  std::uint64_t received = 0;
  bool whole_body = false;  // a 200 to the range: stopped at its first bytes
  bool overflow = false;    // more bytes than asked for
  bool has_range = false;   // a Content-Range came back: its first and last byte, total
  std::uint64_t range_first = 0, range_last = 0, total = 0;
  std::string etag, last_modified;
  long retry_after = -1;  // seconds; -1 when absent

  // Completion.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::atomic<bool> cancelled{false};
  std::atomic<unsigned> lane{0};  // the lane it was submitted to
};

// The process-wide transport (a forked child makes its own, with fresh
// connections, and leaves the parent's untouched).
class Transport {
 public:
  static Transport& instance();

  // Starts `request`; it completes on the transfer thread.
  void submit(const std::shared_ptr<Request>& request);
  // Stops `request` if it is still running; it then completes at once as
  // cancelled (curl_code CURLE_ABORTED_BY_CALLBACK).
  void cancel(const std::shared_ptr<Request>& request);

  // The requests started in this process so far (for tests and benchmarks).
  static std::uint64_t requests() noexcept;
  static std::uint64_t bytes() noexcept;

  // The lanes a transport of a process that may use `cpus` CPUs has: one
  // transfer thread serves loopback and near stores at some 70 us of CPU a
  // request (most of it the kernel's TCP), which one read of 64 patches
  // (some 120 requests) waits through in turn; a few share that out, and
  // stay few against the decoders.
  static unsigned lanes_for(std::size_t cpus) noexcept;

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

 private:
  Transport();
  struct State;
  static void run(State& state) noexcept;
  std::vector<State*> lanes_;  // never freed: their threads may outlive static destruction
  std::atomic<unsigned> next_{0};
};

// Counts the forks this process descends from: a request, a block or a
// batch of another generation is one the parent's threads were serving.
unsigned process_generation() noexcept;

// Waits for `request` until it is done or `deadline` passes; true when done.
bool wait_for(Request& request, std::chrono::steady_clock::time_point deadline);

}  // namespace qv::remote
