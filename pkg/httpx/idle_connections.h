// The connections that are waiting for a request's header, oldest first.
// When the server runs out of room (its connection limit, or the process's
// descriptors) it closes the one that has waited longest to make room for a
// new client: a connection that has not sent a whole header has cost the
// server nothing but its socket, and a client that never sends one (an idle
// keep-alive, a slow-loris) must not lock others out. Connections whose
// request is being served or whose reply is waiting (a long-poll) are never
// taken. Internal to pkg/httpx; all members are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace korvand::httpx::detail {

class IdleConnections {
 public:
  // One connection's place in the table, listed while it waits for a
  // header. The socket it names stays open for as long as it is listed.
  class Entry {
   public:
    Entry(IdleConnections& table, int fd) : table_(table), fd_(fd) {}
    ~Entry();  // leaves the table; an eviction of this connection is over
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void enter();  // now waiting for a header (again)
    void leave();
    bool evicted() const;

   private:
    friend class IdleConnections;
    IdleConnections& table_;
    int fd_;
    bool listed_ = false;
    // Written with the table's lock held; read by the connection without it.
    std::atomic<bool> evicted_{false};
    // Its neighbours while listed: entering and leaving, once per request,
    // allocate nothing.
    Entry* older_ = nullptr;
    Entry* newer_ = nullptr;
  };

  // Shuts the socket of the connection that has waited longest down, so
  // that its read ends and the connection closes; false when none waits.
  bool evictOldest();
  // Evicted connections that have not closed yet.
  size_t evicting() const { return evicting_.load(); }
  size_t waiting() const;
  size_t evicted() const { return evictedTotal_.load(); }

 private:
  // Takes a listed entry out; with mu_ held.
  void unlink(Entry* entry);

  mutable std::mutex mu_;  // guards the list and every listed entry's fields
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
  size_t count_ = 0;  // entries listed
  std::atomic<size_t> evicting_{0};
  std::atomic<size_t> evictedTotal_{0};
};

}  // namespace korvand::httpx::detail
