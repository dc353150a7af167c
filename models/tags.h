// Series tags: key/value byte strings kept in ascending byte-wise key order
// (by newTags, set and merge), with the escaped canonical text that series
// keys and authorization use. A Tags value owns its bytes; copying it is a
// deep copy. Not synchronised: share a Tags between threads only to read.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvand::models {

struct Tag {
  std::string Key;
  std::string Value;  // may be empty

  // Bytes of key plus value.
  std::size_t size() const { return Key.size() + Value.size(); }
  Tag clone() const { return *this; }
  // "{key value}".
  std::string string() const;
  friend bool operator==(const Tag&, const Tag&) = default;
};

inline Tag newTag(std::string_view key, std::string_view value) { return Tag{std::string(key), std::string(value)}; }

class Tags {
 public:
  Tags() = default;
  Tags(std::initializer_list<Tag> tags) : tags_(tags) {}
  explicit Tags(std::vector<Tag> tags) : tags_(std::move(tags)) {}

  // Number of tags (not bytes: see size()).
  std::size_t len() const { return tags_.size(); }
  bool empty() const { return tags_.empty(); }
  bool less(std::size_t i, std::size_t j) const { return tags_[i].Key < tags_[j].Key; }
  void swap(std::size_t i, std::size_t j) { std::swap(tags_[i], tags_[j]); }

  // Value of the first tag with this key; empty when there is none.
  std::string_view get(std::string_view key) const;
  // Replaces the value of an existing key in place, or adds the tag and
  // re-sorts the list.
  void set(std::string_view key, std::string_view value);
  // Removes the first tag with this key, keeping the order of the others.
  void remove(std::string_view key);
  // A new sorted list of these tags and `other`; `other` wins on equal keys.
  Tags merge(const std::map<std::string, std::string>& other) const;

  std::map<std::string, std::string> map() const;
  std::vector<std::string> keys() const;
  std::vector<std::string> values() const;
  Tags clone() const { return *this; }
  bool equal(const Tags& other) const { return tags_ == other.tags_; }
  friend bool operator==(const Tags&, const Tags&) = default;

  // Sum of the tags' byte sizes.
  std::size_t size() const;
  // "[{a 1} {b 2}]".
  std::string string() const;

  // ",k1=v1,k2=v2" with keys and values escaped; tags with an empty value
  // are left out. Nothing is allocated beyond growing `dst` at most once.
  void AppendHashKey(std::string& dst) const;
  std::string HashKey() const;

  const Tag& operator[](std::size_t i) const { return tags_[i]; }
  Tag& operator[](std::size_t i) { return tags_[i]; }
  auto begin() const { return tags_.begin(); }
  auto end() const { return tags_.end(); }
  auto begin() { return tags_.begin(); }
  auto end() { return tags_.end(); }
  void push_back(Tag tag) { tags_.push_back(std::move(tag)); }
  // Sorts by key (stable, so equal keys keep their order).
  void sort();

 private:
  std::vector<Tag> tags_;
};

// One tag per entry, sorted by key.
Tags newTags(const std::map<std::string, std::string>& m);

// Escapes ',', ' ' and '=' in a tag key or value (not '"').
std::string escapeTag(std::string_view text);

}  // namespace korvand::models
