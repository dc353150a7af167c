#include "tsdb/series_segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/file/durable.h"
#include "pkg/mmap/mmap.h"
#include "pkg/strconv/strconv.h"
#include "tsdb/errors.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"

namespace korvand::tsdb {

namespace {

constexpr std::size_t writeBufferSize = 32768;

// An entry a crash may have cut short reads with zeros where bytes were
// lost: series IDs are never 0, and a key must parse to its last byte.
bool entryIsWhole(const SeriesEntry& entry) {
  if (entry.id == 0) return false;
  if (entry.flag == SeriesEntryTombstoneFlag) return true;
  std::string_view name;
  std::vector<SeriesTag> tags;
  return parseSeriesKey(entry.key, name, tags);
}

}  // namespace

uint32_t SeriesSegmentSize(uint16_t id) {
  const unsigned shift = std::min(static_cast<unsigned>(id) + 22, 28u);
  return uint32_t{1} << shift;
}

Result<uint16_t> ParseSeriesSegmentFilename(std::string_view name) {
  auto value = strconv::parseUint(name, 16, 32);
  if (!value) return fail(value.error());
  return static_cast<uint16_t>(*value);
}

int64_t SeriesSegmentHeader::WriteTo(std::string& sink) const {
  sink.append(SeriesSegmentMagic);
  sink.push_back(static_cast<char>(Version));
  return SeriesSegmentHeaderSize;
}

Result<SeriesSegmentHeader> ReadSeriesSegmentHeader(std::string_view data) {
  if (data.size() < SeriesSegmentMagic.size()) return fail(endOfData(data.size()));
  if (data.substr(0, SeriesSegmentMagic.size()) != SeriesSegmentMagic) return fail(ErrInvalidSeriesSegment);
  if (data.size() < static_cast<std::size_t>(SeriesSegmentHeaderSize)) return fail(endOfData(0));
  return SeriesSegmentHeader{static_cast<uint8_t>(data[4])};
}

SeriesEntry ReadSeriesEntry(std::string_view data) {
  if (data.size() < static_cast<std::size_t>(SeriesEntryHeaderSize)) return {};
  const auto flag = static_cast<uint8_t>(data[0]);
  if (!IsValidSeriesEntryFlag(flag)) return {};
  const uint64_t id = binaryutil::getUint64(data.data() + 1);
  if (flag == SeriesEntryTombstoneFlag) return {flag, id, {}, SeriesEntryHeaderSize};
  auto [key, rest] = ReadSeriesKey(data.substr(SeriesEntryHeaderSize));
  if (key.data() == nullptr) return {};
  return {flag, id, key, SeriesEntryHeaderSize + static_cast<int64_t>(key.size())};
}

void AppendSeriesEntry(std::string& dst, uint8_t flag, uint64_t id, std::string_view key) {
  if (!IsValidSeriesEntryFlag(flag)) {
    std::fprintf(stderr, "unreachable: invalid flag: %d\n", flag);
    std::abort();
  }
  dst.push_back(static_cast<char>(flag));
  binaryutil::appendUint64(dst, id);
  if (flag == SeriesEntryInsertFlag) dst.append(key);
}

Result<SeriesSegmentPtr> CreateSeriesSegment(uint16_t id, const std::string& path) {
  const std::string initializing = path + ".initializing";
  auto opened = file::Open(initializing, O_RDWR | O_CREAT | O_TRUNC, 0666, "open");
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  auto prepare = [&]() -> Error {
    std::string header;
    SeriesSegmentHeader{}.WriteTo(header);
    if (Error err = file::WriteAt(fd, header, 0, initializing)) return err;
    if (Error err = file::Truncate(fd, SeriesSegmentSize(id), initializing)) return err;
    return file::Sync(fd, initializing);
  };
  Error err = prepare();
  if (Error closeErr = file::Close(fd, initializing); closeErr && !err) err = closeErr;
  if (!err) err = file::Rename(initializing, path);
  if (err) {
    (void)file::Remove(initializing);
    return fail(err);
  }
  if (Error syncErr = file::SyncDirOf(path)) return fail(syncErr);
  auto segment = std::make_shared<SeriesSegment>(id, path);
  if (Error openErr = segment->Open()) return fail(openErr);
  return segment;
}

SeriesSegment::~SeriesSegment() { (void)Close(); }

Error SeriesSegment::Open() {
  int64_t fileSize = 0;
  auto mapped = mmap::Map(path_, SeriesSegmentSize(id_), &fileSize);
  if (!mapped) {
    (void)Close();
    return mapped.error();
  }
  data_ = *mapped;
  ownsMapping_ = true;
  readable_ = std::min(data_.size(), static_cast<std::size_t>(std::max<int64_t>(fileSize, 0)));
  auto header = ReadSeriesSegmentHeader(Data());
  Error err = header ? Error{} : header.error();
  if (!err && header->Version != SeriesSegmentVersion) err = ErrInvalidSeriesSegmentVersion;
  if (err) (void)Close();
  return err;
}

Error SeriesSegment::InitForWrite() {
  // Without its mapping the end of the log is unknown, and appends would
  // land on the header.
  if (data_.data() == nullptr) return errorf("series segment {} is not open", path_);
  const std::string_view data = Data();
  uint32_t size = static_cast<uint32_t>(std::min<std::size_t>(SeriesSegmentHeaderSize, data.size()));
  uint32_t lastStart = 0;
  SeriesEntry last;
  while (size < data.size()) {
    SeriesEntry entry = ReadSeriesEntry(data.substr(size));
    if (entry.flag == 0) break;
    lastStart = size;
    last = entry;
    size += static_cast<uint32_t>(entry.size);
  }
  // What a crash may have left: a last entry that does not parse whole, or
  // one whose flag is there but whose bytes run past the file. Everything
  // after the end of the log is zeroed, not just the torn entry: stale bytes
  // behind the end would otherwise be read as entries (a tombstone for a
  // series created later, say) once appends have closed the gap. Chunks that
  // are zero already are only read, so a healthy file costs no writes.
  if (lastStart != 0 && !entryIsWhole(last)) size = lastStart;
  const uint32_t tornFrom = size, tornTo = static_cast<uint32_t>(data.size());

  auto opened = file::Open(path_, O_WRONLY | O_CREAT, 0666, "open");
  if (!opened) return opened.error();
  fd_ = *opened;
  if (tornFrom < tornTo) {
    if (Error err = zeroRange(tornFrom, tornTo)) return err;
  }
  size_ = size;
  writePosition_ = size;
  buffer_.clear();
  buffer_.reserve(writeBufferSize);
  writeError_ = {};
  zeroTo_ = 0;
  return {};
}

Error SeriesSegment::zeroRange(uint32_t from, uint32_t to) {
  constexpr std::size_t chunk = 65536;
  const std::string zeros(chunk, '\0');
  bool wrote = false;
  // Only the stretches the file system holds data for are read: a hole
  // reads as zeros already, and touching it through the mapping would cost
  // a page fault (and on some file systems a page) for each of its pages.
  // Where holes cannot be found, everything is data.
  for (uint32_t at = from; at < to;) {
    uint32_t dataFrom = at, dataTo = to;
    if (const off_t data = ::lseek(fd_, at, SEEK_DATA); data >= 0) {
      if (static_cast<uint64_t>(data) >= to) break;
      dataFrom = static_cast<uint32_t>(data);
      const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
      if (hole >= 0) dataTo = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(hole), to));
    } else if (errno == ENXIO) {
      break;  // nothing but holes from here on
    }
    for (uint32_t scan = dataFrom; scan < dataTo;) {
      const std::size_t n = std::min<std::size_t>(chunk, dataTo - scan);
      const std::string_view current = data_.substr(scan, n);
      if (current.find_first_not_of('\0') != std::string_view::npos) {
        if (Error err = file::WriteAt(fd_, std::string_view(zeros).substr(0, n), scan, path_)) return err;
        wrote = true;
      }
      scan += static_cast<uint32_t>(n);
    }
    at = dataTo;
  }
  return wrote ? file::Sync(fd_, path_) : Error{};
}

Error SeriesSegment::Close() {
  Error err = CloseForWrite();
  if (ownsMapping_) {
    Error unmapErr = mmap::Unmap(data_);
    if (!err) err = unmapErr;
  }
  data_ = {};
  readable_ = 0;
  return err;
}

Error SeriesSegment::CloseForWrite() {
  if (!openForWrite()) return {};
  Error err = Flush();
  if (Error closeErr = file::Close(fd_, path_); closeErr && !err) err = closeErr;
  fd_ = -1;
  buffer_ = std::string();
  return err;
}

Error SeriesSegment::Flush() {
  if (!openForWrite()) return {};
  return flushBuffer();
}

Error SeriesSegment::flushBuffer() {
  if (writeError_) return writeError_;
  // Bytes of a cut-off entry that reached the file go before anything new.
  if (zeroTo_ > writePosition_) {
    const std::string zeros(static_cast<std::size_t>(zeroTo_ - writePosition_), '\0');
    // Not sticky: the zeroing is tried again at the next flush.
    if (Error err = file::WriteAt(fd_, zeros, writePosition_, path_)) return err;
  }
  zeroTo_ = 0;
  if (buffer_.empty()) return {};
  std::size_t written = 0;
  Error err = file::WriteAt(fd_, buffer_, writePosition_, path_, &written);
  writePosition_ += static_cast<int64_t>(written);
  buffer_.erase(0, written);
  // Bytes written past the end of a short file are now inside it.
  readable_ = std::max(readable_, std::min(data_.size(), static_cast<std::size_t>(writePosition_)));
  if (err) writeError_ = err;
  return err;
}

Error SeriesSegment::makeRoom(std::size_t size) {
  if (writeError_) return writeError_;
  // Flushed before the append, never after it: a failed write leaves no
  // part of the entry behind in the buffer.
  if (!buffer_.empty() && buffer_.size() + size > writeBufferSize) return flushBuffer();
  return {};
}

Error SeriesSegment::bufferedWrite(std::string_view bytes) {
  if (Error err = makeRoom(bytes.size())) return err;
  buffer_.append(bytes);
  return {};
}

Error SeriesSegment::CutLogAt(uint32_t position) {
  if (!openForWrite()) return errorf("series segment {} is not open for writing", path_);
  if (position < SeriesSegmentHeaderSize || position > size_) {
    return errorf("series segment {}: cannot cut the log at {} of {}", path_, position, size_);
  }
  zeroTo_ = std::max(zeroTo_, writePosition_);
  buffer_.clear();
  writePosition_ = position;
  size_ = position;
  writeError_ = {};
  return flushBuffer();
}

Error SeriesSegment::EndLogAt(uint32_t position) {
  if (openForWrite()) return CutLogAt(position);
  readable_ = std::min<std::size_t>(readable_, position);
  return {};
}

std::string_view SeriesSegment::Slice(uint32_t position) const {
  const std::string_view data = Data();
  return position <= data.size() ? data.substr(position) : std::string_view();
}

bool SeriesSegment::CanWrite(std::size_t entrySize) const {
  // In 64 bits, so that no entry length can wrap the sum below the limit.
  return openForWrite() && uint64_t{size_} + entrySize <= SeriesSegmentSize(id_);
}

Result<int64_t> SeriesSegment::WriteLogEntry(std::string_view entry) {
  if (!CanWrite(entry)) return fail(ErrSeriesSegmentNotWritable);
  const int64_t offset = JoinSeriesOffset(id_, size_);
  if (Error err = bufferedWrite(entry)) return fail(err);
  size_ += static_cast<uint32_t>(entry.size());
  return offset;
}

Result<int64_t> SeriesSegment::WriteInsertEntry(uint64_t id, std::string_view key) {
  const std::size_t entrySize = SeriesEntryHeaderSize + key.size();
  if (!CanWrite(entrySize)) return fail(ErrSeriesSegmentNotWritable);
  const int64_t offset = JoinSeriesOffset(id_, size_);
  if (Error err = makeRoom(entrySize)) return fail(err);
  buffer_.push_back(static_cast<char>(SeriesEntryInsertFlag));
  binaryutil::appendUint64(buffer_, id);
  buffer_.append(key);
  size_ += static_cast<uint32_t>(entrySize);
  return offset;
}

std::vector<uint64_t> SeriesSegment::AppendSeriesIDs(std::vector<uint64_t> ids) const {
  (void)ForEachEntry([&](uint8_t flag, uint64_t id, int64_t, std::string_view) {
    if (flag == SeriesEntryInsertFlag) ids.push_back(id);
    return Error{};
  });
  return ids;
}

uint64_t SeriesSegment::MaxSeriesID() const {
  uint64_t max = 0;
  (void)ForEachEntry([&](uint8_t flag, uint64_t id, int64_t, std::string_view) {
    if (flag == SeriesEntryInsertFlag) max = std::max(max, id);
    return Error{};
  });
  return max;
}

std::shared_ptr<SeriesSegment> SeriesSegment::Clone() const {
  auto clone = std::make_shared<SeriesSegment>(id_, path_);
  clone->data_ = data_;
  clone->readable_ = readable_;
  clone->ownsMapping_ = false;
  clone->size_ = size_;
  return clone;
}

Error SeriesSegment::CompactToPath(const std::string& path, const SeriesIndex& index) const {
  auto created = CreateSeriesSegment(id_, path);
  if (!created) return created.error();
  SeriesSegment& dst = **created;
  auto copy = [&]() -> Error {
    if (Error err = dst.InitForWrite()) return err;
    std::string entry;
    Error err = ForEachEntry([&](uint8_t flag, uint64_t id, int64_t, std::string_view key) -> Error {
      if (index.IsDeleted(id)) return {};
      if (flag == SeriesEntryTombstoneFlag) return errorf("[series id {}]: tombstone entry but exists in index", id);
      entry.clear();
      AppendSeriesEntry(entry, flag, id, key);
      auto written = dst.WriteLogEntry(entry);
      return written ? Error{} : written.error();
    });
    if (err) return err;
    // Cut the file to its used bytes and make the copy durable before
    // anyone renames it over the original.
    if (Error flushErr = dst.Flush()) return flushErr;
    if (Error truncateErr = file::Truncate(dst.fd_, dst.size_, path)) return truncateErr;
    return file::Sync(dst.fd_, path);
  };
  Error err = copy();
  Error closeErr = dst.Close();
  return err ? err : closeErr;
}

SeriesSegmentList CloneSeriesSegments(const SeriesSegmentList& segments) {
  SeriesSegmentList clones;
  clones.reserve(segments.size());
  for (const auto& segment : segments) clones.push_back(segment->Clone());
  return clones;
}

SeriesSegment* FindSegment(const SeriesSegmentList& segments, uint16_t id) {
  for (const auto& segment : segments) {
    if (segment->ID() == id) return segment.get();
  }
  return nullptr;
}

std::string_view ReadSeriesKeyFromSegments(const SeriesSegmentList& segments, int64_t offset) {
  auto [segmentID, position] = SplitSeriesOffset(offset);
  const SeriesSegment* segment = FindSegment(segments, segmentID);
  if (segment == nullptr) return {};
  return ReadSeriesKey(segment->Slice(position)).first;
}

}  // namespace korvand::tsdb
