// The cluster state's deep copy. Every member is a value type (vectors,
// maps, texts), so the member-wise copy shares nothing; users' access lists
// are dropped by `UserInfo`'s own copy.
#include "meta/data.h"

namespace korvand::meta {

Data Data::Clone() const { return *this; }

}  // namespace korvand::meta
