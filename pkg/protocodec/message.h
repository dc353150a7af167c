// The message-side operations every hand-written schema record shares:
// text form, descriptor, and the hooks through which the protocol-buffer
// runtime's reflective code reaches the record. A record M derives from
// MessageOps<M> and provides
//   static constexpr std::string_view kTypeName;  // registered full name
//   static constexpr int kIndex[];                // index path in its file
//   static std::string_view fileDescriptor();     // compressed, of its file
// besides its codec (Size, Marshal, MarshalToSizedBuffer, Unmarshal).
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/protocodec/codec.h"
#include "pkg/protocodec/registry.h"

namespace korvand::protocodec {

template <typename M>
class MessageOps {
 public:
  // Compact one-line text form, printed by the runtime.
  std::string String() const {
    // The descriptor's translation unit registers the schema and links the
    // generated classes whose printer this borrows.
    static_cast<void>(M::fileDescriptor());
    auto encoded = self().Marshal();
    return encoded ? textForm(M::kTypeName, *encoded) : std::string();
  }
  void ProtoMessage() const {}
  std::pair<std::string_view, std::vector<int>> Descriptor() const {
    return {M::fileDescriptor(), std::vector<int>(std::begin(M::kIndex), std::end(M::kIndex))};
  }

  Error XXX_Unmarshal(std::string_view bytes) { return self().Unmarshal(bytes); }
  size_t XXX_Size() const { return self().Size(); }
  // `buffer` arrives empty with a capacity of exactly Size(). Deterministic
  // writing goes through the runtime's encoder; otherwise ours fills it.
  Result<std::string> XXX_Marshal(std::string buffer, bool deterministic) const {
    auto encoded = self().Marshal();
    if (!encoded) return encoded;
    if (deterministic) return reflectiveMarshal(M::kTypeName, *encoded, std::move(buffer));
    buffer += *encoded;
    return buffer;
  }
  // The runtime's merge of `source` into this message.
  Error XXX_Merge(const M& source) {
    auto into = self().Marshal();
    if (!into) return into.error();
    auto from = source.Marshal();
    if (!from) return from.error();
    auto merged = reflectiveMerge(M::kTypeName, *into, *from);
    if (!merged) return merged.error();
    M fresh;
    if (Error e = fresh.Unmarshal(*merged)) return e;
    self() = std::move(fresh);
    return {};
  }
  // These records keep no unrecognised fields, so there is nothing to drop.
  void XXX_DiscardUnknown() {}

  bool operator==(const MessageOps&) const = default;

 private:
  const M& self() const { return static_cast<const M&>(*this); }
  M& self() { return static_cast<M&>(*this); }
};

}  // namespace korvand::protocodec

// Inside a record's class body: its identity and the codec every record
// declares. `FullName` is the registered name, the rest the index path.
#define KORVAND_PROTO_RECORD(Type, FullName, ...)                                                          \
 public:                                                                                                  \
  static constexpr std::string_view kTypeName = FullName;                                                 \
  static constexpr int kIndex[] = {__VA_ARGS__};                                                          \
  static std::string_view fileDescriptor();                                                               \
  void Reset() { *this = Type(); }                                                                        \
  size_t Size() const;                                                                                    \
  Result<std::string> Marshal() const { return ::korvand::protocodec::marshal(*this); }                   \
  Result<size_t> MarshalTo(std::span<uint8_t> buffer) const {                                             \
    return ::korvand::protocodec::marshalTo(*this, buffer);                                               \
  }                                                                                                       \
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> buffer) const;                                   \
  Error Unmarshal(std::string_view bytes);

// A member kind of a oneof holding one value, with the writers of its one
// field and the empty marker `Marker` of its oneof.
#define KORVAND_PROTO_ONEOF_MEMBER(Kind, Member, Type, Init, Marker)      \
  struct Kind {                                                           \
    Type Member = Init;                                                   \
    size_t Size() const;                                                  \
    Result<size_t> MarshalTo(std::span<uint8_t> buffer) const;            \
    Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> buffer) const; \
    void Marker() const {}                                                \
    bool operator==(const Kind&) const = default;                         \
  };
