// One endpoint method of an endpoint group as a route handler. The group is
// shared by its routes and lives as long as the longest-lived of them.
#pragma once

#include <memory>

#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {

template <typename Group>
httpx::Handler bindEndpoint(const std::shared_ptr<Group>& group,
                            void (Group::*serve)(httpx::Request&, httpx::ResponseWriter&)) {
  return [group, serve](httpx::Request& r, httpx::ResponseWriter& w) { ((*group).*serve)(r, w); };
}

}  // namespace korvand::meta::httpapi
