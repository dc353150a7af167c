// The fine-grained access rules (grants and restrictions) as a small REST
// interface under "/zozoruvu/v2/acl". The sub-router of this prefix answers
// unknown paths, trailing-slash and unclean paths and unserved methods
// itself; every route runs inside the handler's middleware.
#pragma once

#include "pkg/httpx/http.h"

#include <string>
#include <string_view>

namespace korvand::meta::httpapi {

class handler;

// The ACL sub-router, for every path under the prefix. The store is the
// handler's access-rule group, read at request time.
httpx::Handler accessRuleRouter(handler& h);

// The path with repeated slashes and "." and ".." segments resolved, rooted
// at "/", keeping a trailing slash.
std::string cleanPath(std::string_view path);

}  // namespace korvand::meta::httpapi
