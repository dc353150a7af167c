// The server side of a reply: the writer a handler writes to, which collects
// the reply, and the bytes that go on the wire for it. The head is written
// here rather than by Beast, whose field table throws on a value of 64 KiB
// or more (a redirect carrying a long query would be one); field names and
// values are sent as the handler set them, except that line breaks, which
// would let a value start a field of its own, become spaces. Internal to
// pkg/httpx.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/httpx/http.h"

namespace korvand::httpx::detail {

// Collects the reply; the connection sends it once the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override;
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  // A body that is the first and only write is kept, not copied.
  void writeShared(std::shared_ptr<const std::string> body) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  const Header& sentHeader() const { return status_ == 0 ? header_ : sent_; }
  size_t bodySize() const { return shared_ ? shared_->size() : body_.size(); }
  std::string_view bodyBytes() const { return shared_ ? std::string_view(*shared_) : std::string_view(body_); }
  std::string& copiedBody() { return body_; }
  std::shared_ptr<const std::string> takeShared() { return std::move(shared_); }

 private:
  // Once the status is written the fields move to `sent_`; `header_` is
  // then a copy of them for a caller that still asks, and changes to it
  // are lost.
  Header header_;
  Header sent_;  // the header as it stood when the status was written
  bool copiedAfterStatus_ = false;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the body, when it came whole from writeShared
};

// A reply's bytes: `head` goes first, then `body` when there is one (a
// shared body, sent from its own buffer).
struct ReplyBytes {
  std::string head;
  std::shared_ptr<const std::string> body;
  size_t size() const { return head.size() + (body ? body->size() : 0); }
};

struct ReplyShape {
  int version = 11;  // of the request: 10 or 11
  bool head = false;  // a HEAD request: the body's length goes out, not the body
  bool keepAlive = true;
};

// The reply's bytes: status line, fields (with "Date", "Content-Length" and,
// for a body without one, a sniffed "Content-Type" added) and body; a body
// written by copy follows the fields in `head`. Takes the writer's body.
ReplyBytes serializeReply(BufferedWriter& w, const ReplyShape& shape);
// A reply of the server's own ("431 Request Header Fields Too Large") that
// closes the connection.
std::string serializeStatusReply(int status);

}  // namespace korvand::httpx::detail
