/*
 * Checks a tar stream on its way to the next sink. Each write runs through consume, a state
 * machine that gathers 512-byte blocks where headers are due, merely counts entry data, and lets
 * the bytes go on when no check failed. A full block goes to onBlock and from there to onHeader,
 * which settles the entry's size, and startData, which sets how much to pass before the next
 * header. All state stays in the object between calls, so the stream may be cut into pieces
 * anywhere. Call finish after the last write: it judges by the phase reached whether the archive
 * is whole.
 */
#include "cmd/korvand/backup_util/archive_check.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "pkg/strconv/strconv.h"

namespace korvand::cmd::backup_util {
namespace {

constexpr std::string_view kIncomplete = "incomplete shard archive";

// Where the header fields lie in a tar header block.
constexpr size_t kNameAt = 0, kNameLen = 100;
constexpr size_t kSizeAt = 124, kSizeLen = 12;
constexpr size_t kSumAt = 148, kSumLen = 8;
constexpr size_t kTypeAt = 156;
constexpr size_t kMagicAt = 257;
constexpr size_t kPrefixAt = 345, kPrefixLen = 155;
// Old GNU sparse headers: whether extension blocks follow the header, and
// whether a further one follows an extension block.
constexpr size_t kSparseExtendedAt = 482, kExtensionExtendedAt = 504;
// Extended header records are small; more than this is no archive of ours.
constexpr uint64_t kExtendedLimit = uint64_t{1} << 20;

// Must be asked before checksumHolds: in a zero block the sum field reads 0, while the eight
// blanks counted in its place already make 256, so an end block would pass for a damaged header.
bool allZero(const std::array<char, 512>& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

// A value that fills its field has no NUL; find then gives npos and the whole field is returned.
// The view points into the block, so it lasts only until the next block is gathered.
std::string_view field(const std::array<char, 512>& block, size_t at, size_t len) {
  std::string_view f(block.data() + at, len);
  return f.substr(0, f.find('\0'));
}

// An octal number, padded with blanks or NULs on either side; none for any
// other character. An empty field reads 0.
std::optional<uint64_t> octal(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
  }
  // After the digits only padding may follow, so "12 3" is refused and not read as 12.
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return v;
}

// The size field: octal, or base 256 (high bit of the first byte set) for
// sizes octal cannot hold.
std::optional<uint64_t> sizeField(const std::array<char, 512>& block) {
  std::string_view f(block.data() + kSizeAt, kSizeLen);
  if ((static_cast<unsigned char>(f[0]) & 0x80) == 0) return octal(f);
  // The number is two's complement below the marker bit, so this bit is its sign.
  if ((static_cast<unsigned char>(f[0]) & 0x40) != 0) return std::nullopt;  // negative
  uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
  for (size_t i = 1; i < f.size(); ++i) {
    if (v > (UINT64_MAX >> 8)) return std::nullopt;
    // Big-endian: a field ending in the bytes 0x02 0xbc, with zeros before them, gives 2 * 256 +
    // 188 = 700.
    v = (v << 8) | static_cast<unsigned char>(f[i]);
  }
  return v;
}

// The checksum holds the sum of the header's bytes with its own field
// counted as blanks; some writers summed signed bytes.
bool checksumHolds(const std::array<char, 512>& block) {
  auto stored = octal(std::string_view(block.data() + kSumAt, kSumLen));
  if (!stored) return false;
  uint64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    const bool inSum = i >= kSumAt && i < kSumAt + kSumLen;
    const char c = inSum ? ' ' : block[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  // The two sums differ by 256 for each byte from 0x80 up: 0xe9 adds 233 to one and takes 23 from
  // the other. Plain ASCII headers give the same sum both ways.
  return *stored == unsignedSum || static_cast<int64_t>(*stored) == signedSum;
}

// Entries of these types carry no data, whatever their size field says.
bool headerOnly(char type) { return type >= '1' && type <= '6'; }

// The "size" record of an extended header ("<length> <key>=<value>\n" each),
// if any; an error for records that do not parse.
Result<std::optional<uint64_t>> extendedSize(std::string_view records) {
  std::optional<uint64_t> size;
  while (!records.empty()) {
    size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0) return fail(errorf("malformed record"));
    uint64_t length = 0;
    for (char c : records.substr(0, space)) {
      // A length already beyond the records cannot become valid, and stopping there also keeps the
      // multiplication below from overflowing.
      if (c < '0' || c > '9' || length > records.size()) return fail(errorf("malformed record"));
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length counts itself, the blank and the newline. For "12 size=700\n" space is 2 and
    // length 12, so the record is the 8 characters from index 3. A length of at most space + 1
    // would make the subtraction below wrap.
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return fail(errorf("malformed record"));
    }
    std::string_view record = records.substr(space + 1, length - space - 2);
    records.remove_prefix(length);
    if (!record.starts_with("size=")) continue;
    uint64_t v = 0;
    std::string_view digits = record.substr(5);
    if (digits.empty()) return fail(errorf("malformed size"));
    for (char c : digits) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return fail(errorf("malformed size"));
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // No early return: a later "size" record replaces an earlier one, and the rest must still
    // parse.
    size = v;
  }
  return size;
}

}  // namespace

stream::Written ArchiveCheck::write(std::string_view bytes) {
  // The whole piece is checked before any of it is forwarded, so on an error next_ has received
  // nothing from this call, even if the fault lies in its last block.
  if (Error err = consume(bytes)) return {0, err};
  return next_->write(bytes);
}

Error ArchiveCheck::consume(std::string_view bytes) {
  while (!bytes.empty()) {
    if (phase_ == Phase::Data) {
      // The bulk of an archive: only counted, never copied.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
      // remaining_ includes the padding, which is not part of the records: of the 512 bytes that
      // carry a 12-byte record, only the first 12 are kept.
      if (keepData_ && extended_.size() < entrySize_) {
        extended_.append(bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(n, entrySize_ - extended_.size()))));
      }
      remaining_ -= n;
      offset_ += n;
      bytes.remove_prefix(n);
      // The records are parsed only now, since one may be split over several writes. The result
      // also overwrites a size left by an earlier extended header.
      if (remaining_ == 0) {
        phase_ = Phase::Header;
        if (keepData_) {
          auto size = extendedSize(extended_);
          if (!size) return errorf("{}: the extended header at byte {}: {}", kIncomplete, entryAt_, size.error());
          hasSize_ = size->has_value();
          extendedSize_ = size->value_or(0);
          keepData_ = false;
          extended_.clear();
        }
      }
      continue;
    }
    if (phase_ == Phase::End) {
      trailing_ += bytes.size();
      offset_ += bytes.size();
      if (trailing_ > kTrailingLimit) {
        // offset_ and trailing_ grow together, so their difference stays at the end of the second
        // zero block.
        return errorf("shard download goes on past the end of its archive at byte {}", offset_ - trailing_);
      }
      return {};
    }
    const size_t n = std::min(kBlock - filled_, bytes.size());
    std::memcpy(block_.data() + filled_, bytes.data(), n);
    filled_ += n;
    offset_ += n;
    bytes.remove_prefix(n);
    // With pieces of 100 bytes the sixth supplies the last 12 of a block, and the loop goes on
    // with its other 88 in whatever phase onBlock has set.
    if (filled_ == kBlock) {
      filled_ = 0;
      if (Error err = onBlock()) return err;
    }
  }
  return {};
}

Error ArchiveCheck::onBlock() {
  const uint64_t at = offset_ - kBlock;
  switch (phase_) {
    case Phase::Header:
      if (allZero(block_)) {
        phase_ = Phase::Zero;
        return {};
      }
      return onHeader();
    case Phase::Zero:
      if (!allZero(block_)) return errorf("{}: a lone zero block before byte {}", kIncomplete, at);
      phase_ = Phase::End;
      return {};
    case Phase::Extension:
      // Extension blocks are not counted in the entry's size. The data starts after the first one
      // whose flag is 0, with the size onHeader left in entrySize_.
      if (block_[kExtensionExtendedAt] == 0) startData(entrySize_, false);
      return {};
    case Phase::Data:
    case Phase::End:
      break;
  }
  return {};
}

Error ArchiveCheck::onHeader() {
  entryAt_ = offset_ - kBlock;
  if (!checksumHolds(block_)) return errorf("{}: the header at byte {} fails its checksum", kIncomplete, entryAt_);
  auto size = sizeField(block_);
  if (!size) return errorf("{}: the header at byte {} has no valid size", kIncomplete, entryAt_);
  const char type = block_[kTypeAt];
  // The name serves only the messages of finish; no check depends on it.
  entryName_ = std::string(field(block_, kNameAt, kNameLen));
  if (std::string_view(block_.data() + kMagicAt, 5) == "ustar") {
    std::string_view prefix = field(block_, kPrefixAt, kPrefixLen);
    if (!prefix.empty()) entryName_ = std::string(prefix) + "/" + entryName_;
  }
  uint64_t bytes = *size;
  // A pending size is meant for one entry: the first header that is not itself an extended one
  // takes it and clears it, while a 'g' header in between leaves it waiting.
  if (type != 'x' && type != 'g') {
    if (hasSize_) bytes = extendedSize_;
    hasSize_ = false;
  }
  // Comes after the replacement above, so that a link stays without data even if an extended
  // header gave it a size.
  if (headerOnly(type)) bytes = 0;
  // startData adds kBlock - 1 to round up; a larger size would wrap to a small count, and data
  // would be read as headers.
  if (bytes > UINT64_MAX - (kBlock - 1)) {
    return errorf("{}: the header at byte {} has no valid size", kIncomplete, entryAt_);
  }
  if (type == 'x') {
    if (bytes > kExtendedLimit) {
      return errorf("{}: the extended header at byte {} holds {} bytes", kIncomplete, entryAt_, bytes);
    }
    startData(bytes, true);
    return {};
  }
  if (type == 'S' && block_[kSparseExtendedAt] != 0) {
    entrySize_ = bytes;
    phase_ = Phase::Extension;
    return {};
  }
  startData(bytes, false);
  return {};
}

void ArchiveCheck::startData(uint64_t size, bool keep) {
  entrySize_ = size;
  // Rounds up to whole blocks: 700 gives 1211 / 512 * 512 = 1024, while 512 stays 512 and 0 stays
  // 0.
  remaining_ = (size + kBlock - 1) / kBlock * kBlock;
  keepData_ = keep;
  phase_ = Phase::Data;
  if (remaining_ == 0) {
    // Nothing follows the header: the next block is a header again. An
    // empty extended header has nothing to say.
    phase_ = Phase::Header;
    keepData_ = false;
  }
}

Error ArchiveCheck::finish() const {
  if (offset_ == 0) return {};
  switch (phase_) {
    case Phase::End:
      return {};
    case Phase::Header:
      if (filled_ > 0) return errorf("{}: it ends inside the header at byte {}", kIncomplete, offset_ - filled_);
      return errorf("{}: it ends at byte {} without the end-of-archive blocks", kIncomplete, offset_);
    case Phase::Zero:
      return errorf("{}: it ends at byte {} without the end-of-archive blocks", kIncomplete, offset_);
    case Phase::Extension:
      return errorf("{}: it ends inside the header at byte {}", kIncomplete, entryAt_);
    case Phase::Data: {
      const uint64_t padded = (entrySize_ + kBlock - 1) / kBlock * kBlock;
      // Padding counts as passed but not as seen. For 1000 bytes, padded to 1024, a stop after 300
      // leaves 724 and gives 300; a stop after 1010 leaves 14 and gives 1000, so the cut lies in
      // the padding.
      const uint64_t seen = std::min(entrySize_, padded - remaining_);
      if (seen == entrySize_) {
        return errorf("{}: it ends inside the padding of entry {}", kIncomplete, strconv::quote(entryName_));
      }
      return errorf("{}: entry {} ends after {} of its {} bytes", kIncomplete, strconv::quote(entryName_), seen,
                    entrySize_);
    }
  }
  return {};
}

}  // namespace korvand::cmd::backup_util
