// The user-action body of a POST "/user" request (meta/user_action.h holds
// the records and their decoders).
#pragma once

#include "meta/user_action.h"
#include "pkg/errors/errors.h"
#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {

// Reads the request's body (leaving it in place for the next reader) and
// decodes it; a body without a user is ErrInvalidUserAction.
Result<UserAction> readUserAction(httpx::Request& r);

}  // namespace korvand::meta::httpapi
