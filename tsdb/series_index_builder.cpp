// The index builder: a complete index file from the segment logs, placed
// by Robin Hood insertion into two in-memory tables and written in one go.
#include <fcntl.h>
#include <unistd.h>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/errors.h"
#include "tsdb/files.h"
#include "tsdb/series_index.h"

namespace korvand::tsdb {

using binaryutil::getUint64;
using binaryutil::putUint64;
using rhh::Dist;

namespace {
constexpr uint64_t entriesPerCancelCheck = 1000;
// Ends the scan at the first entry logged after the snapshot; not a failure.
const ErrorDef pastSnapshot{"past the snapshot"};
}  // namespace

Error SeriesPartitionCompactor::compactIndexTo(const SeriesIndex& index, uint64_t seriesN,
                                               const SeriesSegmentList& segments, const std::string& path) const {
  SeriesIndexHeader header;
  header.Count = seriesN;
  header.Capacity = rhh::pow2(static_cast<int64_t>(seriesN * 100 / SeriesIndexLoadFactor));
  const int64_t tableSize = header.Capacity * SeriesIndexElemSize;
  std::string keyIDMap(static_cast<std::size_t>(tableSize), '\0');
  std::string idOffsetMap(static_cast<std::size_t>(tableSize), '\0');

  // Entries logged after the snapshot belong to the next build.
  uint64_t entries = 0;
  for (const auto& segment : segments) {
    Error err = segment->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) -> Error {
      if (offset > index.MaxOffset()) return pastSnapshot;
      if (++entries % entriesPerCancelCheck == 0 && cancel && cancel->closed()) {
        return ErrSeriesPartitionCompactionCancelled;
      }
      switch (flag) {
        case SeriesEntryInsertFlag:
          header.MaxSeriesID = id;
          header.MaxOffset = offset;
          if (index.IsDeleted(id)) return {};
          if (Error placeErr = insertIDOffsetMap(idOffsetMap, header.Capacity, id, offset)) return placeErr;
          return insertKeyIDMap(keyIDMap, header.Capacity, segments, key, offset, id);
        case SeriesEntryTombstoneFlag:
          return {};
        default:
          return errorf("unexpected series partition log entry flag: {}", flag);
      }
    });
    if (err.is(pastSnapshot)) break;
    if (err) return err;
  }

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fileError("open", path);
  header.KeyIDMap = {SeriesIndexHeaderSize, tableSize};
  header.IDOffsetMap = {SeriesIndexHeaderSize + tableSize, tableSize};
  std::string head;
  header.WriteTo(head);
  Error err = writeAllAt(fd, head, 0, path);
  if (!err) err = writeAllAt(fd, keyIDMap, SeriesIndexHeaderSize, path);
  if (!err) err = writeAllAt(fd, idOffsetMap, SeriesIndexHeaderSize + tableSize, path);
  if (!err) err = syncFile(fd, path);
  if (::close(fd) != 0 && !err) err = fileError("close", path);
  return err;
}

Error SeriesPartitionCompactor::insertKeyIDMap(std::string& dst, int64_t capacity, const SeriesSegmentList& segments,
                                               std::string_view key, int64_t offset, uint64_t id) const {
  const int64_t mask = capacity - 1;
  int64_t position = rhh::HashKey(key) & mask;
  int64_t distance = 0;
  for (int64_t probe = 0; probe <= capacity; ++probe) {
    char* slot = dst.data() + position * SeriesIndexElemSize;
    const auto residentOffset = static_cast<int64_t>(getUint64(slot));
    const uint64_t residentID = getUint64(slot + 8);
    if (residentOffset == 0 || residentOffset == offset) {
      putUint64(slot, static_cast<uint64_t>(offset));
      putUint64(slot + 8, id);
      return {};
    }
    const std::string_view residentKey = ReadSeriesKeyFromSegments(segments, residentOffset + SeriesEntryHeaderSize);
    const int64_t residentDistance = Dist(rhh::HashKey(residentKey), position, capacity);
    if (residentDistance < distance) {
      putUint64(slot, static_cast<uint64_t>(offset));
      putUint64(slot + 8, id);
      offset = residentOffset;
      id = residentID;
      distance = residentDistance;
    }
    position = (position + 1) & mask;
    ++distance;
  }
  return Error::message("series index build: key/id map full");
}

Error SeriesPartitionCompactor::insertIDOffsetMap(std::string& dst, int64_t capacity, uint64_t id,
                                                  int64_t offset) const {
  const int64_t mask = capacity - 1;
  int64_t position = rhh::HashUint64(id) & mask;
  int64_t distance = 0;
  for (int64_t probe = 0; probe <= capacity; ++probe) {
    char* slot = dst.data() + position * SeriesIndexElemSize;
    const uint64_t residentID = getUint64(slot);
    const auto residentOffset = static_cast<int64_t>(getUint64(slot + 8));
    if (residentOffset == 0 || residentOffset == offset) {
      putUint64(slot, id);
      putUint64(slot + 8, static_cast<uint64_t>(offset));
      return {};
    }
    const int64_t residentDistance = Dist(rhh::HashUint64(residentID), position, capacity);
    if (residentDistance < distance) {
      putUint64(slot, id);
      putUint64(slot + 8, static_cast<uint64_t>(offset));
      id = residentID;
      offset = residentOffset;
      distance = residentDistance;
    }
    position = (position + 1) & mask;
    ++distance;
  }
  return Error::message("series index build: id/offset map full");
}

}  // namespace korvand::tsdb
