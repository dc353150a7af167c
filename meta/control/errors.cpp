#include "meta/control/errors.h"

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

}  // namespace korvand::meta::control
