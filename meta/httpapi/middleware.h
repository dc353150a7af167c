// The middleware of the meta API and the response wrappers it uses. Each
// constructor takes the handler to wrap and returns the wrapped one; a
// request's wrappers belong to that request alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "meta/store/interfaces.h"
#include "pkg/httpx/http.h"
#include "pkg/timeutil/time.h"

namespace korvand::meta::httpapi {

// Sets "Zozoruvu-Metaindex" to the store's applied index when the status is
// written (explicitly or by the first body write).
class indexWriter final : public httpx::ForwardingWriter {
 public:
  indexWriter(httpx::ResponseWriter& inner, store::MetadataStore* store) : ForwardingWriter(inner), store_(store) {}
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  void writeShared(std::shared_ptr<const std::string> body) override;

 private:
  void setIndex();
  store::MetadataStore* store_;
  bool wrote_ = false;
};

// Records the status and the number of body bytes written.
class responseLogger final : public httpx::ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  void writeShared(std::shared_ptr<const std::string> body) override;
  int Status() const { return status_ == 0 ? 200 : status_; }
  int64_t Size() const { return size_; }

 private:
  int status_ = 0;
  int64_t size_ = 0;
};

httpx::Handler recovery(httpx::Handler next, std::string name, logger::Logger logger);
httpx::Handler logging(httpx::Handler next, std::string name, logger::Logger logger);
httpx::Handler requestID(httpx::Handler next);
httpx::Handler versionHeader(httpx::Handler next, std::function<std::string()> version);
httpx::Handler gzipFilter(httpx::Handler next);

// The 13 fields of an access-log line; the strings the fields point into.
struct LogValues {
  std::vector<std::string> texts;
  std::vector<logger::Field> fields;
};
LogValues buildLogValues(const responseLogger& recorder, httpx::Request& r, timeutil::Time start);
// Replaces a non-empty "p" or "password" query parameter by "[REDACTED]".
void redactPassword(httpx::Request& r);
std::string parseUsername(const httpx::Request& r);

}  // namespace korvand::meta::httpapi
