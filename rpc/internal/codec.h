// The message codec under its former names, for the callers in meta/ that
// still spell it so; new code includes pkg/protowire/message.h.
#pragma once

#include "pkg/protowire/message.h"

namespace korvand::rpc::internal {

using protowire::marshal;
using protowire::unmarshal;

}  // namespace korvand::rpc::internal
