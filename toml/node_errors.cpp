/*
 * Builds the message for a TOML value whose type does not fit its setting, from the line, the
 * path, the type found and the type wanted.
 */
#include "toml/node_errors.h"

#include "pkg/errors/errors.h"

namespace korvand::toml {
namespace {

// The words are fixed here, so a floating-point value reads "float" rather than the library's own
// printed name; a type outside the list reads "none".
std::string_view nodeTypeName(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::table: return "table";
    case ::toml::node_type::array: return "array";
    case ::toml::node_type::string: return "string";
    case ::toml::node_type::integer: return "integer";
    case ::toml::node_type::floating_point: return "float";
    case ::toml::node_type::boolean: return "boolean";
    case ::toml::node_type::date: return "date";
    case ::toml::node_type::time: return "time";
    case ::toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

}  // namespace

Error typeError(const ::toml::node& node, std::string_view path, std::string_view want) {
  return errorf("toml: line {}: {}: incompatible types: TOML value has type {}; destination has type {}",
                node.source().begin.line, path, nodeTypeName(node), want);
}

}  // namespace korvand::toml
