#include "query/fine_authorizer.h"

namespace korvand::query {

// Out of line so the interface's type information lives in one object file.
FineAuthorizer::~FineAuthorizer() = default;

}  // namespace korvand::query
