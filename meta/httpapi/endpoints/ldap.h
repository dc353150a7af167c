// The LDAP endpoints under "/ldap/v1/": store, read and verify the cluster's
// directory settings, purge the data nodes' LDAP user caches, and warm a
// fresh cache from the directory and hand it to every data node.
#pragma once

#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {

class handler;

struct LDAPRoutes {
  httpx::Handler setConfig, getConfig, verify, purgeCaches, warmCaches, warmingStatus;
};
LDAPRoutes ldapRoutes(handler& h);

}  // namespace korvand::meta::httpapi
