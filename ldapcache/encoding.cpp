// The cache's byte form: a version byte (1), a varint record count, then per
// record the user name, the DN, the hash text (strings: varint length and
// bytes), the administrator flag (varint 0 or 1), the role count and the
// roles. One record per user name; then one per DN that no user name maps
// to, with an empty user name.
#include <set>

#include "ldapcache/cache.h"
#include "pkg/binaryutil/binaryutil.h"
#include "pkg/protowire/wire.h"

namespace korvand::ldapcache {
namespace {

// The smallest record: five zero-length fields of one byte each.
constexpr size_t kMinRecordSize = 5;

class Encoder {
 public:
  explicit Encoder(const Cache::Sink& sink) : sink_(sink) {}

  Error varint(uint64_t v) {
    char buf[10];  // the longest varint
    return sink_(std::string_view(buf, static_cast<size_t>(binaryutil::putUvarint(buf, v))));
  }
  Error string(std::string_view s) {
    if (Error err = varint(s.size())) return err;
    return s.empty() ? Error() : sink_(s);
  }
  Error record(std::string_view username, std::string_view dn, const user& u) {
    if (Error err = string(username)) return err;
    if (Error err = string(dn)) return err;
    if (Error err = string(u.passwordHash)) return err;
    if (Error err = varint(u.isAdmin ? 1 : 0)) return err;
    if (Error err = varint(u.roles->size())) return err;
    for (const std::string& role : *u.roles) {
      if (Error err = string(role)) return err;
    }
    return {};
  }

 private:
  const Cache::Sink& sink_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  Result<uint64_t> varint() {
    if (in_.empty()) return fail(ErrTruncated);
    return protowire::readVarint(in_);
  }
  // A count of items of at least `minSize` bytes each must fit in what is
  // left, so a forged count cannot make us reserve memory.
  Result<uint64_t> count(std::string_view what, size_t minSize) {
    auto n = varint();
    if (!n) return n;
    if (*n > in_.size() / minSize) {
      return fail(errorf("ldapcache: {} count {} exceeds the {} bytes left", what, *n, in_.size()));
    }
    return n;
  }
  Error string(std::string& out) {
    auto n = varint();
    if (!n) return n.error();
    if (*n > in_.size()) return ErrTruncated;
    out.assign(in_.substr(0, *n));
    in_.remove_prefix(*n);
    return {};
  }

 private:
  std::string_view in_;
};

}  // namespace

Error Cache::Encode(const Sink& sink) const {
  Encoder e(sink);
  std::set<std::string_view> named;
  for (const auto& [username, dn] : dns_) named.insert(dn);
  size_t unnamed = 0;
  for (const auto& [dn, u] : users_) unnamed += named.contains(dn) ? 0 : 1;

  if (Error err = sink(std::string_view(reinterpret_cast<const char*>(&kEncodingVersion), 1))) return err;
  if (Error err = e.varint(dns_.size() + unnamed)) return err;
  static const user emptyEntry;
  for (const auto& [username, dn] : dns_) {
    const user* u = find(dn);
    if (Error err = e.record(username, dn, u ? *u : emptyEntry)) return err;
  }
  for (const auto& [dn, u] : users_) {
    if (named.contains(dn)) continue;
    if (Error err = e.record("", dn, u)) return err;
  }
  return {};
}

std::string Cache::Encode() const {
  std::string out;
  Error err = Encode([&](std::string_view bytes) {
    out.append(bytes);
    return Error();
  });
  (void)err;  // appending to a string cannot fail
  return out;
}

Error Cache::Decode(std::string_view encoded) {
  Purge();
  uint8_t version = encoded.empty() ? 0 : static_cast<uint8_t>(encoded.front());
  if (version != kEncodingVersion) return errorf("ldapcache: cannot decode cache with version {}", version);
  Decoder d(encoded.substr(1));
  auto records = d.count("record", kMinRecordSize);
  if (!records) return records.error();
  std::string username, dn, hash;
  std::vector<std::string> roles;
  for (uint64_t i = 0; i < *records; ++i) {
    if (Error err = d.string(username)) return err;
    if (Error err = d.string(dn)) return err;
    if (Error err = d.string(hash)) return err;
    auto flag = d.varint();
    if (!flag) return flag.error();
    auto roleCount = d.count("role", 1);
    if (!roleCount) return roleCount.error();
    roles.resize(*roleCount);
    for (std::string& role : roles) {
      if (Error err = d.string(role)) return err;
    }
    // A zero flag leaves an earlier record's flag for the same DN alone.
    UpdateUser(username, dn, hash, roles, *flag != 0 ? std::optional<bool>(true) : std::nullopt);
  }
  return {};
}

}  // namespace korvand::ldapcache
