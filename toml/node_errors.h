// The error for a TOML value of the wrong type, in the form every reader of
// the node's configuration files reports it. Included only by code that
// already parses TOML, so toml++ stays out of widely included headers.
#pragma once

#include <string_view>

#include <toml++/toml.h>

#include "pkg/errors/errors.h"

namespace korvand::toml {

// "toml: line N: <path>: incompatible types: TOML value has type <type>;
// destination has type <want>".
Error typeError(const ::toml::node& node, std::string_view path, std::string_view want);

}  // namespace korvand::toml
