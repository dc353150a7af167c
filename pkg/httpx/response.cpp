/*
 * Collects what a handler writes and turns it into the bytes of one reply. The first status
 * freezes the fields by moving them into sent_, and the body sits either in body_ or, uncopied, in
 * shared_, never in both. serializeReply puts a copied body right behind the head and hands a
 * shared one over beside it; since it empties the writer's body, it serves one reply.
 * serializeStatusReply needs no writer.
 */
#include "pkg/httpx/response.h"

#include "pkg/httpx/wire.h"

namespace korvand::httpx::detail {

namespace {

// HTTP gives 1xx, 204 and 304 replies no body, so serializeReply adds no Content-Length for them
// either.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void appendField(std::string& out, std::string_view name, std::string_view value) {
  size_t start = out.size();
  out.append(name).append(": ").append(value);
  // Name and value are checked in one go, with two scans: a search for
  // either byte would test the set once per byte.
  std::string_view field(out.data() + start, out.size() - start);
  if (field.find('\r') != std::string_view::npos || field.find('\n') != std::string_view::npos) {
    // A line break inside a value would end the field early and turn the rest into another field;
    // each such byte becomes a space, so "a\r\nb" is sent as "a  b" with two spaces.
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  }
  out.append("\r\n");
}

void appendStatusLine(std::string& out, int version, int status) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  std::string_view reason = statusText(status);
  if (reason.empty()) {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

}  // namespace

Header& BufferedWriter::header() {
  // Most replies are never asked for their fields after the status: they
  // are copied back only for one that is.
  if (status_ != 0 && !copiedAfterStatus_) {
    // Copied once only: a second copy would overwrite changes the caller has made since the first.
    header_ = sent_;
    copiedAfterStatus_ = true;
  }
  return header_;
}

void BufferedWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = std::move(header_);
  header_ = Header();
}

void BufferedWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (shared_) {
    // The shared buffer is const and may be answering other clients, so its bytes are copied in
    // front of the new data instead of being appended to.
    body_.assign(*shared_);
    shared_.reset();
  }
  body_.append(data);
}

void BufferedWriter::writeShared(std::shared_ptr<const std::string> body) {
  if (status_ == 0) writeHeader(200);
  if (!body || body->empty()) return;
  // Only a body that comes first can stay shared. A second one goes through write, which merges
  // both: "ab" then "cd" ends as "abcd" in body_.
  if (body_.empty() && !shared_) {
    shared_ = std::move(body);
    return;
  }
  write(*body);
}

ReplyBytes serializeReply(BufferedWriter& w, const ReplyShape& shape) {
  const int status = w.status();
  const Header& h = w.sentHeader();
  const bool withBody = bodyAllowed(status);
  // Measured before the shared body is taken out below; a HEAD reply states this length too,
  // though it sends no body.
  const size_t bodySize = w.bodySize();
  ReplyBytes reply;
  std::string& out = reply.head;
  size_t headSize = 128;
  // The 4 is the ": " and the line end of each field; the 128 leaves room for the status line and
  // the fields added here.
  for (const auto& [name, value] : h.fields()) headSize += name.size() + value.size() + 4;
  out.reserve(headSize + (withBody && !shape.head ? w.copiedBody().size() : 0));
  appendStatusLine(out, shape.version, status);
  for (const auto& [name, value] : h.fields()) {
    // As views, so that a field of another length is passed over by its size.
    std::string_view key = name;
    // Framing and connection reuse are decided below from the real body size and the shape, so a
    // handler's own values are dropped.
    if (key == "Content-Length" || key == "Connection" || key == "Transfer-Encoding") continue;
    appendField(out, name, value);
  }
  if (!h.has("Date")) appendField(out, "Date", httpDate());
  if (withBody) {
    if (bodySize > 0 && !h.has("Content-Type") && !h.has("Content-Encoding")) {
      appendField(out, "Content-Type", sniffContentType(w.bodyBytes()));
    }
    appendField(out, "Content-Length", std::to_string(bodySize));
  }
  // Only a departure from the version's default is stated: HTTP/1.1 stays open unless told
  // otherwise, HTTP/1.0 closes.
  if (!shape.keepAlive && shape.version != 10) appendField(out, "Connection", "close");
  if (shape.keepAlive && shape.version == 10) appendField(out, "Connection", "keep-alive");
  out.append("\r\n");
  std::shared_ptr<const std::string> shared = w.takeShared();
  if (withBody && !shape.head) {
    out.append(w.copiedBody());
    reply.body = std::move(shared);
  }
  w.copiedBody().clear();
  return reply;
}

// The body repeats the status line's text: 404 gives "404 Not Found" with a Content-Length of 13.
std::string serializeStatusReply(int status) {
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  std::string out;
  appendStatusLine(out, 11, status);
  appendField(out, "Content-Type", "text/plain; charset=utf-8");
  appendField(out, "Connection", "close");
  appendField(out, "Content-Length", std::to_string(text.size()));
  out.append("\r\n");
  out.append(text);
  return out;
}

}  // namespace korvand::httpx::detail
