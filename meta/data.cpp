// The cluster state's copy. Every member is a value type (vectors, maps,
// texts) or a copy-on-write list (shard groups, users), so no later change
// of one copy shows in the other; a user record copied when its list is
// changed starts without an access list.
#include "meta/data.h"

namespace korvand::meta {

Data Data::Clone() const { return *this; }

}  // namespace korvand::meta
