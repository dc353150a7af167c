// The user and role endpoints: list users and roles, one action on a user or
// a role per request, and the question whether a user holds a permission.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpx/header.h"
#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {

class handler;

struct UserRoutes {
  httpx::Handler getUser, postUser, getRole, postRole, authorized;
};
UserRoutes userRoutes(handler& h);

// The first value of each name, in the order given; the first name without a
// value (or with an empty one) fails with "<name> required".
Result<std::map<std::string, std::string>> requiredParameters(const httpx::Values& values,
                                                              const std::vector<std::string_view>& names);

}  // namespace korvand::meta::httpapi
