// RaftSegmentLog: the Raft log entries, in preallocated segment files of one
// directory beside "raft.db". A batch of entries is one write and one
// fdatasync: the segments are filled with zeros and synced when created, so
// a sync never waits for the file system's own metadata. Each record carries
// its index, term, type and a CRC-32C; the log ends at the first record that
// does not verify, and everything behind that end is zeroed before anything
// is written there, so bytes of an unfinished or cut-off write can never
// come back as entries. Each batch also records, in the segment's last
// sector, where it starts and ends: at open, only the last batch may turn
// out unfinished. Segment files are named by their first index and
// stamped with the id of the "raft.db" they belong to.
//
// Thread-safe: one mutex serialises every call (the disk thread writes; the
// Raft thread reads only while loading).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "meta/consensus/log_store.h"

namespace korvand::meta::consensus {

// Where the first index of the newest segment is kept (in raft.db): what
// it held at open (0: no segment, or not known), and how to change it,
// which the log does once a new segment is durable and before it deletes
// one. A segment log without a record of its newest segment cannot tell a
// deleted newest segment from a shorter log.
struct RaftSegmentNewest {
  uint64_t expected = 0;
  std::function<Error(uint64_t first)> record;
};

class RaftSegmentLog {
 public:
  using Newest = RaftSegmentNewest;
  // Opens the log in `dir` (created 0700), whose segments carry `logId`.
  // What a crash can leave is repaired: the unfinished tail of the last
  // write (records of the last batch whose sectors look never written) is
  // zeroed (droppedAtOpen tells what it held) and a newest segment that
  // never got a record is removed. Anything else is ErrLogDamaged and
  // nothing is changed: a segment stamped with another id, missing,
  // shortened or with a damaged header, a record that does not verify with
  // records behind it, one complete in length that fails its checksum,
  // damage reaching a batch before the last, the newest segment that
  // `newest` names gone.
  static Result<std::unique_ptr<RaftSegmentLog>> open(const std::string& dir, uint64_t logId,
                                                      size_t segmentBytes = kDefaultLogSegmentBytes,
                                                      Newest newest = {});
  // Deletes every segment file of `dir` (the directory may be missing).
  static Error removeAll(const std::string& dir);
  ~RaftSegmentLog();
  RaftSegmentLog(const RaftSegmentLog&) = delete;
  RaftSegmentLog& operator=(const RaftSegmentLog&) = delete;

  // 0 when the log is empty.
  uint64_t firstIndex();
  uint64_t lastIndex();
  // The unfinished write that open cut at the end of the log.
  const RaftLogCut& droppedAtOpen() const { return dropped_; }

  Result<RaftLogEntry> entry(uint64_t index);
  // Writes entries at first, first+1, ..., replacing those at and after
  // `first`. An empty log (after a snapshot install emptied it, say) starts
  // anew at `first`; a `first` past the end of a log that is not empty is
  // refused.
  Error append(uint64_t first, const std::vector<const RaftLogEntry*>& entries);
  // Deletes every entry from `index` on, durably.
  Error truncateFrom(uint64_t index);
  // Forgets the entries up to `index` (compaction); whole segments behind it
  // are deleted, the rest is skipped.
  Error dropThrough(uint64_t index);

  // A record's stored bytes, and raw bytes written in its place (the
  // records after it move along); only for tests of damaged logs.
  Result<std::string> rawForTest(uint64_t index);
  Error putRawForTest(uint64_t index, std::string_view bytes);

 private:
  struct Segment;
  RaftSegmentLog(std::string dir, uint64_t logId, size_t segmentBytes, Newest newest);
  Error load();
  Error recordNewest(uint64_t first);
  // Records where the last batch written to `seg` starts and ends, with it
  // (a segment made before batch blocks existed has none).
  static Error writeBatchMark(Segment& seg, size_t start, size_t end, uint64_t first, uint64_t last);
  Error createSegment(uint64_t first, size_t minBytes);
  // Under mu_: turns the spare file into the segment of `first`.
  Error takeSpare(Segment& seg);
  // Under mu_: starts making a spare unless one is there or on its way.
  void prepareSpare();
  void makeSpare();  // the spare maker's thread
  Error truncateLocked(uint64_t index);
  Error removeSegmentsFrom(size_t position);
  Segment* segmentOf(uint64_t index);

  const std::string dir_;
  const uint64_t logId_;
  const size_t segmentBytes_;
  RaftLogCut dropped_;
  const uint64_t expectedNewest_;
  const std::function<Error(uint64_t)> recordNewest_;
  uint64_t recordedNewest_;  // under mu_

  std::mutex mu_;  // guards everything below
  std::vector<std::unique_ptr<Segment>> segments_;  // by first index, contiguous
  uint64_t first_ = 0, last_ = 0;  // the live entries; both 0 when empty
  // The next segment's file, zero-filled and synced beside the write path,
  // so that a batch that opens a segment does not wait for that (a leftover
  // is removed at open like every temporary file).
  bool spareReady_ = false;
  bool spareMaking_ = false;
  std::thread spareMaker_;
};

}  // namespace korvand::meta::consensus
