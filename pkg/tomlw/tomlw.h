// TOML writer for printed configurations. A Table collects values and
// sub-tables in the order they are added; `encode` writes a table's plain
// values first and its sub-tables after them, each sub-table behind its
// "[a.b]" header, with an empty line before every top-level table and each
// nesting level indented once more. Strings are written in double quotes.
//
//   tomlw::Table root;
//   root.set("hostname", "");
//   root.table("meta").set("dir", "/var/lib/meta");
//   std::string text = tomlw::encode(root);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvand::tomlw {

class Table {
 public:
  Table& set(std::string key, bool value);
  Table& set(std::string key, int64_t value);
  Table& set(std::string key, uint64_t value);
  Table& set(std::string key, std::string value);
  Table& set(std::string key, const char* value) { return set(std::move(key), std::string(value)); }
  Table& set(std::string key, std::vector<std::string> values);
  // A new sub-table under `key`, kept in this table.
  Table& table(std::string key);

 private:
  friend class Encoder;
  using Value = std::variant<bool, int64_t, uint64_t, std::string, std::vector<std::string>>;
  struct Entry {
    std::string key;
    Value value;
  };
  std::vector<Entry> values_;
  std::vector<std::pair<std::string, std::unique_ptr<Table>>> tables_;
};

// The text of `root`, nested tables indented by `indent` per level.
std::string encode(const Table& root, std::string_view indent = "  ");

// A TOML basic string: double quotes; the quote, the backslash and control
// characters escaped (\b \t \n \f \r by letter, others as \u00hh).
std::string quoteString(std::string_view text);

}  // namespace korvand::tomlw
