/*
 * Reads a remote object by HTTP byte ranges. The constructor learns size and version from a first
 * GET; read then tries the cached blocks, next the GETs that prefetch started, and last the
 * network, through the block cache for short reads and straight into the caller's memory for long
 * ones. GETs are built by request, waited for by await and judged by judge, whose verdict leads to
 * pause_to_retry or an exception. mutex_ guards the blocks and batches and is released while bytes
 * travel. Fork handlers keep the locks usable in a child process.
 */
#include "remote/remote_file.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "core/messages.hpp"
#include "remote/transport.hpp"

namespace qv::remote {
namespace {

using Clock = std::chrono::steady_clock;

// The header and the directories come in blocks of this size; the first
// GET asks for this much.
constexpr std::uint64_t block_size = 64 * 1024;
constexpr std::uint64_t first_read = 256 * 1024;
constexpr std::size_t most_blocks = 256;  // 16 MiB per image
// The first misses read this much ahead.
constexpr std::uint64_t open_read_ahead = 512 * 1024;
constexpr unsigned open_read_aheads = 4;
// Ranges of a read merged into one GET up to this size.
constexpr std::uint64_t most_merged = 1024 * 1024;

// Stands in when a response carries no phrase of its own, as in HTTP/2; status_text leaves out an
// empty one.
const char* reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string status_text(const Request& request) {
  std::string text = "HTTP " + std::to_string(request.status);
  const std::string words = request.reason.empty() ? reason_phrase(request.status) : request.reason;
  return words.empty() ? text : text + " " + words;
}

// How often a wait for bytes looks at the image's closing and the read's
// interruption check.
constexpr std::chrono::milliseconds check_every{20};

// The spread keeps reads that failed together from retrying together; each thread has its own
// generator, so no lock is needed.
double jitter() {
  thread_local std::mt19937 random(std::random_device{}());
  return std::uniform_real_distribution<double>(0.5, 1.0)(random);
}

}  // namespace

// A merged range of a prefetch and its GET.
// The GET ahead failed in a way another try may mend: the first reader that
// needs its bytes tries the whole span again, the others wait for it.
struct Retried {
  std::mutex mutex;
  bool done = false;
  std::vector<unsigned char> bytes;
  std::string failure;  // the span's retries failed: every read of it fails so
};

// One GET of a batch. Its pointers are shared so that a reader can use them after releasing
// mutex_, even if the batch goes.
struct RemoteFile::Span {
  std::uint64_t offset = 0, length = 0;
  std::shared_ptr<Request> request;
  std::shared_ptr<Retried> retried = std::make_shared<Retried>();
};

// Dropping the last pointer to a batch cancels its GETs still in flight. The generation lets a
// child process tell a batch inherited through a fork from one of its own.
struct RemoteFile::Batch final : Prefetch {
  std::vector<Span> spans;  // by offset
  unsigned generation = process_generation();
  ~Batch() override { cancel(); }
  void cancel() noexcept override {
    for (Span& span : spans)
      if (span.request) {
        bool done = false;
        {
          std::lock_guard<std::mutex> lock(span.request->mutex);
          done = span.request->done;
        }
        if (!done) Transport::instance().cancel(span.request);
      }
  }
};

RemoteFile::RemoteFile(const std::string& url)
    : url_(url), name_(masked(url)), target_(resolve(url)) {
  try {
    settings_ = Settings::from_environment();
  } catch (const std::exception& error) {
    throw std::runtime_error(messages::failed_to_open + name_ + ": " + error.what());
  }
  auto first = request(0, first_read);
  Transport& transport = Transport::instance();
  const std::string prefix = messages::failed_to_open + name_ + ": ";
  const auto start = Clock::now();
  for (long attempt = 1;; ++attempt) {
    transport.submit(first);
    await(first, prefix);
    bool retry = false;
    const std::string reason = judge(*first, true, retry);
    if (reason.empty()) break;
    if (!retry) throw std::runtime_error(prefix + reason);
    pause_to_retry(*first, attempt, start, prefix, reason);
    first = request(0, first_read);
  }
  size_ = first->total;
  etag_ = first->etag;
  last_modified_ = first->last_modified;
  // If-Match compares strongly, so a weak tag (W/...) would never match and later GETs would fail
  // with 412. request sends only a strong tag; judge compares either kind itself.
  strong_etag_ = !etag_.empty() && etag_.compare(0, 2, "W/") != 0;
  // The bytes received are the first blocks.
  const std::uint64_t got = first->received;
  for (std::uint64_t index = 0; index * block_size < got; ++index) {
    auto block = std::make_shared<Block>();
    const std::uint64_t start = index * block_size;
    const std::uint64_t end = std::min(got, start + block_size);
    // Only the file's last block may be short: of 100000 bytes, block 0 holds 65536 and block 1
    // the other 34464, kept because its end equals size_.
    if (end < start + block_size && end != size_) break;  // a partial block: fetched again
    block->bytes.assign(first->owned.begin() + start, first->owned.begin() + end);
    block->ready = true;
    blocks_.emplace(index, std::move(block));
  }
  // Done last: a constructor that throws runs no destructor, and the set would keep a pointer to a
  // dead object.
  enrol(this, true);
}

namespace {
struct Files {
  std::mutex mutex;
  std::set<const RemoteFile*> members;
};
Files*& files_slot() noexcept {
  static Files* files = nullptr;
  return files;
}
}  // namespace

void RemoteFile::enrol(const RemoteFile* file, bool in) {
  static Files* const files = [] {
    pthread_atfork(lock_all, unlock_all, renew_in_child);
    return files_slot() = new Files;  // never destroyed: files may outlive static destruction
  }();
  std::lock_guard<std::mutex> lock(files->mutex);
  if (in)
    files->members.insert(file);
  else
    files->members.erase(file);
}

// Runs in the parent just before a fork: with these locks held, the child's copy has no block map
// or batch list caught halfway through a change. The set's lock comes first, so no file joins or
// leaves meanwhile.
void RemoteFile::lock_all() noexcept {
  Files* files = files_slot();
  files->mutex.lock();
  for (const RemoteFile* file : files->members) file->mutex_.lock();
}

void RemoteFile::unlock_all() noexcept {
  Files* files = files_slot();
  for (const RemoteFile* file : files->members) file->mutex_.unlock();
  files->mutex.unlock();
}

// The parent's threads that waited for a block are not in the child: a
// fresh condition variable, as the old one still counts them.
void RemoteFile::renew_in_child() noexcept {
  for (const RemoteFile* file : files_slot()->members)
    new (&file->block_ready_) std::condition_variable;
  // The child's one thread is the copy of the one that took these locks in lock_all, so it may
  // release them.
  unlock_all();
}

// Leaves the set before the members are destroyed, so that a fork cannot lock a dead mutex.
RemoteFile::~RemoteFile() { enrol(this, false); }

// Returns once the request has ended, well or badly; judge then tells which. A closed image or a
// stopped read makes it throw instead.
void RemoteFile::await(const std::shared_ptr<Request>& request, const std::string& prefix) const {
  while (!wait_for(*request, Clock::now() + check_every)) {
    if (!stopped_ && !StopWaiting::now()) continue;
    Transport::instance().cancel(request);
    // Its bytes may be the caller's: the transfer ends before they go.
    while (!wait_for(*request, Clock::now() + check_every)) {
    }
    throw std::runtime_error(prefix + (stopped_ ? "the image was closed" : "the read was stopped"));
  }
}

// Raises the flag, which await and pause_to_retry check about every 20 ms, then cancels the GETs
// ahead of batches still alive. It does not itself wait for reads under way to leave.
void RemoteFile::stop() const noexcept {
  stopped_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& weak : batches_)
    if (auto batch = weak.lock()) batch->cancel();
}

std::shared_ptr<Request> RemoteFile::request(std::uint64_t offset, std::uint64_t length) const {
  auto made = std::make_shared<Request>();
  made->url = target_.url;
  made->headers = target_.headers;
  // Makes the server answer 412 rather than send bytes of a newer version; judge reports that as a
  // change.
  if (strong_etag_) made->headers.push_back("If-Match: " + etag_);
  made->sigv4 = target_.sigv4;
  made->user = target_.user;
  made->password = target_.password;
  made->follow_redirects = target_.follow_redirects;
  made->settings = settings_;
  made->offset = offset;
  made->length = length;
  made->owned.resize(static_cast<std::size_t>(length));
  made->destination = made->owned.data();
  return made;
}

// Gives the reason a finished request failed, or an empty string when its bytes can be used; retry
// tells whether another try may help. With opening set, nothing is compared with size_, etag_ or
// last_modified_, which are not known yet. Sets changed_ when the answer shows another version.
std::string RemoteFile::judge(const Request& request, bool opening, bool& retry) const {
  retry = false;
  const int code = request.curl_code;
  if (request.cancelled) return "the read was stopped";
  if (request.whole_body) return "the server does not serve byte ranges";
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && request.overflow)) {
    if (request.status == 412) {
      changed_ = true;
      return "changed";
    }
    if (request.status == 200) return "the server does not serve byte ranges";
    if (request.status != 206) {
      retry = request.status >= 500 || request.status == 429 || request.status == 408;
      return status_text(request);
    }
    const std::uint64_t last = request.offset + request.length - 1;
    // A value the response leaves out is not held against it. Last-Modified counts only when the
    // object gave no ETag at opening.
    if (!opening && ((request.total && request.total != size_) ||
                     (!etag_.empty() && !request.etag.empty() && request.etag != etag_) ||
                     (etag_.empty() && !last_modified_.empty() && !request.last_modified.empty() &&
                      request.last_modified != last_modified_))) {
      changed_ = true;
      return "changed";
    }
    // An object may end before the first GET's range: 100000 bytes asked for as 0-262143 come back
    // as 0-99999, and 99999 + 1 is the total, so the short answer is accepted.
    const bool ends_early = opening && request.total && request.range_last + 1 == request.total;
    if (request.overflow || !request.has_range || request.range_first != request.offset ||
        (request.range_last != last && !ends_early) || (opening && request.total == 0)) {
      retry = true;
      return request.has_range ? "the server sent bytes " + std::to_string(request.range_first) +
                                     "-" + std::to_string(request.range_last) + " for bytes " +
                                     std::to_string(request.offset) + "-" + std::to_string(last)
                               : "the server sent no Content-Range for bytes " +
                                     std::to_string(request.offset) + "-" + std::to_string(last);
    }
    if (request.received != request.range_last - request.range_first + 1) {
      retry = true;
      return "the response ended after " + std::to_string(request.received) + " of " +
             std::to_string(request.range_last - request.range_first + 1) + " bytes";
    }
    return "";
  }
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "TLS certificate verification failed: " + request.curl_error;
    case CURLE_COULDNT_CONNECT:
      if (request.os_errno == ECONNREFUSED) return "connection refused";
      retry = true;
      return request.curl_error;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      retry = true;
      return request.curl_error;
    default:
      return request.curl_error;
  }
}

void RemoteFile::changed() const {
  changed_ = true;
  throw std::runtime_error(messages::file_changed + name_);
}

std::string RemoteFile::read_prefix(std::uint64_t offset, std::size_t length) const {
  return "Failed to read " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
         " of " + name_ + ": ";
}

// Reads the range straight into destination, trying again while judge and pause_to_retry allow.
// tried is the number of tries already spent: from_prefetch passes 1, so that its GET ahead counts
// towards the limit.
void RemoteFile::fetch(std::uint64_t offset, std::uint64_t length, unsigned char* destination,
                       const std::string& prefix, long tried) const {
  Transport& transport = Transport::instance();
  const auto start = Clock::now();
  for (long attempt = tried + 1;; ++attempt) {
    auto made = request(offset, length);
    made->destination = destination;
    made->owned.clear();
    transport.submit(made);
    await(made, prefix);
    bool retry = false;
    const std::string reason = judge(*made, false, retry);
    if (reason.empty()) return;
    if (changed_) changed();
    if (!retry) throw std::runtime_error(prefix + reason);
    pause_to_retry(*made, attempt, start, prefix, reason);
  }
}

void RemoteFile::pause_to_retry(const Request& failed, long attempt, Clock::time_point start,
                                const std::string& prefix, const std::string& reason) const {
  // Exponential backoff from 0.1 s, at most 10 s, with jitter; or the
  // server's Retry-After.
  const double backoff = std::min(10.0, 0.05 * static_cast<double>(1L << std::min(attempt, 10L)));
  // The backoff is 0.05 * 2 = 0.1 s after try 1 and 0.2 s after try 2; after try 8, 12.8 s is cut
  // to 10. Jitter takes away up to half. A Retry-After is used as it stands.
  const double delay =
      failed.retry_after >= 0 ? static_cast<double>(failed.retry_after) : backoff * jitter();
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  // Gives up at once when the delay would overrun the time allowed, rather than sleep first and
  // then fail.
  if (attempt >= settings_.tries || spent + delay > settings_.retry_seconds)
    throw std::runtime_error(prefix + reason);
  const auto resume = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(delay));
  while (Clock::now() < resume) {
    if (stopped_ || StopWaiting::now())
      throw std::runtime_error(prefix +
                               (stopped_ ? "the image was closed" : "the read was stopped"));
    std::this_thread::sleep_for(std::min<Clock::duration>(check_every, resume - Clock::now()));
  }
}

SourceIdentity RemoteFile::identity() const {
  SourceIdentity identity;
  identity.size = size_;
  identity.version = etag_.empty() ? last_modified_ : etag_;
  // Makes this identity differ from one taken before the change was noticed, though size and tag
  // are still those from opening.
  if (changed_) identity.version += "\n(changed)";
  return identity;
}

// Serves the read from one span that holds all of it; false means that no usable batch has one.
// The lock covers only the search, not the wait for the bytes.
bool RemoteFile::from_prefetch(std::uint64_t offset, std::size_t length, unsigned char* out) const {
  std::shared_ptr<Request> found;
  std::shared_ptr<Retried> retried;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto batch = batches_.begin(); batch != batches_.end();) {
      auto live = batch->lock();
      if (!live) {
        batch = batches_.erase(batch);
        continue;
      }
      ++batch;
      if (live->generation != process_generation()) continue;  // the parent's, at a fork
      const auto& spans = live->spans;
      // Finds the last span starting at or before offset. With spans 0-99 and 200-299, 20 bytes at
      // 250 end at 270, inside the second; at 290 they would end at 310, so this batch is passed
      // over.
      auto at = std::upper_bound(spans.begin(), spans.end(), offset,
                                 [](std::uint64_t o, const Span& s) { return o < s.offset; });
      if (at == spans.begin()) continue;
      --at;
      if (offset + length <= at->offset + at->length) {
        found = at->request;
        retried = at->retried;
        break;
      }
    }
  }
  if (!found) return false;
  await(found, read_prefix(offset, length));
  bool retry = false;
  const std::string reason = judge(*found, false, retry);
  if (reason.empty()) {
    std::memcpy(out, found->owned.data() + (offset - found->offset), length);
    return true;
  }
  if (changed_) changed();
  const std::uint64_t first = found->offset, count = found->length;
  if (!retry) throw std::runtime_error(read_prefix(first, count) + reason);
  std::lock_guard<std::mutex> lock(retried->mutex);
  if (!retried->failure.empty()) throw std::runtime_error(retried->failure);
  if (!retried->done) {
    try {
      pause_to_retry(*found, 1, Clock::now(), read_prefix(first, count), reason);
      retried->bytes.resize(static_cast<std::size_t>(count));
      // The GET ahead was the first try.
      fetch(first, count, retried->bytes.data(), read_prefix(first, count), 1);
    } catch (const std::exception& error) {
      retried->failure = error.what();
      throw;
    }
    retried->done = true;
  }
  std::memcpy(out, retried->bytes.data() + (offset - first), length);
  return true;
}

// Needs mutex_ held and a length above 0. For 1000 bytes at 65000 the last byte is 65999, so
// blocks 0 and 1 must both be ready.
bool RemoteFile::cached(std::uint64_t offset, std::uint64_t length) const {
  for (std::uint64_t index = offset / block_size; index <= (offset + length - 1) / block_size;
       ++index) {
    const auto at = blocks_.find(index);
    if (at == blocks_.end() || !at->second->ready) return false;
  }
  return true;
}

// The lock is dropped between the check and the copy; a block evicted in that gap is fetched again
// by from_blocks.
bool RemoteFile::from_cached_blocks(std::uint64_t offset, std::size_t length,
                                    unsigned char* out) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cached(offset, length)) return false;
  }
  from_blocks(offset, length, out);
  return true;
}

// Each round looks at every block of the range. If some are missing, it fetches one run of them;
// if the rest are only on their way in other threads, it waits; once all are ready, it leaves the
// loop and copies.
void RemoteFile::from_blocks(std::uint64_t offset, std::size_t length, unsigned char* out) const {
  const std::uint64_t first = offset / block_size, last = (offset + length - 1) / block_size;
  // The blocks found or fetched so far stay held across the rounds: the
  // cache may drop them meanwhile (it is full), and the read must still end.
  std::vector<std::shared_ptr<Block>> held(static_cast<std::size_t>(last - first + 1));
  std::unique_lock<std::mutex> lock(mutex_);
  for (int round = 0;; ++round) {
    std::uint64_t missing_first = 0, missing_last = 0;
    bool missing = false, waiting = false;
    for (std::uint64_t index = first; index <= last; ++index) {
      std::shared_ptr<Block>& slot = held[index - first];
      if (slot && slot->ready) continue;
      // A block held but not ready is looked up afresh: if its fetch failed, it has left the map
      // and this thread can fetch it.
      slot = nullptr;
      auto at = blocks_.find(index);
      if (at == blocks_.end()) {
        if (!missing) missing_first = index;
        missing = true;
        missing_last = index;
      } else {
        if (!at->second->ready && at->second->generation != process_generation()) {
          blocks_.erase(at);  // a parent's thread was fetching it at the fork: never here
          if (!missing) missing_first = index;
          missing = true;
          missing_last = index;
          continue;
        }
        if (!at->second->ready) waiting = true;
        slot = at->second;
      }
    }
    if (!missing && !waiting) break;
    if (!missing) {
      block_ready_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    // Fetch the run of missing blocks from the first in one GET; others
    // wait for them. The first misses are the directories at open, spread
    // through the file: they read ahead, so that a pyramid opens in few
    // round trips.
    const std::uint64_t blocks = (size_ + block_size - 1) / block_size;
    const std::uint64_t ahead = read_aheads_ < open_read_aheads ? open_read_ahead / block_size : 1;
    if (ahead > 1) ++read_aheads_;
    // With ahead at 8, a miss at block 10 reads through block 17, or through 11 in a file of 12
    // blocks.
    missing_last = std::max(missing_last, std::min(blocks, missing_first + ahead) - 1);
    std::vector<std::shared_ptr<Block>> fetching;
    for (std::uint64_t index = missing_first; index <= missing_last; ++index) {
      // With blocks 3 and 5 missing and 4 present, this round fetches 3 and the next one 5.
      if (blocks_.count(index)) {  // fetched or on its way: the run ends
        missing_last = index - 1;
        break;
      }
      // Entered in the map before the lock is released, so that other threads wait for these
      // blocks and do not fetch them again.
      fetching.push_back(blocks_[index] = std::make_shared<Block>());
      fetching.back()->generation = process_generation();
    }
    lock.unlock();
    const std::uint64_t start = missing_first * block_size;
    const std::uint64_t end = std::min(size_, (missing_last + 1) * block_size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end - start));
    try {
      fetch(start, end - start, bytes.data(), read_prefix(offset, length));
    } catch (...) {
      lock.lock();
      // Takes the unfilled blocks out again, so that waiting threads see them as missing and try
      // for themselves.
      for (std::uint64_t index = missing_first; index <= missing_last; ++index)
        blocks_.erase(index);
      block_ready_.notify_all();
      throw;
    }
    lock.lock();
    for (std::size_t k = 0; k < fetching.size(); ++k) {
      const std::uint64_t from = k * block_size;
      const std::uint64_t to = std::min<std::uint64_t>(bytes.size(), from + block_size);
      fetching[k]->bytes.assign(bytes.begin() + from, bytes.begin() + to);
      fetching[k]->ready = true;
      const std::uint64_t index = missing_first + k;
      if (index >= first && index <= last) held[index - first] = fetching[k];
    }
    // Keep the cache bounded: the header block stays.
    while (blocks_.size() > most_blocks) {
      // Drops the lowest index first, not the least used. Blocks still being fetched and those of
      // this read stay, even if that leaves the cache above its limit.
      auto victim = std::next(blocks_.begin());
      while (victim != blocks_.end() &&
             (!victim->second->ready || (victim->first >= first && victim->first <= last)))
        ++victim;
      if (victim == blocks_.end()) break;
      blocks_.erase(victim);
    }
    block_ready_.notify_all();
  }
  // held keeps the blocks alive and a ready block is not written again, so the copy needs no lock.
  lock.unlock();
  for (std::uint64_t index = first; index <= last; ++index) {
    const Block& block = *held[index - first];
    const std::uint64_t base = index * block_size;
    // For 1000 bytes at 65000, block 0 gives the first 536 and block 1 the other 464, put at out +
    // 536.
    const std::uint64_t from = std::max(offset, base),
                        to = std::min(offset + length, base + block_size);
    std::memcpy(out + (from - offset), block.bytes.data() + (from - base), to - from);
  }
}

std::size_t RemoteFile::read(std::uint64_t offset, std::size_t length, void* destination) const {
  if (offset >= size_ || length == 0) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  auto* out = static_cast<unsigned char*>(destination);
  if (changed_) changed();
  if (stopped_) throw std::runtime_error(read_prefix(offset, length) + "the image was closed");
  if (from_cached_blocks(offset, length, out)) return length;
  if (from_prefetch(offset, length, out)) return length;
  // Short reads touch at most two blocks and are worth caching. Longer ones are not cached, so
  // they do not push out the blocks that short reads come back to.
  if (length <= block_size) {
    from_blocks(offset, length, out);
  } else {
    fetch(offset, length, out, read_prefix(offset, length));
  }
  return length;
}

std::shared_ptr<Prefetch> RemoteFile::prefetch(std::vector<ByteRange> ranges) const {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  auto batch = std::make_shared<Batch>();
  for (const ByteRange& range : ranges) {
    if (range.length == 0 || range.offset >= size_) continue;
    const std::uint64_t end = std::min(size_, range.offset + range.length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cached(range.offset, end - range.offset)) continue;
    }
    if (!batch->spans.empty()) {
      Span& last = batch->spans.back();
      const std::uint64_t last_end = last.offset + last.length;
      // A last span of 0 to 900 KiB takes in a range of 900 to 1000 KiB, but one of 900 to 1100
      // KiB would pass 1 MiB and starts its own. A range wholly inside the last span adds nothing
      // and is absorbed at any size.
      if (range.offset <= last_end && (end - last.offset <= most_merged || end <= last_end)) {
        last.length = std::max(last_end, end) - last.offset;  // adjacent or overlapping
        continue;
      }
    }
    batch->spans.push_back({range.offset, end - range.offset, nullptr});
  }
  if (batch->spans.empty()) return nullptr;
  Transport& transport = Transport::instance();
  for (Span& span : batch->spans) {
    span.request = request(span.offset, span.length);
    transport.submit(span.request);
  }
  // Entered only now that each span has its request, so that no reader meets a null one. The entry
  // does not keep the batch alive; the caller's pointer does.
  std::lock_guard<std::mutex> lock(mutex_);
  batches_.push_back(batch);
  return batch;
}

std::uint64_t requests_made() noexcept { return Transport::requests(); }
std::uint64_t bytes_received() noexcept { return Transport::bytes(); }

}  // namespace qv::remote
