// The import command of a metadata restore, made from the request's JSON
// body without a parsed copy of its data. A backup is by far the largest
// body the API takes; read as a tree, the parser's buffers and the tree
// would each hold its base64 text again, before the decoded copy and the
// encoded command were made. Here the body is checked as JSON where it
// lies, only its small members go through the record reader that every
// other body goes through, and the data is decoded from the body straight
// into the command: the same bodies are accepted, and the same command
// made, as by reading the record and encoding its command.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::meta::httpapi {

// A body that is not one JSON object, has a field of the wrong kind, or
// data that is no base64.
inline const ErrorDef ErrInvalidRestoreBody{"invalid request body"};

// The encoded command (type ImportDataCommand, no version) that imports
// what `json` asks for. Fails with ErrInvalidRestoreBody, or with the
// encoder's error.
Result<std::string> importCommandFromBody(std::string_view json);

}  // namespace korvand::meta::httpapi
