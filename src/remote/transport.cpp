/*
 * Carries out ranged HTTP GETs on a few detached threads, called lanes, each driving its own curl
 * multi handle. A submitted request is queued on one lane, whose loop turns it into an easy
 * handle; curl's callbacks then fill the request's fields and destination, and completion wakes
 * whoever sits in wait_for. Other threads reach a lane only through its two locked queues and
 * curl_multi_wakeup, so the easy handles stay with the lane's thread. A forked child inherits no
 * lanes and builds a new transport at its first use.
 */
#include "remote/transport.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "core/worker_pool.hpp"
#include "remote/settings.hpp"

namespace qv::remote {
namespace {

// Requests count when submitted, bytes only when their transfer finishes, so bytes still in flight
// are missing from the total.
std::atomic<std::uint64_t> started{0};
std::atomic<std::uint64_t> received_bytes{0};

// A request on the transfer thread: its easy handle and what it owns.
struct Running {
  // Shared, so that the request outlives a caller who stops waiting while curl's callbacks still
  // write to it.
  std::shared_ptr<Request> request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // curl writes here during the transfer, so a Running must keep its address: it lives on the heap
  // and only its unique_ptr moves.
  char error[CURL_ERROR_SIZE] = {};
};

// `prefix` must be lower case, as only `text` is lowered.
bool starts_with_nocase(const char* text, std::size_t size, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (size < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string trimmed(const char* text, std::size_t size) {
  std::size_t begin = 0, end = size;
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' '))
    --end;
  return std::string(text + begin, end - begin);
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
void parse_content_range(const std::string& value, Request& request) {
  unsigned long long first = 0, last = 0, total = 0;
  // "bytes 0-99/5000" fills all three numbers. With "*" as the total the third conversion fails,
  // so the second pattern takes the range and `total` keeps the 0 set at the status line.
  if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
    request.has_range = true;
    request.range_first = first;
    request.range_last = last;
    request.total = total;
  } else if (std::sscanf(value.c_str(), "bytes %llu-%llu/*", &first, &last) == 2) {
    request.has_range = true;
    request.range_first = first;
    request.range_last = last;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Request& request = *static_cast<Running*>(user)->request;
  const std::size_t bytes = size * count;
  // Resetting here leaves only the last response's headers after redirects. "HTTP/1.1 404 Not
  // Found" gives the reason "Not Found"; a status line without words leaves it empty.
  if (starts_with_nocase(data, bytes, "http/")) {  // a new response (after a redirect too)
    request.reason.clear();
    request.etag.clear();
    request.last_modified.clear();
    request.has_range = false;
    request.total = 0;
    request.retry_after = -1;
    const std::string line = trimmed(data, bytes);
    const std::size_t code = line.find(' ');
    const std::size_t words = code == std::string::npos ? code : line.find(' ', code + 1);
    if (words != std::string::npos) request.reason = line.substr(words + 1);
    return bytes;
  }
  const char* colon = static_cast<const char*>(std::memchr(data, ':', bytes));
  if (!colon) return bytes;
  const std::size_t name = static_cast<std::size_t>(colon - data);
  const std::string value = trimmed(colon + 1, bytes - name - 1);
  const auto is = [&](const char* header) {
    // The length must match too, or a longer name that starts with "etag" would pass for it.
    return std::strlen(header) == name && starts_with_nocase(data, bytes, header);
  };
  if (is("etag"))
    request.etag = value;
  else if (is("last-modified"))
    request.last_modified = value;
  else if (is("content-range"))
    parse_content_range(value, request);
  else if (is("retry-after")) {
    char* end = nullptr;
    // Only the form in seconds is taken. A date has no leading digits, so `end` stays at the start
    // and retry_after remains -1.
    const long seconds = std::strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && seconds >= 0) request.retry_after = seconds;
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Running& running = *static_cast<Running*>(user);
  Request& request = *running.request;
  const std::size_t bytes = size * count;
  // Returning less than `bytes` makes curl abort the transfer with a write error; the flags set
  // below tell the causes apart.
  if (request.cancelled.load(std::memory_order_relaxed)) return 0;
  long status = 0;
  curl_easy_getinfo(running.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {  // the whole object to a range: never downloaded whole
    request.whole_body = true;
    return 0;
  }
  if (status != 206) return bytes;  // an error's body: dropped
  // `received` never exceeds `length`, so the subtraction cannot wrap. With 90 of 100 bytes in, a
  // chunk of 20 is refused whole and nothing is written past the destination.
  if (bytes > request.length - request.received) {
    request.overflow = true;
    return 0;
  }
  std::memcpy(request.destination + request.received, data, bytes);
  request.received += bytes;
  return bytes;
}

// A nonzero result aborts the transfer. curl calls this even while no data arrives, when on_body
// would not run.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Running*>(user)->request->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

// `mutex` guards only `pending` and `cancels`. `running` belongs to the lane's thread and needs no
// lock.
struct Transport::State {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<std::shared_ptr<Request>> pending, cancels;
  std::unordered_map<CURL*, std::unique_ptr<Running>> running;
  Settings settings;
};

namespace {

void configure(Running& running) {
  CURL* easy = running.easy;
  Request& request = *running.request;
  const Settings& settings = request.settings;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool secure = request.url.compare(0, 8, "https://") == 0;
  // A request that began with https may not be redirected to plain http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings.redirects);
  // The user and password are not sent on to another host after a redirect.
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Keeps curl from using signals for its timeouts, which would not work with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_bundle.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
  // Less than 1 byte a second over stall_seconds fails the transfer.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, settings.stall_seconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Waits to see whether a connection being set up can be multiplexed, rather than opening another
  // at once.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, running.error);
  // Both ends are inclusive: offset 100 with length 50 asks for "100-149". The length must be at
  // least 1.
  const std::string range =
      std::to_string(request.offset) + "-" + std::to_string(request.offset + request.length - 1);
  curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());  // copied by curl
  // curl does not copy this list, so it is freed only after the easy handle's cleanup.
  for (const std::string& header : request.headers)
    running.headers = curl_slist_append(running.headers, header.c_str());
  if (running.headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, running.headers);
  // curl signs the request itself, taking the user and password as the key pair.
  if (!request.sigv4.empty()) {
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, request.sigv4.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &running);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &running);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &running);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// Every result field must be written before this call: the mutex hands them to the waiter. Setting
// `done` under it also keeps a waiter from missing the notification between its check and its
// sleep.
void complete(Request& request) {
  {
    std::lock_guard<std::mutex> lock(request.mutex);
    request.done = true;
  }
  request.finished.notify_all();
}

}  // namespace

// One lane below 8 CPUs, two from 8, four from 16 up.
unsigned Transport::lanes_for(std::size_t cpus) noexcept {
  return static_cast<unsigned>(std::clamp<std::size_t>(cpus / 4, 1, 4));
}

Transport::Transport() {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const Settings settings = Settings::from_environment();
  // The cap on connections is the process's: the lanes share it out, each
  // keeping at least one.
  const long cap = settings.connections;
  // No more lanes than connections, or a share would be 0, which curl takes as no limit.
  const unsigned lanes = static_cast<unsigned>(std::min<long>(lanes_for(usable_cpu_count()), cap));
  // The transfer threads block every signal: they go to the interpreter's thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (unsigned i = 0; i < lanes; ++i) {
    State* state = new State;
    state->settings = settings;
    state->multi = curl_multi_init();
    // The first lanes take the remainder: 10 connections over 4 lanes give 3, 3, 2 and 2.
    const long share = cap / lanes + (static_cast<long>(i) < cap % lanes ? 1 : 0);
    curl_multi_setopt(state->multi, CURLMOPT_MAX_HOST_CONNECTIONS, share);
    curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, share);
    curl_multi_setopt(state->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    lanes_.push_back(state);
    std::thread([state] { run(*state); }).detach();
  }
  // A thread inherits the mask in force when it is created, so the caller's is restored only after
  // the last lane has started.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

namespace {
std::atomic<Transport*> current{nullptr};
std::atomic<pid_t> owner{0};
std::mutex creating;
// A forked child has no transfer thread: it makes a transport of its own,
// with fresh connections, and never touches the parent's.
std::atomic<unsigned> generation{0};
// Another thread of the parent may have held `creating` at the fork and does not exist in the
// child to release it, so the mutex is constructed anew in place.
void forget_in_child() {
  generation.fetch_add(1);
  current.store(nullptr);
  new (&creating) std::mutex;
}
const int fork_handler = pthread_atfork(nullptr, nullptr, forget_in_child);
}  // namespace

// Differs from a value stored earlier when a fork lies between, which shows that work begun then
// belongs to the parent's threads.
unsigned process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

Transport& Transport::instance() {
  (void)fork_handler;
  Transport* transport = current.load(std::memory_order_acquire);
  if (transport && owner == getpid()) return *transport;
  std::lock_guard<std::mutex> lock(creating);
  // Checked again under the lock, as another thread may have made the transport meanwhile. `owner`
  // is set before the release store, so whoever sees the new pointer sees its owner too.
  transport = current.load(std::memory_order_acquire);
  if (transport && owner == getpid()) return *transport;
  transport = new Transport;  // never destroyed, as the thread it runs
  owner = getpid();
  current.store(transport, std::memory_order_release);
  return *transport;
}

void Transport::submit(const std::shared_ptr<Request>& request) {
  started.fetch_add(1, std::memory_order_relaxed);
  const unsigned lane = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  // Stored before the request is queued, as cancel uses it to find the same lane.
  request->lane.store(lane);
  State& state = *lanes_[lane];
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pending.push_back(request);
  }
  curl_multi_wakeup(state.multi);
}

void Transport::cancel(const std::shared_ptr<Request>& request) {
  // The flag comes first, so that the callbacks can abort the transfer even before the lane reads
  // its queue. Cancelling a finished request does nothing more, as the lane no longer finds it.
  request->cancelled.store(true);
  State& state = *lanes_[request->lane.load() % lanes_.size()];
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.cancels.push_back(request);
  }
  curl_multi_wakeup(state.multi);
}

std::uint64_t Transport::requests() noexcept { return started.load(); }
std::uint64_t Transport::bytes() noexcept { return received_bytes.load(); }

void Transport::run(State& state) noexcept {
  std::vector<std::shared_ptr<Request>> adding, cancelling;
  // Takes the transfer out of the map, copies its outcome while the easy handle still exists, then
  // detaches the handle from the multi before cleaning it up. complete comes last, since the
  // waiter may read the fields from then on.
  const auto finish = [&](CURL* easy, CURLcode code) {
    auto found = state.running.find(easy);
    if (found == state.running.end()) return;
    std::unique_ptr<Running> running = std::move(found->second);
    state.running.erase(found);
    Request& request = *running->request;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &request.status);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &request.os_errno);
    request.curl_code = static_cast<int>(code);
    request.curl_error = running->error[0] ? running->error : curl_easy_strerror(code);
    received_bytes.fetch_add(request.received, std::memory_order_relaxed);
    curl_multi_remove_handle(state.multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(running->headers);
    complete(request);
  };
  for (;;) {
    {
      // Swapping keeps the lock short: submit and cancel never wait for curl's work. Both vectors
      // are cleared below, so the queues get empty ones back next time.
      std::lock_guard<std::mutex> lock(state.mutex);
      adding.swap(state.pending);
      cancelling.swap(state.cancels);
    }
    for (auto& request : adding) {
      auto running = std::make_unique<Running>();
      running->request = request;
      running->easy = curl_easy_init();
      if (!running->easy) {
        request->curl_code = CURLE_OUT_OF_MEMORY;
        request->curl_error = "out of memory";
        complete(*request);
        continue;
      }
      configure(*running);
      CURL* easy = running->easy;
      state.running.emplace(easy, std::move(running));
      curl_multi_add_handle(state.multi, easy);
    }
    adding.clear();
    // Runs after the additions, so a request submitted and cancelled within one pass is already in
    // `running`. finish erases the entry, hence the break before the loop could advance.
    for (auto& request : cancelling) {
      for (auto& [easy, running] : state.running)
        if (running->request == request) {
          finish(easy, CURLE_ABORTED_BY_CALLBACK);
          break;
        }
    }
    cancelling.clear();
    int active = 0;
    curl_multi_perform(state.multi, &active);
    int left = 0;
    // Removing the handle invalidates `message`, so finish gets its values as copies.
    while (CURLMsg* message = curl_multi_info_read(state.multi, &left))
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    // Sleeps for at most a second, less on socket activity or a wakeup. curl remembers a wakeup
    // sent before the poll begins, so a request queued just now is not delayed.
    curl_multi_poll(state.multi, nullptr, 0, 1000, nullptr);
  }
}

// False means the deadline passed with the request still running; it is not cancelled here. A
// request already done returns at once.
bool wait_for(Request& request, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(request.mutex);
  return request.finished.wait_until(lock, deadline, [&] { return request.done; });
}

}  // namespace qv::remote
