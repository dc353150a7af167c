#include "meta/httpapi/restore_body.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "meta/control/control.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/binaryutil/binaryutil.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jsonio/reader.h"
#include "pkg/protowire/message.h"
#include "pkg/protowire/wire.h"
#include "pkg/strconv/hex.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::httpapi {
namespace {

using binaryutil::appendUvarint;
using binaryutil::UvarintSize;

struct RestoreBody {
  control::RestoreMetaOptions options;  // every field but Data
  // The base64 text of the data: where the body holds it, or in `unescaped`
  // when its JSON string has escapes; none when the body has no data or
  // null.
  std::optional<std::string_view> data;
  std::unique_ptr<std::string> unescaped;
};

// The keys the record reader looks up. A member under any other key is
// never read, so it is only checked here and left out of the reader's copy.
constexpr std::string_view kDataKey = "data";
constexpr std::string_view kOtherKeys[] = {"force",        "database",           "retention-policy",
                                           "shard-id",     "new-database",       "new-retention-policy",
                                           "new-replication-factor"};
// No key written in JSON that reads as one of those can be longer, even
// with every letter a six-byte escape.
constexpr size_t kLongestFieldKey = 6 * std::string_view("new-replication-factor").size();

// Walks JSON text as the parser behind the record reader takes it (after
// that parser's own replacement of bytes that are not UTF-8, which only
// ever happens inside strings of a body it accepts), without keeping any of
// it: what this refuses, that parser refuses too, and the other way round.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  size_t at() const { return i_; }
  bool atEnd() const { return i_ >= text_.size(); }
  char next() const { return atEnd() ? '\0' : text_[i_]; }
  void skipByteOrderMark() {
    if (text_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }
  void skipSpace() {
    while (!atEnd() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (next() != c) return false;
    ++i_;
    return true;
  }

  // A string, from its opening quote to just past its closing one;
  // `escaped` tells whether it holds any escape.
  bool string(bool& escaped) {
    if (!take('"')) return false;
    escaped = false;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      escaped = true;
      if (!escape()) return false;
    }
    return false;
  }

  // One value of any kind, already `depth` containers deep. Containers are
  // walked with a stack of their own, not by recursion: a body may nest as
  // deep as the parser allows.
  bool value(size_t depth) {
    std::vector<char> closers;  // of the containers entered, innermost last
    for (;;) {
      skipSpace();
      const char c = next();
      if (c == '{' || c == '[') {
        if (depth + closers.size() + 1 > jsonio::kMaxDepth) return false;
        ++i_;
        closers.push_back(c == '{' ? '}' : ']');
        skipSpace();
        if (!take(closers.back())) {
          if (closers.back() == '}' && !memberKey()) return false;
          continue;  // to the first element's value
        }
        closers.pop_back();
      } else if (!scalar()) {
        return false;
      }
      // After a value: the next element of its container, or the ends of
      // the containers it closes.
      for (;;) {
        if (closers.empty()) return true;
        skipSpace();
        if (take(',')) {
          if (closers.back() == '}' && !memberKey()) return false;
          break;
        }
        if (!take(closers.back())) return false;
        closers.pop_back();
      }
    }
  }

  // A member's key and its colon.
  bool memberKey() {
    skipSpace();
    bool escaped = false;
    if (!string(escaped)) return false;
    skipSpace();
    return take(':');
  }

 private:
  // From a backslash on. A \u escape of the first half of a surrogate pair
  // must be followed by one of the second half, which never stands alone.
  bool escape() {
    if (i_ + 1 >= text_.size()) return false;
    const char c = text_[i_ + 1];
    if (c != 'u') {
      i_ += 2;
      return c != '\0' && std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    }
    const int unit = codeUnit(i_ + 2);
    i_ += 6;
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') return false;
    const int low = codeUnit(i_ + 2);
    i_ += 6;
    return low >= 0xDC00 && low <= 0xDFFF;
  }
  // The four hex digits at `from`, or -1.
  int codeUnit(size_t from) const {
    if (from + 4 > text_.size()) return -1;
    int unit = 0;
    for (size_t k = from; k < from + 4; ++k) {
      const int digit = strconv::hexDigitValue(text_[k]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  bool scalar() {
    bool escaped = false;
    switch (next()) {
      case '"': return string(escaped);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool word(std::string_view literal) {
    if (!text_.substr(i_).starts_with(literal)) return false;
    i_ += literal.size();
    return true;
  }
  bool digits() {
    const size_t from = i_;
    while (strconv::isDigit(next())) ++i_;
    return i_ > from;
  }
  bool number() {
    const size_t start = i_;
    take('-');
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (next() == 'e' || next() == 'E') {
      ++i_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // The parser refuses a number beyond what a double holds.
    const std::string token(text_.substr(start, i_ - start));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  std::string_view text_;
  size_t i_ = 0;
};

struct Member {
  std::string_view key;  // between the quotes, as written
  bool keyEscaped = false;
  std::string_view value;  // the JSON text of the value
  bool valueEscaped = false;  // a string value with escapes
};

// The members of the one object `json` holds, checked as JSON.
Result<std::vector<Member>> topLevelMembers(std::string_view json) {
  const Error invalid = Error::message("invalid JSON");
  Scanner scan(json);
  scan.skipByteOrderMark();
  scan.skipSpace();
  if (!scan.take('{')) return fail(invalid);
  std::vector<Member> members;
  scan.skipSpace();
  if (!scan.take('}')) {
    do {
      Member m;
      scan.skipSpace();
      const size_t keyStart = scan.at();
      if (!scan.string(m.keyEscaped)) return fail(invalid);
      m.key = json.substr(keyStart + 1, scan.at() - keyStart - 2);
      scan.skipSpace();
      if (!scan.take(':')) return fail(invalid);
      scan.skipSpace();
      const size_t valueStart = scan.at();
      if (scan.next() == '"') {
        if (!scan.string(m.valueEscaped)) return fail(invalid);
      } else if (!scan.value(1)) {
        return fail(invalid);
      }
      m.value = json.substr(valueStart, scan.at() - valueStart);
      members.push_back(m);
      scan.skipSpace();
    } while (scan.take(','));
    if (!scan.take('}')) return fail(invalid);
  }
  scan.skipSpace();
  if (!scan.atEnd()) return fail(invalid);
  return members;
}

// What a string's JSON text (quotes included) reads as; the text has been
// checked.
std::string stringValue(std::string_view quoted) {
  auto parsed = jsonio::parse(quoted);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
}

// The key a member's key text reads as, when it can be one the reader
// looks up.
std::optional<std::string> keyOf(const Member& m) {
  if (m.key.size() > kLongestFieldKey) return std::nullopt;
  bool plain = !m.keyEscaped;
  for (char c : m.key) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) return std::string(m.key);
  return stringValue(std::string_view(m.key.data() - 1, m.key.size() + 2));
}

void appendKey(std::string& out, uint64_t number, int wireType) {
  appendUvarint(out, number << 3 | static_cast<uint64_t>(wireType));
}

// Fails, as the record reader does, on a body that is not one JSON object
// or has a field of the wrong kind; the result may refer into `json`.
Result<RestoreBody> readRestoreBody(std::string_view json) {
  auto members = topLevelMembers(json);
  if (!members) return fail(members.error());
  // The reader is given the members it may look at, each data string in
  // it replaced by the base64 of its place in `texts`: the one the reader
  // settles on (by its rules for letter case and repeated keys) is then
  // known by its decoded value.
  std::vector<const Member*> texts;
  std::string small = "{";
  for (const Member& m : *members) {
    auto key = keyOf(m);
    if (!key) continue;
    std::string_view value = m.value;
    std::string standIn;
    if (strconv::equalFold(*key, kDataKey)) {
      if (value.starts_with('"')) {
        standIn = '"' + jsonio::encodeBase64(std::to_string(texts.size())) + '"';
        texts.push_back(&m);
        value = standIn;
      } else if (value.starts_with('[')) {
        value = "[]";  // refused as data whatever it holds
      } else if (value.starts_with('{')) {
        value = "{}";
      }
    } else if (std::none_of(std::begin(kOtherKeys), std::end(kOtherKeys),
                            [&](std::string_view field) { return strconv::equalFold(*key, field); })) {
      continue;
    }
    if (small.size() > 1) small += ',';
    small.append(m.key.data() - 1, m.key.size() + 2);
    small += ':';
    small += value;
  }
  small += '}';
  RestoreBody body;
  if (Error err = control::UnmarshalJSON(small, body.options)) return fail(err);
  if (body.options.Data.empty()) return body;
  const Member& chosen = *texts[std::stoul(body.options.Data)];
  body.options.Data.clear();
  std::string_view text = chosen.value.substr(1, chosen.value.size() - 2);
  if (chosen.valueEscaped) {
    body.unescaped = std::make_unique<std::string>(stringValue(chosen.value));
    text = *body.unescaped;
  }
  body.data = text;
  return body;
}

// The command with the data decoded straight into place.
Result<std::string> encodeImportCommand(const RestoreBody& body) {
  pinternal::ImportDataCommand payload;
  payload.set_data("");
  payload.set_database(body.options.Database);
  payload.set_retentionpolicy(body.options.RetentionPolicy);
  payload.set_shardid(body.options.ShardID);
  payload.set_newdatabase(body.options.NewDatabase);
  payload.set_newretentionpolicy(body.options.NewRetentionPolicy);
  payload.set_newreplicationfactor(body.options.NewReplicationFactor);
  auto encoded = protowire::marshal(payload);
  if (!encoded) return fail(encoded.error());
  // The data field has the lowest number, so it is written first: its key
  // and a zero length, followed by every other field.
  constexpr uint64_t kDataField = pinternal::ImportDataCommand::kDataFieldNumber;
  std::string dataKey;
  appendKey(dataKey, kDataField, protowire::kWireLengthDelimited);
  const std::string emptyData = dataKey + '\0';
  if (!std::string_view(*encoded).starts_with(emptyData)) {
    return fail(Error::message("unexpected encoding of the import"));
  }
  const std::string_view others = std::string_view(*encoded).substr(emptyData.size());

  const std::string_view text = body.data.value_or(std::string_view());
  const size_t dataSize = jsonio::decodedBase64Size(text);
  const size_t payloadSize = dataKey.size() + UvarintSize(dataSize) + dataSize + others.size();
  constexpr uint64_t kExtension = pinternal::ImportDataCommand::kCommandFieldNumber;
  const auto type = static_cast<uint64_t>(internal::CommandType::ImportDataCommand);
  std::string command;
  command.reserve(UvarintSize(kExtension << 3) + UvarintSize(payloadSize) + payloadSize + 1 + UvarintSize(type));
  appendKey(command, kExtension, protowire::kWireLengthDelimited);
  appendUvarint(command, payloadSize);
  command += dataKey;
  appendUvarint(command, dataSize);
  const size_t dataStart = command.size();
  if (Error err = jsonio::appendDecodedBase64(command, text)) {
    return fail(Error::tagged(ErrInvalidRestoreBody, std::string(err.text())));
  }
  // Text that decodes is counted exactly.
  if (command.size() - dataStart != dataSize) {
    return fail(Error::tagged(ErrInvalidRestoreBody, "base64 data of unexpected size"));
  }
  command.append(others);
  appendKey(command, 1, protowire::kWireVarint);  // the command's type
  appendUvarint(command, type);
  return command;
}

}  // namespace

Result<std::string> importCommandFromBody(std::string_view json) {
  auto body = readRestoreBody(json);
  if (!body) return fail(Error::tagged(ErrInvalidRestoreBody, std::string(body.error().text())));
  return encodeImportCommand(*body);
}

}  // namespace korvand::meta::httpapi
