// RaftLogStore: the Raft log and the stable values. The stable values
// ("CurrentTerm", the vote) live in "raft.db", an LMDB file, each write its
// own synchronous transaction. The entries live in the segment log of
// "raft.db-log" beside it (RaftSegmentLog), where `append` writes a whole
// batch with one write and one sync (group commit); a raft.db that still
// holds its entries has them moved there at open. Thread-safe: LMDB
// serialises writers and readers take their own read transactions; the
// segment log has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "meta/consensus/lmdb_check.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

// One stored log entry. `type` is libraft's entry type (command, barrier,
// configuration change).
struct RaftLogEntry {
  uint64_t term = 0;
  uint8_t type = 0;
  std::string data;
};

// What open cut at the end of the log as a write a crash left unfinished.
struct RaftLogCut {
  uint64_t from = 0;     // the first entry cut; 0: nothing was cut
  uint64_t through = 0;  // the last one, 0 when not known
  std::string file;
};

inline const ErrorDef ErrLogEntryNotFound{"log entry not found"};
inline const ErrorDef ErrLogEntryCorrupt{"log entry corrupt"};
inline const ErrorDef ErrLogStoreFull{"raft.db is full"};
// Damage to the stored Raft state that no crash can leave (a crash leaves
// at most an unfinished last write): the node refuses to start rather than
// vote or lead with a log that lost entries it may have acknowledged.
inline const ErrorDef ErrLogDamaged{"the raft log is damaged"};

// ErrLogDamaged naming the file, what is wrong with it and the entries at
// stake, from `from` to `to` (0: to the end of the log), and the way out.
Error logDamaged(const std::string& file, std::string_view what, uint64_t from, uint64_t to);

// The size of a segment file of the log (a record that is bigger gets a
// segment of its own size).
inline constexpr size_t kDefaultLogSegmentBytes = size_t{4} << 20;

class RaftLogStore {
 public:
  // Opens (creating 0600) the store file at `path`; "<path>-lock" and the
  // segment directory "<path>-log" sit beside it.
  static Result<std::unique_ptr<RaftLogStore>> open(const std::string& path, size_t segmentBytes = kDefaultLogSegmentBytes);
  static std::string segmentDirectory(const std::string& path);
  // The path of raft.db.
  const std::string& path() const;
  ~RaftLogStore();
  RaftLogStore(const RaftLogStore&) = delete;
  RaftLogStore& operator=(const RaftLogStore&) = delete;

  // Index of the first and last stored entry; 0 when the log is empty.
  Result<uint64_t> firstIndex();
  Result<uint64_t> lastIndex();
  // The unfinished write that open cut at the end of the log.
  const RaftLogCut& droppedAtOpen() const;
  // ErrLogEntryNotFound for a missing index, ErrLogEntryCorrupt for a value
  // that does not decode or fails its checksum.
  Result<RaftLogEntry> entry(uint64_t index);
  // Writes entries at first, first+1, ... with one sync, replacing any
  // entries at those indexes and dropping every entry after them.
  Error append(uint64_t first, const std::vector<const RaftLogEntry*>& entries);
  // Deletes the entries in [low, high], both inclusive, at the front or the
  // back of the log (a range inside it is refused).
  Error deleteRange(uint64_t low, uint64_t high);
  // Deletes every entry from `index` on.
  Error truncateFrom(uint64_t index);

  // Stable values; a missing key reads as 0.
  Result<uint64_t> getUint64(std::string_view key);
  Error setUint64(std::string_view key, uint64_t value);
  // Several stable values in one transaction (the term and the vote move together).
  Error setUint64s(const std::vector<std::pair<std::string, uint64_t>>& values);

  // The stored bytes of the entry at `index`, and raw bytes written as it;
  // only for tests of damaged logs.
  Result<std::string> rawForTest(uint64_t index);
  Error putRawForTest(uint64_t index, std::string_view bytes);

  void close();

 private:
  struct Impl;
  explicit RaftLogStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvand::meta::consensus
