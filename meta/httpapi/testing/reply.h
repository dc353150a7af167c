// A reply as the meta API's tests read it back from a request they served.
#pragma once

#include <string>

#include "pkg/httpx/header.h"

namespace korvand::meta::httpapi::testing {

struct Reply {
  int status = 0;
  httpx::Header header;
  std::string body;
};

}  // namespace korvand::meta::httpapi::testing
