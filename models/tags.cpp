/*
 * Implements a list of key and value tags with lookup, change, merging and the escaped text used
 * as a hash key. Lookups scan from the front and work in whatever order the tags are, while set
 * sorts after adding a key and newTags takes its order from std::map. merge builds a new list
 * through a map and leaves the original as it was. The hash key follows the current order, so
 * equal tags give equal keys only if both lists are sorted.
 */
#include "models/tags.h"

#include <algorithm>

#include "pkg/escape/escape.h"

namespace korvand::models {
namespace {

// Measuring and writing share this test, so a change to the escaped characters reaches both.
bool needsTagEscape(char c) { return c == ',' || c == ' ' || c == '='; }

std::size_t escapedLength(std::string_view text) {
  std::size_t n = text.size();
  // Each escaped character costs one backslash: "a b" measures 4.
  for (char c : text) n += needsTagEscape(c) ? 1 : 0;
  return n;
}

void appendTagEscaped(std::string& out, std::string_view text) {
  escape::appendBackslashed(out, text, needsTagEscape);
}

}  // namespace

std::string Tag::string() const { return "{" + Key + " " + Value + "}"; }

std::string escapeTag(std::string_view text) {
  std::string out;
  out.reserve(escapedLength(text));
  appendTagEscaped(out, text);
  return out;
}

Tags newTags(const std::map<std::string, std::string>& m) {
  // std::map iterates in byte-wise key order already.
  std::vector<Tag> tags;
  tags.reserve(m.size());
  for (const auto& [k, v] : m) tags.push_back(Tag{k, v});
  return Tags(std::move(tags));
}

void Tags::sort() {
  // Stable, so tags with the same key keep their relative order.
  std::stable_sort(tags_.begin(), tags_.end(), [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
}

std::string_view Tags::get(std::string_view key) const {
  for (const Tag& t : tags_) {
    if (t.Key == key) return t.Value;
  }
  // A missing key and an empty value look the same to the caller. A view returned above points
  // into the tag and is valid only while that value is unchanged.
  return {};
}

void Tags::set(std::string_view key, std::string_view value) {
  for (Tag& t : tags_) {
    // A new value cannot disturb the order, which depends on keys alone, so this path skips the
    // sort.
    if (t.Key == key) {
      t.Value = value;
      return;
    }
  }
  tags_.push_back(newTag(key, value));
  sort();
}

void Tags::remove(std::string_view key) {
  auto it = std::find_if(tags_.begin(), tags_.end(), [&](const Tag& t) { return t.Key == key; });
  // Takes out the first match only; erase keeps the remaining tags in order.
  if (it != tags_.end()) tags_.erase(it);
}

Tags Tags::merge(const std::map<std::string, std::string>& other) const {
  std::map<std::string, std::string> all = map();
  // `other` wins where both hold the key.
  for (const auto& [k, v] : other) all[k] = v;
  return newTags(all);
}

std::map<std::string, std::string> Tags::map() const {
  std::map<std::string, std::string> m;
  for (const Tag& t : tags_) m[t.Key] = t.Value;  // a repeated key keeps its last value
  return m;
}

std::vector<std::string> Tags::keys() const {
  std::vector<std::string> out;
  out.reserve(tags_.size());
  for (const Tag& t : tags_) out.push_back(t.Key);
  return out;
}

std::vector<std::string> Tags::values() const {
  std::vector<std::string> out;
  out.reserve(tags_.size());
  for (const Tag& t : tags_) out.push_back(t.Value);
  return out;
}

std::size_t Tags::size() const {
  std::size_t n = 0;
  // Adds up the sizes of the tags themselves; it is not the number of tags.
  for (const Tag& t : tags_) n += t.size();
  return n;
}

std::string Tags::string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += tags_[i].string();
  }
  out.push_back(']');
  return out;
}

void Tags::AppendHashKey(std::string& dst) const {
  if (tags_.empty()) return;
  // Escaping is written straight into dst, so no escaped copies are made;
  // the first pass only measures, which also tells whether escaping is needed.
  std::size_t room = 0;
  bool escape = false;
  for (const Tag& t : tags_) {
    std::size_t k = escapedLength(t.Key), v = escapedLength(t.Value);
    escape = escape || k != t.Key.size() || v != t.Value.size();
    // Three extra bytes per tag cover the comma and the equals sign with one to spare: a=b
    // reserves 5 and writes 4.
    room += k + v + 3;
  }
  dst.reserve(dst.size() + room);
  for (const Tag& t : tags_) {
    // A tag with an empty value adds nothing, so the key equals that of a list without the tag.
    if (t.Value.empty()) continue;
    dst.push_back(',');
    // The flag covers the whole list, so one tag that needs escaping sends them all through the
    // escaping path.
    if (escape) {
      appendTagEscaped(dst, t.Key);
      dst.push_back('=');
      appendTagEscaped(dst, t.Value);
    } else {
      dst.append(t.Key);
      dst.push_back('=');
      dst.append(t.Value);
    }
  }
}

std::string Tags::HashKey() const {
  std::string out;
  AppendHashKey(out);
  return out;
}

}  // namespace korvand::models
