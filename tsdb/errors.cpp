/*
 * Picks the end-of-input text by whether any bytes were available.
 */
#include "tsdb/errors.h"

namespace korvand::tsdb {

Error endOfData(std::size_t available) { return Error::message(available == 0 ? "EOF" : "unexpected EOF"); }

}  // namespace korvand::tsdb
