// The query engine's error values, compared by identity. No code here
// returns them; they exist so that every layer names the same values.
#pragma once

#include "pkg/errors/errors.h"

namespace korvand::query {

inline const ErrorDef ErrInvalidQuery{"invalid query"};
inline const ErrorDef ErrNotExecuted{"not executed"};
inline const ErrorDef ErrQueryInterrupted{"query interrupted"};
inline const ErrorDef ErrQueryAborted{"query aborted"};
inline const ErrorDef ErrQueryEngineShutdown{"query engine shutdown"};
inline const ErrorDef ErrQueryTimeoutLimitExceeded{"query-timeout limit exceeded"};
inline const ErrorDef ErrAlreadyKilled{"already killed"};
inline const ErrorDef ErrUnknownCall{"unknown call"};

}  // namespace korvand::query
