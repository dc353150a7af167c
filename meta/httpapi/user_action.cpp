/*
 * Turns a request body into an action that has a user; read and decode errors pass through
 * unchanged.
 */
#include "meta/httpapi/user_action.h"

namespace korvand::meta::httpapi {

Result<UserAction> readUserAction(httpx::Request& r) {
  auto body = r.body();
  if (!body) return fail(body.error());
  auto action = decodeUserAction(*body);
  if (!action) return fail(action.error());
  if (!action->user) return fail(ErrInvalidUserAction);
  return action;
}

}  // namespace korvand::meta::httpapi
