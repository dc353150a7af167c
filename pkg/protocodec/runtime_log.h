// Where the protocol-buffer runtime's own reports go. By default it prints
// them on standard error, which would break a log of one JSON object per
// line; a process that logs sends them through its logger instead.
#pragma once

#include <functional>
#include <string_view>

namespace korvand::protocodec {

enum class RuntimeLevel { Info, Warning, Error, Fatal };

using RuntimeLogSink = std::function<void(RuntimeLevel level, std::string_view message)>;

// Every later report goes to `sink` (none: reports are dropped). Safe to
// call again from any thread; a report being handed over meanwhile goes to
// the sink that was current when it began.
void setRuntimeLogSink(RuntimeLogSink sink);

}  // namespace korvand::protocodec
