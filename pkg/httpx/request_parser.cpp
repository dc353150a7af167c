#include "pkg/httpx/request_parser.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace korvand::httpx::detail {

namespace http = boost::beast::http;

namespace {
// A body of declared length gets this much room as its parsing starts,
// before its bound is known (limitBody then reserves it whole).
constexpr uint64_t kReserveAtOnce = 1 << 20;
}  // namespace

RequestParser::RequestParser(size_t maxHeaderBytes, size_t maxFieldBytes)
    : maxFieldBytes_(maxFieldBytes), maxTrailerBytes_(maxHeaderBytes) {
  header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  // The body's limit is the request's, applied when the handler reads it.
  body_limit(boost::none);
}

std::string_view RequestParser::field(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

bool RequestParser::expectsContinue() const { return boost::beast::iequals(field("Expect"), "100-continue"); }

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  if (name.size() > maxFieldBytes_ || value.size() > maxFieldBytes_) {
    ec = http::error::header_limit;
    return;
  }
  if (!inHeader_) {
    // Trailer fields of a chunked body are not kept; they are bounded as
    // the header is.
    trailerBytes_ += name.size() + value.size() + 4;
    if (trailerBytes_ > maxTrailerBytes_) ec = http::error::header_limit;
    return;
  }
  fields_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::limitBody(uint64_t limit) {
  body_limit(limit);
  auto length = content_length();
  if (length && *length <= limit && body_.capacity() < *length) body_.reserve(static_cast<size_t>(*length));
}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& length, boost::beast::error_code&) {
  if (length) body_.reserve(static_cast<size_t>(std::min(*length, kReserveAtOnce)));
}

size_t RequestParser::on_body_impl(boost::beast::string_view data, boost::beast::error_code&) {
  body_.append(data.data(), data.size());
  return data.size();
}

size_t RequestParser::on_chunk_body_impl(uint64_t, boost::beast::string_view data, boost::beast::error_code&) {
  body_.append(data.data(), data.size());
  return data.size();
}

}  // namespace korvand::httpx::detail
