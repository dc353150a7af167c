// SnapshotPublisher: the bodies of the snapshot long-poll. Every long-poll
// that one applied entry wakes wants the same bytes, so one thread of the
// publisher's own follows the store: once an entry has been applied while
// long-polls wait for a newer state, it encodes the state once, publishes
// it and closes the signal the long-polls deferred on. The apply that made
// the state only closes the store's signal, which has this one subscriber:
// it waits neither for the encoding nor for the wake-up of the waiters. A
// waiter that accepts gzip has the same body compressed once, also on the
// publisher's thread, after the plain waiters have theirs. Waiters are
// answered from the published buffers themselves (`writeShared`).
//
// All members are thread-safe. The thread starts with the first wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "meta/store/interfaces.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace korvand::meta::httpapi {

// One published state's encoding; never changed once published.
struct SnapshotBody {
  uint64_t index = 0;
  std::shared_ptr<const std::string> plain;
  std::shared_ptr<const std::string> gzipped;  // null until a waiter accepting gzip asked for it
  Error error;  // the state could not be read or encoded; the waiters are answered with it
};

class SnapshotPublisher {
 public:
  // Encodes one state; an empty one takes the store's own encoding of it,
  // which the store makes once per state and shares with its other readers.
  using Encoder = std::function<Result<std::string>(const Data&)>;
  SnapshotPublisher(store::MetadataStore& store, Encoder encode);
  ~SnapshotPublisher();  // stops
  SnapshotPublisher(const SnapshotPublisher&) = delete;
  SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

  // For a waiter that wants a state past `index`: the body when the latest
  // state is past it and published (compressed when `gzip`), else the
  // signal to wait on before asking again (closed when something newer is
  // published, or at `stop`).
  // A waiter keeps `interest` until its wait has ended: while any is kept,
  // a new state is encoded as soon as it is applied; with none, nothing is.
  struct Next {
    std::shared_ptr<const SnapshotBody> body;
    sync::SignalPtr changed;
    std::shared_ptr<void> interest;
  };
  Next next(uint64_t index, bool gzip);
  // Ends the thread and wakes every waiter; `next` then has nothing new.
  void stop();

  // The gzip encoding waiters get: one deflate stream with gzip framing at
  // the default level.
  static std::string gzip(std::string_view bytes);

 private:
  void run();
  // The latest state with its encoding, read from the store.
  std::shared_ptr<SnapshotBody> encodeLatest();
  // Subscribes to the store's next change after `index`.
  void followStore(uint64_t index);
  void publish(std::shared_ptr<const SnapshotBody> body);

  store::MetadataStore& store_;
  Encoder encode_;

  // What the store's callback touches, shared with it: the callback may
  // still be running on the applying thread when the publisher is gone.
  struct Shared {
    std::mutex mu;  // guards the members of the publisher below, and these
    std::condition_variable wake;  // for the publisher's thread
    bool storeAhead = true;  // the store may hold a state newer than current_
    size_t waiters = 0;      // interests kept
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool stopping_ = false;
  bool started_ = false;
  bool gzipWanted_ = false;  // a waiter waits for current_ compressed
  std::shared_ptr<const SnapshotBody> current_;
  sync::SignalPtr published_ = sync::makeSignal();  // closed and renewed at each publication
  std::thread thread_;
  // The publisher thread's own (and stop's, after the join).
  sync::SignalPtr storeChanged_;
  uint64_t storeSubscription_ = 0;
};

}  // namespace korvand::meta::httpapi
