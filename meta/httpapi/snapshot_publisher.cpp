#include "meta/httpapi/snapshot_publisher.h"

#include <zlib.h>

#include "meta/httpapi/handler.h"

namespace korvand::meta::httpapi {

namespace {

// Tries at reading the store's own encoding of one state before encoding
// the latest state here: each try fails only when a new state was
// published while it ran.
constexpr int kSharedEncodingTries = 3;

}  // namespace

SnapshotPublisher::SnapshotPublisher(store::MetadataStore& store, Encoder encode)
    : store_(store), encode_(std::move(encode)) {}

SnapshotPublisher::~SnapshotPublisher() { stop(); }

std::string SnapshotPublisher::gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

SnapshotPublisher::Next SnapshotPublisher::next(uint64_t index, bool gzip) {
  std::lock_guard lock(shared_->mu);
  if (stopping_) {
    auto closed = std::make_shared<SnapshotBody>();
    closed->error = ErrServerClosed;
    return {std::move(closed), nullptr, nullptr};
  }
  // Only the latest state answers at once: a caller that has seen its own
  // write applied (the store's signal has told us by then) gets that write.
  if (current_ && !shared_->storeAhead) {
    if (current_->error) return {current_, nullptr, nullptr};
    if (current_->index > index) {
      if (!gzip || current_->gzipped) return {current_, nullptr, nullptr};
      gzipWanted_ = true;
    }
  }
  ++shared_->waiters;
  auto interest = std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<Shared>(shared_)](void*) {
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mu);
      --shared->waiters;
    }
  });
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { run(); });
  }
  shared_->wake.notify_one();
  return {nullptr, published_, std::move(interest)};
}

void SnapshotPublisher::stop() {
  sync::SignalPtr last;
  {
    std::lock_guard lock(shared_->mu);
    if (stopping_) return;
    stopping_ = true;
    last = published_;
  }
  shared_->wake.notify_one();
  if (thread_.joinable()) thread_.join();
  if (storeChanged_) storeChanged_->unsubscribe(storeSubscription_);
  last->close();
}

void SnapshotPublisher::followStore(uint64_t index) {
  // Called without the lock: the store calls back under its own lock, after
  // taking which it must never wait for ours.
  sync::SignalPtr changed = store_.afterIndex(index);
  if (changed == storeChanged_) return;
  if (storeChanged_) storeChanged_->unsubscribe(storeSubscription_);
  storeChanged_ = changed;
  // The store closes its signal on the thread that applies an entry: this
  // only marks that a new state is there and wakes the publisher's thread.
  storeSubscription_ = changed->subscribe([weak = std::weak_ptr<Shared>(shared_)] {
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mu);
      shared->storeAhead = true;
      shared->wake.notify_one();
    }
  });
  if (storeSubscription_ == 0) {
    std::lock_guard lock(shared_->mu);
    shared_->storeAhead = true;
  }
}

std::shared_ptr<SnapshotBody> SnapshotPublisher::encodeLatest() {
  auto body = std::make_shared<SnapshotBody>();
  store::DataPtr data;
  if (!encode_) {
    for (int attempt = 0; attempt < kSharedEncodingTries && !body->plain && !body->error; ++attempt) {
      data = store_.snapshot();
      if (!data) break;
      auto bytes = store_.encodedSnapshot();
      // The same state before and after (held meanwhile, so its address
      // names no other): the bytes are its own.
      if (store_.snapshot() != data) continue;
      if (bytes) {
        body->plain = std::move(*bytes);
      } else {
        body->error = bytes.error();
      }
    }
  }
  if (!body->plain && !body->error) {
    data = store_.snapshot();
    if (data) {
      auto bytes = encode_ ? encode_(*data) : data->MarshalBinary();
      if (bytes) {
        body->plain = std::make_shared<const std::string>(std::move(*bytes));
      } else {
        body->error = bytes.error();
      }
    }
  }
  if (!data) {
    body->error = ErrStoreNotOpen;
    followStore(store_.index());
    return body;
  }
  body->index = data->Index;
  followStore(data->Index);
  return body;
}

void SnapshotPublisher::publish(std::shared_ptr<const SnapshotBody> body) {
  sync::SignalPtr done;
  {
    std::lock_guard lock(shared_->mu);
    current_ = std::move(body);
    done = std::exchange(published_, sync::makeSignal());
  }
  // The waiters' continuations are posted from here, on this thread.
  done->close();
}

void SnapshotPublisher::run() {
  std::unique_lock lock(shared_->mu);
  for (;;) {
    shared_->wake.wait(lock, [this] { return stopping_ || (shared_->waiters > 0 && shared_->storeAhead) || gzipWanted_; });
    if (stopping_) return;
    if (shared_->waiters > 0 && shared_->storeAhead) {
      // Cleared before the store is read: a change after the read sets it again.
      shared_->storeAhead = false;
      std::shared_ptr<const SnapshotBody> previous = current_;
      lock.unlock();
      std::shared_ptr<SnapshotBody> body = encodeLatest();
      bool newer = !previous || previous->error || body->error || body->index > previous->index;
      if (newer) publish(std::move(body));
      lock.lock();
      continue;
    }
    gzipWanted_ = false;
    std::shared_ptr<const SnapshotBody> plain = current_;
    if (!plain || plain->error || plain->gzipped) continue;
    lock.unlock();
    auto compressed = std::make_shared<SnapshotBody>(*plain);
    compressed->gzipped = std::make_shared<const std::string>(gzip(*plain->plain));
    publish(std::move(compressed));
    lock.lock();
  }
}

}  // namespace korvand::meta::httpapi
