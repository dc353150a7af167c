// The LDAP endpoints under "/ldap/v1/": store, read and verify the cluster's
// directory settings, purge the data nodes' LDAP user caches, and warm a
// fresh cache from the directory and hand it to every data node.
#pragma once

namespace korvand::meta::httpapi {

class handler;

void registerLDAPEndpoints(handler& h);

}  // namespace korvand::meta::httpapi
