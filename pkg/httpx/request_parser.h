// The server's request parser: Beast's HTTP/1 grammar, with the header fields
// kept in a list of our own and the body collected into a string. Beast's
// own field table refuses (by throwing) any field of 64 KiB or more, which a
// client could send before it has proved who it is; here every field is
// checked against `maxFieldBytes` and a longer one fails the parse as a
// header past its limit, so no client input can make the parser throw.
// Internal to pkg/httpx: it brings Beast with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

namespace korvand::httpx::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;  // as sent

  // The header must end within `maxHeaderBytes`; no field name or value may
  // be longer than `maxFieldBytes`. The body is unbounded until `limitBody`.
  RequestParser(size_t maxHeaderBytes, size_t maxFieldBytes);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  int version() const { return version_; }  // 10 or 11
  const Fields& fields() const { return fields_; }
  // The first value of a field, its name compared without regard to case.
  std::string_view field(std::string_view name) const;
  bool expectsContinue() const;
  // Bounds the body before any of it is parsed. A declared length within
  // the bound is reserved whole: the body then never moves while it grows
  // (each move would leave the buffer it outgrew with the allocator, as
  // large as the body so far), and only the pages its bytes fill are used.
  void limitBody(uint64_t limit);
  // The body parsed so far.
  std::string takeBody() { return std::move(body_); }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override { inHeader_ = false; }
  void on_body_init_impl(const boost::optional<uint64_t>& length, boost::beast::error_code&) override;
  size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code&) override;
  void on_chunk_header_impl(uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, boost::beast::string_view data, boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t maxFieldBytes_;
  size_t maxTrailerBytes_;
  size_t trailerBytes_ = 0;
  bool inHeader_ = true;
  std::string method_;
  std::string target_;
  int version_ = 11;
  Fields fields_;
  std::string body_;
};

}  // namespace korvand::httpx::detail
