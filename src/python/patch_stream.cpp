// image.iter_patches: batches of read_patches, the next ones read and
// decoded on the worker pool while the caller uses the current one.
//
// The iterator (Python side, under the interpreter lock) schedules batches:
// their origins, their memory and their plans. A producer thread of its own
// runs their tiles as one job on the worker pool, batch after batch without
// waiting between them, and the iterator hands each out in order once its
// last tile is in. Nothing of the producer touches Python.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/arrays.hpp"
#include "python/patches.hpp"
#include "python/slide.hpp"

namespace py = pybind11;

namespace qv {
namespace {

// Counts the forks: a stream made before the last one belongs to the
// parent, whose producer thread the child does not have.
std::atomic<std::uint64_t> forks{0};
void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }
const int fork_handler = pthread_atfork(nullptr, nullptr, count_fork);

constexpr std::size_t no_unit = std::numeric_limits<std::size_t>::max();

// Stops `stream` from a thread that holds the interpreter lock: without it
// while the producer finishes its tile, except at exit, when a thread that
// let go of the lock could not take it back (the producer never needs it).
void stop_holding_the_lock(Stoppable& stream) {
  if (finalizing())
    stream.stop();
  else
    without_interpreter_lock([&](const Poll&) { stream.stop(); });
}

// How long the producer's job waits for the next batch before it lets its
// workers go.
constexpr std::chrono::milliseconds idle_before_closing{5};

// One scheduled batch as the producer sees it.
struct Batch {
  std::unique_ptr<ResultMemory> memory;  // null for a batch that failed before its tiles
  std::exception_ptr error;              // its failure, once known
  std::size_t error_unit = no_unit;      // the tile it came from
  std::size_t units = 0;                 // its tiles
  std::size_t handed = 0;                // tiles taken by a thread
  std::size_t finished = 0;              // tiles done
  bool done = false;
  bool asking = false;              // its tiles' bytes being asked for (remote files)
  bool asked = false;               // and asked: its tiles may be handed out
  std::shared_ptr<Prefetch> ahead;  // what keeps them coming

  bool complete() const noexcept { return (error || handed == units) && finished == handed; }
};

// What the iterator and the producer share, not knowing the sample type.
class Stream : public Stoppable {
 public:
  Stream() : fork_(forks.load(std::memory_order_relaxed)) {}

  // Adds the next batch: `memory` null for one that failed before any tile.
  virtual void add(std::unique_ptr<ResultMemory> memory, std::vector<RegionPlan> plans,
                   std::uint64_t channels, std::exception_ptr error) = 0;

  // Waits, without the interpreter lock, until the first batch is done or
  // the stream is stopped (a close() from another thread); false when
  // `interrupted` answered true first.
  bool wait_first(const Poll& interrupted) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return cancelled_ || batches_.empty() || batches_.front()->done; };
    while (!ready()) {
      lock.unlock();
      if (interrupted()) return false;
      lock.lock();
      ready_.wait_for(lock, std::chrono::milliseconds(20), ready);
    }
    return true;
  }

  // The first batch, done, out of the stream.
  std::unique_ptr<Batch> take_first() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Batch> batch = std::move(batches_.front());
    batches_.pop_front();
    ++taken_;
    return batch;
  }

  // Stops the producer, which touches the stream no more once this returns.
  // Does nothing in a forked child, which has no producer of a parent's stream.
  // Call without the interpreter lock.
  void stop() noexcept override {
    if (forks.load(std::memory_order_relaxed) != fork_) return;
    std::lock_guard<std::mutex> stopping(stop_mutex_);
    std::vector<std::shared_ptr<Prefetch>> aheads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      for (const auto& batch : batches_)
        if (batch->ahead) aheads.push_back(std::move(batch->ahead));
    }
    // Transfers in flight end now, and so do the waits for their bytes.
    for (const auto& ahead : aheads) ahead->cancel();
    work_.notify_all();
    ready_.notify_all();
    if (producer_.joinable()) producer_.join();
  }

  // Whether stop() ran.
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  // The batches still held, to be released with the interpreter lock.
  std::deque<std::unique_ptr<Batch>> drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(batches_);
  }

  void start() {
    // The producer takes no signals: they go to the threads that run Python.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      producer_ = std::thread([this] { produce(); });
      // Named from here, so that it has its name once start() returns.
      pthread_setname_np(producer_.native_handle(), "quorvane-batch");
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) throw std::runtime_error("iter_patches could not start its thread");
  }

 protected:
  // Runs the tiles of the scheduled batches until the stream is stopped.
  virtual void produce() noexcept = 0;

  const std::uint64_t fork_;
  std::mutex mutex_;
  std::mutex stop_mutex_;
  std::condition_variable work_;                // a batch added, or the stream stopped
  std::condition_variable ready_;               // a batch done
  std::deque<std::unique_ptr<Batch>> batches_;  // scheduled, not yet taken, in order
  std::size_t taken_ = 0;                       // batches taken out
  bool cancelled_ = false;
  std::thread producer_;
};

template <class Sample>
class TypedStream final : public Stream {
 public:
  explicit TypedStream(std::shared_ptr<const _Image> image)
      : image_(std::move(image)), backend_(dynamic_cast<const TileBackend&>(*image_)) {}

  void add(std::unique_ptr<ResultMemory> memory, std::vector<RegionPlan> plans,
           std::uint64_t channels, std::exception_ptr error) override {
    auto batch = std::make_unique<Batch>();
    std::shared_ptr<RegionsRead<Sample>> read;
    if (!error && memory->bytes()) {
      const std::vector<std::uint64_t>& strides = memory->strides();
      std::vector<Output<Sample>> outs(plans.size());
      for (std::size_t i = 0; i < plans.size(); ++i)
        outs[i] = {memory->data() + i * strides[0], strides[1], strides[2], channels};
      read = std::make_shared<RegionsRead<Sample>>(backend_, std::move(plans), std::move(outs));
      batch->units = read->units();
    }
    batch->memory = std::move(memory);
    batch->error = std::move(error);
    // A batch without tiles is done now (as read_patches reads nothing for it).
    batch->done = batch->error || batch->units == 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads_.push_back(std::move(read));
      batches_.push_back(std::move(batch));
    }
    work_.notify_all();
  }

 private:
  // The next tile to run, in the order of the batches and of their tiles:
  // its batch's place among those not taken out, and its unit. Hands out
  // nothing past a failed batch, whose successors are never returned.
  bool take(std::size_t& place, std::size_t& unit) {
    for (std::size_t i = 0; i < batches_.size(); ++i) {
      Batch& batch = *batches_[i];
      if (batch.error || (remote_ && !batch.asked)) return false;
      if (batch.handed < batch.units) {
        place = i;
        unit = batch.handed++;
        return true;
      }
    }
    return false;
  }

  // The tiles of the batches not failed that no thread has taken yet.
  std::size_t pending() const {
    std::size_t count = 0;
    for (const auto& batch : batches_) {
      if (batch->error) break;
      count += batch->units - batch->handed;
    }
    return count;
  }

  // The tiles left to hand out, 0 when none can be.
  std::size_t waiting() const {
    std::size_t count = 0;
    for (const auto& batch : batches_) {
      if (batch->error || (remote_ && !batch->asked)) break;
      count += batch->units - batch->handed;
    }
    return count;
  }

  // Records the end of tile `unit` of the batch `index` (counted from the
  // first ever scheduled) with its failure; the batch's last tile checks the
  // file, so that no batch mixes two states of it.
  void finish(std::size_t index, std::size_t unit, std::exception_ptr error,
              std::unique_lock<std::mutex>& lock) {
    Batch* batch = batches_[index - taken_].get();
    ++batch->finished;
    if (error && (!batch->error || unit < batch->error_unit)) {
      batch->error = std::move(error);
      batch->error_unit = unit;
    }
    if (batch->done || !batch->complete()) return;
    if (!batch->error) {
      lock.unlock();
      std::exception_ptr changed;
      try {
        backend_.check_unchanged();
      } catch (...) {
        changed = std::current_exception();
      }
      lock.lock();
      batch = batches_[index - taken_].get();  // not taken: not yet done
      if (changed) batch->error = std::move(changed);
    }
    batch->done = true;
    ready_.notify_all();
  }

  // Whether a batch of a remote file waits for its tiles' bytes to be asked
  // for (the producer does it; until then no thread takes its tiles, which
  // would fetch their bytes one by one).
  bool unasked() const {
    if (!remote_) return false;
    for (const auto& batch : batches_)
      if (!batch->error && !batch->asking && batch->handed < batch->units) return true;
    return false;
  }

  // A file whose bytes come over a network: every batch scheduled has the
  // bytes of the tiles it needs (and the cache does not hold) asked for at
  // once, so that they are in flight while the tiles before them decode.
  // Runs on the producer, with its reader, without the stream's lock.
  void ask_ahead(TileReader& reader) {
    std::vector<std::pair<const Batch*, std::shared_ptr<RegionsRead<Sample>>>> asks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < batches_.size(); ++i) {
        Batch& batch = *batches_[i];
        if (batch.error || batch.asking || batch.handed >= batch.units) continue;
        batch.asking = true;
        asks.emplace_back(&batch, reads_[taken_ + i - dropped_]);
      }
    }
    for (const auto& [batch, read] : asks) {
      std::shared_ptr<Prefetch> ahead;
      try {
        ahead = backend_.prefetch(reader, read->uncached());
      } catch (...) {
        // The tiles are then fetched one by one, and fail there if they must.
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Batch* held = nullptr;
        for (const auto& kept : batches_)
          if (kept.get() == batch) held = kept.get();
        if (held) held->asked = true;
        if (held && !cancelled_)
          held->ahead = std::move(ahead);
        else if (ahead)
          ahead->cancel();  // stopped meanwhile
      }
      work_.notify_all();
    }
  }

  // One thread of the job: runs tiles as they come while the job is open.
  // The caller (the producer) closes it once no tile has come for a while,
  // and every thread then leaves, so that idle workers go back to the pool;
  // until then a worker waits for the next batch rather than leave the
  // caller to read it alone.
  void participate(TileSource<Sample>& source, bool caller) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t place = 0, unit = 0;
    for (;;) {
      if (cancelled_ || !open_) return;
      if (caller && remote_ && unasked()) {
        lock.unlock();
        ask_ahead(*source.reader);
        lock.lock();
        continue;
      }
      if (!take(place, unit)) {
        const auto more = [&] {
          return cancelled_ || !open_ || waiting() > 0 || (caller && unasked());
        };
        if (!caller) {
          work_.wait(lock, more);
        } else if (!work_.wait_for(lock, idle_before_closing, more)) {
          open_ = false;
          work_.notify_all();
          return;
        }
        continue;
      }
      const std::size_t index = taken_ + place;
      const std::shared_ptr<const RegionsRead<Sample>> read = reads_[index - dropped_];
      lock.unlock();
      std::exception_ptr error;
      try {
        read->run(unit, source);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      finish(index, unit, std::move(error), lock);
      // The reads of batches taken out (done: no thread is in them) go.
      while (dropped_ < taken_) {
        reads_.pop_front();
        ++dropped_;
      }
    }
  }

  void produce() noexcept override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return cancelled_ || waiting() > 0 || unasked(); });
      if (cancelled_) return;
      const std::size_t want = pending();  // asked for or not: the job's size
      open_ = true;
      lock.unlock();
      try {
        std::unique_ptr<TileReader> own = backend_.reader(true);
        run_job(want, [&](JobUnits&, bool caller) {
          TileSource<Sample> source;
          source.reader = caller ? std::move(own) : backend_.reader(false);
          if (source.reader) participate(source, caller);
        });
      } catch (...) {
        // No reader could be had: the batch waiting fails with the reason.
        const std::exception_ptr error = std::current_exception();
        lock.lock();
        for (const auto& batch : batches_)
          if (!batch->done && batch->handed < batch->units && batch->finished == batch->handed) {
            batch->error = error;
            batch->done = true;
            ready_.notify_all();
            break;
          }
        lock.unlock();
      }
      lock.lock();
    }
  }

  std::shared_ptr<const _Image> image_;  // keeps the file open while tiles run
  const TileBackend& backend_;
  const bool remote_ = backend_.fetches_ahead();
  std::deque<std::shared_ptr<RegionsRead<Sample>>> reads_;  // of the batches from `dropped_` on
  std::size_t dropped_ = 0;
  bool open_ = false;  // the job takes tiles
};

// The Python iterator: what it schedules, hands out and refuses.
class PatchStream {
 public:
  PatchStream(py::object image, std::uint16_t key, std::uint64_t scale, const py::object& origins,
              std::pair<std::uint64_t, std::uint64_t> size, std::uint64_t batch_size,
              std::uint64_t prefetch, py::object channels)
      : image_(std::move(image)),
        key_(key),
        scale_(scale),
        size_(size),
        batch_(batch_size),
        prefetch_(prefetch),
        channels_(std::move(channels)) {
    if (batch_size == 0) throw py::value_error("batch_size must be at least 1");
    const Self self = self_of(image_);
    lazy_ = lazy(origins);
    if (lazy_) {
      source_ = py::iter(origins);
      patch_shape(self, key_, scale_, size_, channels_, 0);  // what the origins do not change
    } else {
      const py::array array = origins_array(origins);
      count_ = count_of(array);
      patch_shape(self, key_, scale_, size_, channels_, count_);
      origins_ = origins_of(array, 0, &negative_);
    }
    dtype_ = self->dtype;
    numpy_dtype_ = dtype_of(*self);
    fork_ = forks.load(std::memory_order_relaxed);
    restart(prefetch_);
  }

  PatchStream(const PatchStream&) = delete;
  PatchStream& operator=(const PatchStream&) = delete;

  ~PatchStream() { end(); }

  py::object next() {
    if (busy_) throw std::runtime_error("iter_patches: the iterator is already running");
    busy_ = true;
    struct Idle {
      bool& busy;
      ~Idle() { busy = false; }
    } idle{busy_};
    if (forks.load(std::memory_order_relaxed) != fork_) adopt_after_fork();
    if (failed_) throw std::runtime_error(failed_text);
    if (!stream_) throw py::stop_iteration();
    const Slide* slide = slide_of(image_);
    if (slide && !slide->backend) {
      fail();
      throw_closed(*slide);
    }
    if (stream_->stopped()) {  // stopped by a close() of the image
      fail();
      throw std::runtime_error(failed_text);
    }
    schedule(prefetch_ + 1);
    if (scheduled_.empty()) {
      end();
      throw py::stop_iteration();
    }
    bool finished = true;
    // Held here: a close() from another thread while this one waits lets go
    // of the iterator's.
    const std::shared_ptr<Stream> stream = stream_;
    without_interpreter_lock(
        [&](const Poll& interrupted) { finished = stream->wait_first(interrupted); });
    if (!finished) {
      fail();
      throw py::error_already_set();  // the signal handler's exception
    }
    if (stream_ != stream || stream->stopped()) {  // closed meanwhile
      fail();
      const Slide* now = slide_of(image_);
      if (now && !now->backend) throw_closed(*now);
      throw std::runtime_error(failed_text);
    }
    std::unique_ptr<Batch> batch = stream->take_first();
    scheduled_.pop_front();
    ++delivered_;
    if (batch->error) {
      fail();
      std::rethrow_exception(batch->error);
    }
    return batch->memory->to_numpy(numpy_dtype_);
  }

  // Stops the work in flight and frees its memory; the iterator then ends.
  void close() {
    end();
    source_ = py::object();
    lazy_ = false;
    count_ = 0;
  }

  static constexpr const char* failed_text =
      "iter_patches: this iterator failed or was interrupted before, and reads nothing more; "
      "make a new one";

 private:
  struct Scheduled {
    std::vector<Origin> origins;
    std::uint64_t first = 0;   // the number of its first patch
    std::exception_ptr error;  // of its origins
  };

  // A generator or another iterable that is no array-like: read lazily.
  static bool lazy(const py::object& origins) {
    if (py::isinstance<py::array>(origins) || py::isinstance<py::list>(origins) ||
        py::isinstance<py::tuple>(origins) || py::hasattr(origins, "__array__") ||
        py::hasattr(origins, "__array_interface__") || PyObject_CheckBuffer(origins.ptr()))
      return false;
    return py::hasattr(origins, "__iter__");
  }

  // The origins of the next batch from the lazy source: false at its end.
  bool pull(Scheduled& batch) {
    if (!source_) return false;
    py::list items;
    try {
      while (items.size() < batch_) {
        PyObject* item = PyIter_Next(source_.ptr());
        if (!item) {
          if (PyErr_Occurred()) throw py::error_already_set();
          source_ = py::object();
          break;
        }
        items.append(py::reinterpret_steal<py::object>(item));
      }
      if (items.size() == 0) return false;
      const py::array array = origins_array(items);
      NegativeOrigin negative;
      batch.origins = origins_of(array, pulled_, &negative);
      if (negative.found)
        throw py::value_error(negative_origin(negative.patch, negative.y, negative.x));
    } catch (py::error_already_set& error) {
      // Ctrl-C (or an exit) in the sampler stops the iterator now, not at its batch.
      if (!error.matches(PyExc_Exception)) {
        fail();
        throw;
      }
      batch.error = std::current_exception();
      source_ = py::object();
    } catch (...) {
      batch.error = std::current_exception();
      source_ = py::object();
    }
    batch.first = pulled_;
    pulled_ += items.size();
    return true;
  }

  // The origins of the next batch of the array: false past its end.
  bool slice(Scheduled& batch) {
    const std::uint64_t first = (delivered_ + scheduled_.size()) * batch_;
    if (first >= count_) return false;
    const std::uint64_t n = std::min<std::uint64_t>(batch_, count_ - first);
    const auto begin = origins_.begin() + static_cast<std::ptrdiff_t>(first);
    batch.origins.assign(begin, begin + static_cast<std::ptrdiff_t>(n));
    batch.first = first;
    if (negative_.found && negative_.patch >= first && negative_.patch < first + n)
      batch.error = std::make_exception_ptr(
          py::value_error(negative_origin(negative_.patch, negative_.y, negative_.x)));
    return true;
  }

  // Schedules batches until `most` are scheduled and not handed out.
  void schedule(std::uint64_t most) {
    while (scheduled_.size() < most && !ended_scheduling_) {
      Scheduled batch;
      if (!(lazy_ ? pull(batch) : slice(batch))) break;
      submit(batch);
      scheduled_.push_back(std::move(batch));
    }
  }

  // Hands a batch to the stream: its memory and its plans, or its failure,
  // after which nothing more is scheduled.
  void submit(Scheduled& batch) {
    std::unique_ptr<ResultMemory> memory;
    std::vector<RegionPlan> plans;
    std::uint64_t channels = 0;
    if (!batch.error) {
      try {
        const Self self = self_of(image_);
        const PatchShape shape =
            patch_shape(self, key_, scale_, size_, channels_, batch.origins.size());
        channels = shape.channels;
        plans = plans_of(shape, batch.origins.data(), batch.origins.size(), batch.first);
        const bool covered =
            std::all_of(plans.begin(), plans.end(), [](const RegionPlan& p) { return p.covered; });
        memory = visit_dtype(
            [&](auto sample) {
              using Sample = decltype(sample);
              return std::make_unique<ResultMemory>(
                  std::vector<std::uint64_t>{batch.origins.size(), shape.rows, shape.cols,
                                             shape.channels},
                  sizeof(Sample), numpy_name<Sample>(), !covered);
            },
            dtype_);
      } catch (...) {
        batch.error = std::current_exception();
      }
    }
    if (batch.error) ended_scheduling_ = true;
    stream_->add(std::move(memory), std::move(plans), channels, batch.error);
  }

  // A fresh stream, given the batches not yet handed out, then more up to `most`.
  void restart(std::uint64_t most) {
    const Self self = self_of(image_);
    stream_ = visit_dtype(
        [&](auto sample) -> std::shared_ptr<Stream> {
          return std::make_shared<TypedStream<decltype(sample)>>(self.image);
        },
        dtype_);
    stream_->start();
    watch_streams(*self.slide, stream_);
    for (Scheduled& batch : scheduled_) submit(batch);
    schedule(most);
  }

  // In a forked child: the parent's stream, whose producer is not here, is
  // left as it is (its memory too) and the batches it had not handed out
  // are read again in this process.
  void adopt_after_fork() {
    fork_ = forks.load(std::memory_order_relaxed);
    if (!stream_) return;
    new std::shared_ptr<Stream>(std::move(stream_));  // never touched again
    restart(0);
  }

  void fail() {
    end();
    failed_ = true;
  }

  // Stops the stream and releases what it holds.
  void end() {
    if (!stream_) return;
    std::shared_ptr<Stream> stream = std::move(stream_);
    scheduled_.clear();
    if (forks.load(std::memory_order_relaxed) != fork_) {
      new std::shared_ptr<Stream>(std::move(stream));  // the parent's: left alone
      return;
    }
    stop_holding_the_lock(*stream);
    stream->drain();  // with the lock: a batch's failure may be a Python exception
  }

  py::object image_;
  std::uint16_t key_;
  std::uint64_t scale_;
  std::pair<std::uint64_t, std::uint64_t> size_;
  std::uint64_t batch_;
  std::uint64_t prefetch_;
  py::object channels_;
  DType dtype_{};
  py::dtype numpy_dtype_;
  bool lazy_ = false;
  py::object source_;            // the lazy origins' iterator, until its end
  std::vector<Origin> origins_;  // the array's origins
  std::uint64_t count_ = 0;
  NegativeOrigin negative_;
  std::uint64_t pulled_ = 0;     // origins taken from source_
  std::uint64_t delivered_ = 0;  // batches handed out
  std::deque<Scheduled> scheduled_;
  bool ended_scheduling_ = false;
  bool failed_ = false;
  bool busy_ = false;
  std::uint64_t fork_ = 0;
  std::shared_ptr<Stream> stream_;
};

}  // namespace

void stop_streams(Slide& slide) {
  std::vector<std::shared_ptr<Stoppable>> running;
  for (const auto& watched : slide.streams)
    if (auto stream = watched.lock()) running.push_back(std::move(stream));
  slide.streams.clear();
  for (const auto& stream : running) stop_holding_the_lock(*stream);
}

void watch_streams(const Slide& slide, const std::shared_ptr<Stoppable>& stream) {
  auto& watched = slide.streams;
  watched.erase(std::remove_if(watched.begin(), watched.end(),
                               [](const std::weak_ptr<Stoppable>& w) { return w.expired(); }),
                watched.end());
  watched.push_back(stream);
}

py::object iter_patches_of(const py::object& image, std::uint16_t key, std::uint64_t scale,
                           const py::object& origins, std::pair<std::uint64_t, std::uint64_t> size,
                           std::uint64_t batch_size, std::uint64_t prefetch,
                           const py::object& channels) {
  (void)fork_handler;
  return py::cast(std::make_unique<PatchStream>(image, key, scale, origins, size, batch_size,
                                                prefetch, channels));
}

void define_patch_stream(py::class_<Slide>& image_class) {
  py::class_<PatchStream>(image_class, "PatchIterator",
                          "The batches of Image.iter_patches, read ahead on the worker pool")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PatchStream::next)
      .def("close", &PatchStream::close,
           "Stops the reads in flight and frees their memory; the iterator then ends")
      .def(
          "__enter__", [](py::object self) { return self; }, "Returns the iterator")
      .def(
          "__exit__", [](PatchStream& self, const py::args&) { self.close(); },
          "Closes the iterator");
  image_class.def(
      "iter_patches",
      [](py::object self, const py::object& origins, std::pair<std::uint64_t, std::uint64_t> size,
         std::uint64_t step, std::uint64_t batch_size, std::uint64_t prefetch,
         const py::object& channels) {
        const auto [key, scale] = self_of(self)->level_for_step(step);
        return iter_patches_of(self, key, scale, origins, size, batch_size, prefetch, channels);
      },
      py::arg("origins"), py::arg("size"), py::arg("step") = 1, py::arg("batch_size") = 64,
      py::arg("prefetch") = 2, py::arg("channels") = py::none(),
      "The patches of read_patches in batches: an iterator whose batch i is "
      "read_patches(origins[i * batch_size:(i + 1) * batch_size], size, step, "
      "channels=channels), read and decoded on the worker pool `prefetch` batches ahead of "
      "the caller. `origins` is an array-like of (y, x) pairs or any iterable of them (a "
      "generator is read lazily, as batches are scheduled). A failure is raised at its batch, "
      "in order, and ends the iterator. close(), the end of a loop or of a with block, and "
      "Image.close() stop the reads in flight.");
}

}  // namespace qv
