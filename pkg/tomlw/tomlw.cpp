/*
 * Builds a tree of TOML tables in memory and prints it as text. Table stores its plain values and
 * its sub-tables in two separate lists, each in order of insertion. Encoder walks that tree depth
 * first, carrying the keys of the enclosing tables in a path from which it makes the headers and
 * the indentation. Keys and strings share quoteString for escaping.
 */
#include "pkg/tomlw/tomlw.h"

#include <fmt/format.h>

namespace korvand::tomlw {

// The set overloads append without looking for an earlier entry, so a key set twice is printed
// twice; callers must use a key once per table.
Table& Table::set(std::string key, bool value) {
  values_.push_back({std::move(key), value});
  return *this;
}
Table& Table::set(std::string key, int64_t value) {
  values_.push_back({std::move(key), value});
  return *this;
}
Table& Table::set(std::string key, uint64_t value) {
  values_.push_back({std::move(key), value});
  return *this;
}
Table& Table::set(std::string key, std::string value) {
  values_.push_back({std::move(key), std::move(value)});
  return *this;
}
Table& Table::set(std::string key, std::vector<std::string> values) {
  values_.push_back({std::move(key), std::move(values)});
  return *this;
}

Table& Table::table(std::string key) {
  // Sub-tables live behind unique_ptr, so a returned reference stays valid when the list grows,
  // for as long as the parent lives.
  tables_.emplace_back(std::move(key), std::make_unique<Table>());
  return *tables_.back().second;
}

std::string quoteString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Compared as unsigned, since bytes of non-ASCII UTF-8 may be negative as char and would
    // wrongly count as control characters.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

bool isBareKey(std::string_view key) {
  // An empty key has to be quoted, as it would otherwise leave nothing before the equals sign.
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string keyText(std::string_view key) { return isBareKey(key) ? std::string(key) : quoteString(key); }

// Needs an overload for each alternative of Table::Value; std::visit picks by the type stored.
struct ValueText {
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(int64_t v) const { return std::to_string(v); }
  std::string operator()(uint64_t v) const { return std::to_string(v); }
  std::string operator()(const std::string& v) const { return quoteString(v); }
  std::string operator()(const std::vector<std::string>& v) const {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += quoteString(v[i]);
    }
    return out + "]";
  }
};

}  // namespace

// Stays outside the unnamed namespace, because Table's friend declaration names
// korvand::tomlw::Encoder.
class Encoder {
 public:
  explicit Encoder(std::string_view indent) : indent_(indent) {}

  // `path` holds the keys of the enclosing tables, already in key form.
  void write(const Table& table, std::vector<std::string>& path) {
    std::string pad = indents(path.size());
    // Values must precede the sub-tables: after a header, a line belongs to that table and no
    // longer to this one.
    for (const Table::Entry& entry : table.values_) {
      out_ += pad + keyText(entry.key) + " = " + std::visit(ValueText{}, entry.value) + "\n";
    }
    for (const auto& [key, sub] : table.tables_) {
      path.push_back(keyText(key));
      // The path has just grown, so size 1 means a top-level table; empty output means nothing
      // needs to be set apart.
      if (path.size() == 1 && !out_.empty()) out_ += '\n';
      // For the path logging, inner and two spaces of indent, this writes "  [logging.inner]".
      out_ += indents(path.size() - 1) + "[" + fmt::format("{}", fmt::join(path, ".")) + "]\n";
      write(*sub, path);
      path.pop_back();
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // The values of a table n levels down, and the headers of its
  // sub-tables, are indented n times.
  std::string indents(size_t n) const {
    std::string pad;
    for (size_t i = 0; i < n; ++i) pad += indent_;
    return pad;
  }

  std::string_view indent_;
  std::string out_;
};

std::string encode(const Table& root, std::string_view indent) {
  Encoder encoder(indent);
  std::vector<std::string> path;
  encoder.write(root, path);
  return encoder.take();
}

}  // namespace korvand::tomlw
