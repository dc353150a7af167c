#include "meta/control/errors.h"

#include "meta/control/client.h"
#include "pkg/httpx/http.h"

namespace korvand::meta::control {

namespace {

// "%v" of an error that may be none.
std::string contextText(const Error& context) { return context ? context.str() : "<nil>"; }

}  // namespace

FatalError::operator Error() const {
  return Error::tagged(Kind, std::string(Kind.text()) + ": " + contextText(Context), Context);
}

TimeoutError::operator Error() const {
  return Error::tagged(Kind, std::string(Kind.text()) + ": " + contextText(Context), Context);
}

std::string statusLine(int status, std::string_view reason) {
  if (reason.empty()) reason = httpx::statusText(status);
  std::string line = std::to_string(status);
  if (!reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

Error answerError(const httpx::ClientResponse& res, const std::function<bool(const APIError&)>& fatal) {
  auto api = errorFromResponse(res.body, res.status);
  if (!api) return api.error();
  // Judged on what the node said: a phrase such as "Precondition Required"
  // is not a message naming a missing parameter.
  const bool ends = fatal && fatal(*api);
  if (api->Message.empty()) api->Message = statusLine(res.status, res.reason);
  if (ends) return FatalError{*api};
  return *api;
}

}  // namespace korvand::meta::control
