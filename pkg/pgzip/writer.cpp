#include "pkg/pgzip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/pgzip/format.h"

namespace korvand::pgzip {

namespace {

// One block of input and what it became. The caller fills `input` and
// `dictionary` while the block is free; a worker then owns the block until
// it sets `done` under the writer's mutex, after which only the caller
// touches it again.
struct Block {
  std::vector<char> input;
  std::size_t size = 0;
  std::vector<char> dictionary;
  std::size_t dictionarySize = 0;
  bool last = false;

  std::vector<char> output;
  std::size_t outputSize = 0;
  uint32_t crc = 0;
  Error error;
  bool done = false;
};

// A raw deflate stream kept for the life of its thread and reset per block.
class Deflater {
 public:
  explicit Deflater(int level) { ok_ = deflateInit2(&z_, level, Z_DEFLATED, -format::kWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Error compress(Block& b) {
    if (!ok_) return Error::message("gzip: cannot start the compressor: out of memory");
    if (deflateReset(&z_) != Z_OK) return Error::message("gzip: cannot reset the compressor");
    if (b.dictionarySize > 0 &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(b.dictionary.data()),
                             static_cast<uInt>(b.dictionarySize)) != Z_OK) {
      return Error::message("gzip: cannot prime the compressor");
    }
    z_.next_in = reinterpret_cast<Bytef*>(b.input.data());
    z_.avail_in = static_cast<uInt>(b.size);
    // A block that is not the last ends with a sync flush: the deflate data
    // stops on a byte boundary, so the next block's bytes simply follow.
    const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    b.outputSize = 0;
    for (;;) {
      if (b.outputSize == b.output.size()) b.output.resize(b.output.size() * 2 + 64);
      z_.next_out = reinterpret_cast<Bytef*>(b.output.data() + b.outputSize);
      z_.avail_out = static_cast<uInt>(b.output.size() - b.outputSize);
      const int r = deflate(&z_, flush);
      b.outputSize = b.output.size() - z_.avail_out;
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) return Error::message("gzip: compression failed");
      // A flush is complete once deflate leaves room in the output.
      if (!b.last && z_.avail_out != 0) break;
    }
    b.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.input.data()), static_cast<uInt>(b.size)));
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// The extra-flags byte as zlib sets it: 2 for the slowest level, 4 for the
// fastest ones.
uint8_t extraFlags(int level) {
  if (level == 9) return 2;
  if (level >= 0 && level < 2) return 4;
  return 0;
}

}  // namespace

struct Writer::Impl {
  Impl(stream::Sink& sink, int levelIn, int threadCount, std::size_t block)
      : out(sink), level(levelIn), threads(threadCount), blockSize(block) {}

  stream::Sink& out;
  const int level;
  const int threads;
  const std::size_t blockSize;

  // Blocks by sequence number, block n at ring[n % ring.size()]. Blocks
  // before `written` are in the sink; those from `written` up to `filling`
  // are with the workers or done; `filling` is being filled by the caller.
  std::vector<std::unique_ptr<Block>> ring;
  uint64_t filling = 0;
  uint64_t written = 0;

  // Running trailer values, kept by the caller as blocks reach the sink.
  uint32_t crc = 0;
  uint32_t length = 0;  // modulo 2^32, as the trailer keeps it
  bool closed = false;
  Error error;  // the first failure; sticky

  // Guards `queue`, `stopping` and every block's `done` and `error`.
  // `work` is notified by the caller when a block is queued or the workers
  // must stop; `finished` by a worker when it has set a block's `done`.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Block*> queue;
  bool stopping = false;
  std::vector<std::thread> workers;
  // Compresses on the caller's thread when there is a single worker.
  std::unique_ptr<Deflater> inlineDeflater;

  Block& at(uint64_t n) { return *ring[n % ring.size()]; }

  void start() {
    const std::size_t slots = threads == 1 ? 2 : static_cast<std::size_t>(threads) * 2;
    // Room for the block, its sync-flush marker and a trailing stored block.
    const std::size_t outputCapacity = compressBound(static_cast<uLong>(blockSize)) + 64;
    for (std::size_t i = 0; i < slots; ++i) {
      auto b = std::make_unique<Block>();
      b->input.resize(blockSize);
      b->dictionary.resize(format::kWindowSize);
      b->output.resize(outputCapacity);
      ring.push_back(std::move(b));
    }
    if (threads == 1) {
      inlineDeflater = std::make_unique<Deflater>(level);
      return;
    }
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { runWorker(); });
  }

  void runWorker() {
    Deflater deflater(level);
    for (;;) {
      Block* b = nullptr;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        b = queue.front();
        queue.pop_front();
      }
      Error err = deflater.compress(*b);
      {
        std::lock_guard lock(mutex);
        b->error = std::move(err);
        b->done = true;
      }
      finished.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      queue.clear();
    }
    work.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  void submit(bool last) {
    Block& b = at(filling);
    b.last = last;
    if (inlineDeflater) {
      b.error = inlineDeflater->compress(b);
      b.done = true;
    } else {
      {
        std::lock_guard lock(mutex);
        queue.push_back(&b);
      }
      work.notify_one();
    }
    ++filling;
  }

  // Readies block `filling` to take input, primed with the end of the block
  // before it.
  void prepareNext() {
    Block& b = at(filling);
    b.size = 0;
    b.done = false;
    b.error = {};
    b.dictionarySize = 0;
    if (filling > 0) {
      const Block& previous = at(filling - 1);
      b.dictionarySize = std::min(previous.size, format::kWindowSize);
      std::memcpy(b.dictionary.data(), previous.input.data() + previous.size - b.dictionarySize, b.dictionarySize);
    }
  }

  bool oldestDone(bool wait) {
    Block& b = at(written);
    std::unique_lock lock(mutex);
    if (wait) finished.wait(lock, [&] { return b.done; });
    return b.done;
  }

  // Sends the oldest compressed block to the sink.
  void writeOldest() {
    Block& b = at(written);
    if (b.error) {
      error = b.error;
      return;
    }
    if (written == 0) {
      const unsigned char header[format::kHeaderSize] = {
          format::kMagic1, format::kMagic2, format::kMethodDeflate, 0, 0, 0, 0, 0, extraFlags(level), format::kOSUnix};
      if (Error e = stream::writeAll(out, {reinterpret_cast<const char*>(header), sizeof header})) {
        error = e;
        return;
      }
    }
    if (Error e = stream::writeAll(out, {b.output.data(), b.outputSize})) {
      error = e;
      return;
    }
    crc = static_cast<uint32_t>(crc32_combine(crc, b.crc, static_cast<z_off_t>(b.size)));
    length += static_cast<uint32_t>(b.size);
    ++written;
  }

  // Writes what is ready; with `all`, waits for every block submitted.
  void drain(bool all) {
    while (!error && written < filling && oldestDone(all)) writeOldest();
  }

  // Hands the full block to the workers and starts the next one, first
  // making room in the ring when every block is taken.
  void advance() {
    submit(false);
    drain(false);
    while (!error && filling - written >= ring.size()) {
      oldestDone(true);
      writeOldest();
    }
    if (!error) prepareNext();
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Writer::~Writer() { impl_->stop(); }

Result<std::unique_ptr<Writer>> Writer::create(stream::Sink& out, WriterOptions options) {
  if (options.level < -1 || options.level > 9) {
    return fail(errorf("gzip: invalid compression level: {}", options.level));
  }
  int threads = options.threads;
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::size_t blockSize = std::max(options.blockSize, kMinBlockSize);
  auto impl = std::make_unique<Impl>(out, options.level, threads, blockSize);
  impl->start();
  impl->prepareNext();
  return std::unique_ptr<Writer>(new Writer(std::move(impl)));
}

stream::Written Writer::write(std::string_view bytes) {
  Impl& w = *impl_;
  if (w.closed) return {0, ErrWriterClosed};
  if (w.error) return {0, w.error};
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    Block& b = w.at(w.filling);
    // A full block is handed on only once more input arrives, so that the
    // block that `close` finishes is never an empty one after a full one.
    if (b.size == w.blockSize) {
      w.advance();
      if (w.error) return {taken, w.error};
      continue;
    }
    const std::size_t n = std::min(w.blockSize - b.size, bytes.size() - taken);
    std::memcpy(b.input.data() + b.size, bytes.data() + taken, n);
    b.size += n;
    taken += n;
  }
  return {taken, {}};
}

Error Writer::close() {
  Impl& w = *impl_;
  if (w.closed) return w.error;
  w.closed = true;
  if (!w.error) {
    w.submit(true);
    w.drain(true);
  }
  if (!w.error) {
    unsigned char trailer[format::kTrailerSize];
    binaryutil::putUint32LE(trailer, w.crc);
    binaryutil::putUint32LE(trailer + 4, w.length);
    if (Error e = stream::writeAll(w.out, {reinterpret_cast<const char*>(trailer), sizeof trailer})) w.error = e;
  }
  w.stop();
  return w.error;
}

}  // namespace korvand::pgzip
