// Segment files: the append-only logs of a series partition. A segment is
// created at its nominal size, zero beyond a 5-byte header ("SSEG", version
// 1), and holds log entries back to back:
//
//   flag (1 insert, 2 tombstone) | u64 series ID | series key (inserts only)
//
// A zero flag ends the log. Reads go through a read-only shared mapping;
// appends through a 32 KiB buffered writer, so a writer flushes before it
// reads back what it wrote. An offset names an entry: segment ID << 32 |
// position of its flag byte; 0 names none.
//
// The files are outside input: every read is bounded by the file's length
// as taken at open (a compacted segment is shorter than its nominal size,
// and touching its mapping past the end would fault), and a scan ends at the
// first entry that is invalid, incomplete or would run past that bound.
//
// Segments have no lock: the partition serialises writers and keeps readers
// away while a write is in progress. A Clone shares its origin's mapping and
// never unmaps it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::tsdb {

class SeriesIndex;

inline constexpr uint8_t SeriesEntryInsertFlag = 1;
inline constexpr uint8_t SeriesEntryTombstoneFlag = 2;
inline constexpr int64_t SeriesEntryFlagSize = 1;
inline constexpr int64_t SeriesEntryHeaderSize = 1 + 8;

inline constexpr std::string_view SeriesSegmentMagic = "SSEG";
inline constexpr uint8_t SeriesSegmentVersion = 1;
inline constexpr int64_t SeriesSegmentHeaderSize = 4 + 1;

// 2^min(id + 22, 28) bytes: 4 MiB doubling up to 256 MiB.
uint32_t SeriesSegmentSize(uint16_t id);

inline int64_t JoinSeriesOffset(uint16_t segmentID, uint32_t position) {
  return static_cast<int64_t>((static_cast<uint64_t>(segmentID) << 32) | position);
}
inline std::pair<uint16_t, uint32_t> SplitSeriesOffset(int64_t offset) {
  const auto bits = static_cast<uint64_t>(offset);
  return {static_cast<uint16_t>(bits >> 32), static_cast<uint32_t>(bits)};
}

inline bool IsValidSeriesEntryFlag(uint8_t flag) {
  return flag == SeriesEntryInsertFlag || flag == SeriesEntryTombstoneFlag;
}

// The segment ID of a file name: the whole name as a hexadecimal number of
// at most 32 bits, of which the ID is the low 16.
Result<uint16_t> ParseSeriesSegmentFilename(std::string_view name);

struct SeriesSegmentHeader {
  uint8_t Version = SeriesSegmentVersion;
  // Appends the magic and the version byte; returns the byte count.
  int64_t WriteTo(std::string& sink) const;
};
Result<SeriesSegmentHeader> ReadSeriesSegmentHeader(std::string_view data);

struct SeriesEntry {
  uint8_t flag = 0;  // 0 when the bytes hold no valid, complete entry
  uint64_t id = 0;
  std::string_view key;  // inserts only
  int64_t size = 1;
};
// The entry at the front of `data`, never reading past it.
SeriesEntry ReadSeriesEntry(std::string_view data);
void AppendSeriesEntry(std::string& dst, uint8_t flag, uint64_t id, std::string_view key);

// Calls fn(flag, id, offset, key) for each entry of a segment's bytes
// (`data` starts with the header), stopping at the first invalid entry or
// at the first error fn returns, which is returned.
template <typename Fn>
Error scanSeriesEntries(std::string_view data, uint16_t segmentID, Fn&& fn) {
  for (auto position = static_cast<std::size_t>(SeriesSegmentHeaderSize); position < data.size();) {
    const SeriesEntry entry = ReadSeriesEntry(data.substr(position));
    if (entry.flag == 0) break;
    if (Error err = fn(entry.flag, entry.id, JoinSeriesOffset(segmentID, static_cast<uint32_t>(position)), entry.key)) {
      return err;
    }
    position += static_cast<std::size_t>(entry.size);
  }
  return {};
}

class SeriesSegment {
 public:
  // NewSeriesSegment: the record, not yet open.
  SeriesSegment(uint16_t id, std::string path) : id_(id), path_(std::move(path)) {}
  SeriesSegment(const SeriesSegment&) = delete;
  SeriesSegment& operator=(const SeriesSegment&) = delete;
  ~SeriesSegment();

  // Maps the file and checks its header; on failure the segment is closed.
  Error Open();
  // Finds the end of the log and opens the file for appending there. A torn
  // last entry (cut short by a crash) is zeroed on disk, and appends start
  // at its position.
  Error InitForWrite();
  // CloseForWrite, then unmap; the first error.
  Error Close();
  // Flushes and drops the writer and the file handle; the mapping stays.
  Error CloseForWrite();
  Error Flush();

  // The mapped bytes up to the file's length.
  std::string_view Data() const { return data_.substr(0, readable_); }
  uint16_t ID() const { return id_; }
  const std::string& Path() const { return path_; }
  // Bytes in use, header included: where the next entry goes.
  int64_t Size() const { return size_; }
  // The readable bytes from `position` on (empty past the end).
  std::string_view Slice(uint32_t position) const;

  bool CanWrite(std::string_view entry) const { return CanWrite(entry.size()); }
  // The same for an entry of `entrySize` bytes.
  bool CanWrite(std::size_t entrySize) const;
  // Appends an entry; returns its offset. A failed append leaves none of
  // the entry's bytes behind.
  Result<int64_t> WriteLogEntry(std::string_view entry);
  // WriteLogEntry of the insert entry of (id, key), formed straight in the
  // write buffer.
  Result<int64_t> WriteInsertEntry(uint64_t id, std::string_view key);
  // The log bytes that reached the file: an entry ending at or before this
  // position is whole in the file.
  uint32_t WrittenSize() const { return static_cast<uint32_t>(writePosition_); }
  // Drops the entries from `position` (an entry's start, at most Size()) on,
  // after a failed write: buffered ones are discarded and the bytes of
  // those that reached the file are zeroed before anything new is written.
  // Later appends go to `position`. Clears a failed flush.
  Error CutLogAt(uint32_t position);
  // Ends the log at `position` (an entry's start) for every later scan and
  // read. A segment open for writing cuts it there (CutLogAt); another one
  // only stops showing the bytes from there on.
  Error EndLogAt(uint32_t position);

  // fn(flag, id, offset, key) -> Error for every entry in log order.
  template <typename Fn>
  Error ForEachEntry(Fn&& fn) const {
    return scanSeriesEntries(Data(), id_, std::forward<Fn>(fn));
  }
  // The IDs of all insert entries, deleted series included, appended in log order.
  std::vector<uint64_t> AppendSeriesIDs(std::vector<uint64_t> ids) const;
  uint64_t MaxSeriesID() const;

  // A record sharing this segment's mapping, with no writer.
  std::shared_ptr<SeriesSegment> Clone() const;
  // Writes a new segment at `path` with the entries of the series `index`
  // does not report deleted, synced and truncated to its used bytes.
  Error CompactToPath(const std::string& path, const SeriesIndex& index) const;

 private:
  bool openForWrite() const { return fd_ >= 0; }
  // Writes the buffered bytes to the file.
  Error flushBuffer();
  Error bufferedWrite(std::string_view bytes);
  // Makes room for `size` more bytes in the buffer, flushing it first if
  // they would not fit.
  Error makeRoom(std::size_t size);
  // Zeroes [from, to) on disk, leaving already-zero stretches alone.
  Error zeroRange(uint32_t from, uint32_t to);

  uint16_t id_;
  std::string path_;
  std::string_view data_;  // the mapping, nominal size; null when closed
  std::size_t readable_ = 0;  // bytes of data_ that lie inside the file
  bool ownsMapping_ = true;  // false for clones
  int fd_ = -1;  // write-only handle while open for writing
  std::string buffer_;  // pending appends, at most writeBufferSize bytes
  int64_t writePosition_ = 0;  // file position of buffer_'s first byte
  Error writeError_;  // sticky: after a failed flush nothing more is written, until CutLogAt
  int64_t zeroTo_ = 0;  // file bytes [writePosition_, zeroTo_) are to be zeroed first
  uint32_t size_ = 0;
};

using SeriesSegmentPtr = std::shared_ptr<SeriesSegment>;
using SeriesSegmentList = std::vector<SeriesSegmentPtr>;

// Creates the file under a temporary name at its nominal size, syncs it,
// renames it into place, syncs the directory and opens it.
Result<SeriesSegmentPtr> CreateSeriesSegment(uint16_t id, const std::string& path);
SeriesSegmentList CloneSeriesSegments(const SeriesSegmentList& segments);
SeriesSegment* FindSegment(const SeriesSegmentList& segments, uint16_t id);
// The series key at `offset` (an insert entry's offset + 9); null when no
// segment has that ID or no whole key lies there.
std::string_view ReadSeriesKeyFromSegments(const SeriesSegmentList& segments, int64_t offset);

}  // namespace korvand::tsdb
