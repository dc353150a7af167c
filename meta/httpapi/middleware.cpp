/*
 * Wraps HTTP handlers in layers that log requests, turn exceptions into a 500 reply, tag requests
 * and replies with an id and a version, and compress bodies. A request passes inward through the
 * `next` calls, while its reply passes outward through writers that count, stamp or compress
 * before handing on to `inner_`. The access log and the panic log share one set of fields, built
 * from the request and from what responseLogger recorded. gzipFilter rethrows what it catches, so
 * recovery has to sit outside it to answer. Time is read through a replaceable clock shared by the
 * whole process.
 */
#include "meta/httpapi/middleware.h"

#include <execinfo.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include "meta/httpapi/handler.h"
#include "pkg/addr/addr.h"
#include "pkg/timeutil/duration.h"
#include "uuid/uuid.h"

namespace korvand::meta::httpapi {
namespace {

std::shared_mutex clockMu;  // guards clockFn
std::function<timeutil::Time()> clockFn = [] { return timeutil::Time::now(); };
// Whether clockFn is not the system's: every request reads the time, and
// only tests replace it.
std::atomic<bool> clockReplaced{false};

constexpr std::string_view kIndexHeader = "ZozoruVU-MetaIndex";

// Body writes go through a gzip stream; status and header go straight on.
class gzipResponseWriter final : public httpx::ForwardingWriter {
 public:
  explicit gzipResponseWriter(httpx::ResponseWriter& inner) : ForwardingWriter(inner) {
    // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
    deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~gzipResponseWriter() override { deflateEnd(&stream_); }

  void writeHeader(int status) override {
    passedOn_ = true;
    inner_.writeHeader(status);
  }
  void write(std::string_view data) override { deflateInto(data, Z_NO_FLUSH); }
  // Z_SYNC_FLUSH forces out what deflate still holds, and this has to come before the inner flush,
  // or the client would wait for text already written.
  void flush() override {
    deflateInto({}, Z_SYNC_FLUSH);
    inner_.flush();
  }
  // Writes what is buffered and the trailer.
  void close() { deflateInto({}, Z_FINISH); }
  // Whether anything reached the wrapped writer.
  bool passedOn() const { return passedOn_; }

 private:
  void deflateInto(std::string_view data, int mode) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[16384];
    // A full chunk may mean more output is pending, so the loop ends only when room is left. For
    // 40000 compressed bytes it runs three times: 16384, 16384, then 7232.
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(chunk);
      stream_.avail_out = sizeof chunk;
      deflate(&stream_, mode);
      out.append(chunk, sizeof chunk - stream_.avail_out);
    } while (stream_.avail_out == 0);
    // Deflate often keeps small writes to itself and yields nothing. The inner writer is then left
    // untouched and passedOn_ stays false, so gzipFilter can still withdraw the encoding header.
    if (!out.empty()) {
      passedOn_ = true;
      inner_.write(out);
    }
  }

  // Zeroed because deflateInit2 reads the allocator pointers, and null ones select zlib's own
  // allocator.
  z_stream stream_{};
  bool passedOn_ = false;
};

// The host of the peer's "host:port" ("[v6]:port"); an address without a
// port as it is.
std::string hostWithoutPort(std::string_view remote) {
  auto hostPort = addr::splitHostPort(remote);
  return hostPort ? hostPort->first : std::string(remote);
}

std::string describePanic(std::exception_ptr panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The symbols come as one malloc'd block, so only the array is freed, not its strings. On
  // failure it is null: the loop is skipped and the trace is empty.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    out += symbols[i];
    out.push_back('\n');
  }
  free(symbols);
  return out;
}

}  // namespace

timeutil::Time now() {
  // The common case takes no lock. A reader that sees true waits on the shared lock until setClock
  // has finished, so it never calls a half-assigned clockFn.
  if (!clockReplaced.load(std::memory_order_acquire)) return timeutil::Time::now();
  std::shared_lock lock(clockMu);
  return clockFn();
}

void setClock(std::function<timeutil::Time()> clock) {
  std::unique_lock lock(clockMu);
  clockReplaced.store(clock != nullptr, std::memory_order_release);
  // A null clock restores the system's. clockFn is never left empty, because a reader that saw the
  // flag as true just before the reset still calls it.
  clockFn = clock ? std::move(clock) : std::function<timeutil::Time()>(timeutil::Time::now);
}

void indexWriter::setIndex() {
  // Runs before the status or body is handed on, since a header set later would miss the reply.
  // Only the first call reads the store's index.
  if (wrote_) return;
  wrote_ = true;
  if (store_ != nullptr) header().set(kIndexHeader, std::to_string(store_->index()));
}

void indexWriter::writeHeader(int status) {
  setIndex();
  inner_.writeHeader(status);
}

void indexWriter::write(std::string_view data) {
  setIndex();
  inner_.write(data);
}

void indexWriter::writeShared(std::shared_ptr<const std::string> body) {
  setIndex();
  inner_.writeShared(std::move(body));
}

void responseLogger::writeHeader(int status) {
  inner_.writeHeader(status);
  // The first status wins: later ones are passed on but not recorded. A body write with no status
  // before it counts as 200.
  if (status_ == 0) status_ = status;
}

void responseLogger::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  inner_.write(data);
  size_ += static_cast<int64_t>(data.size());
}

void responseLogger::writeShared(std::shared_ptr<const std::string> body) {
  if (status_ == 0) status_ = 200;
  // The size is taken before the move, which leaves `body` null.
  if (body) size_ += static_cast<int64_t>(body->size());
  inner_.writeShared(std::move(body));
}

void redactPassword(httpx::Request& r) {
  httpx::Values query = r.query();
  bool changed = false;
  for (const char* name : {"p", "password"}) {
    if (!query.get(name).empty()) {
      query.set(name, "[REDACTED]");
      changed = true;
    }
  }
  // The query is encoded anew only when something was replaced; otherwise its raw text stays
  // exactly as the client sent it.
  if (changed) r.rawQuery = query.encode();
}

std::string parseUsername(const httpx::Request& r) {
  httpx::Values query = r.query();
  // A non-empty "u" parameter wins over basic auth, and an empty user name in either counts as
  // absent.
  if (!query.get("u").empty()) return std::string(query.get("u"));
  if (auto basic = r.basicAuth(); basic && !basic->first.empty()) return basic->first;
  return {};
}

LogValues buildLogValues(const responseLogger& recorder, httpx::Request& r, timeutil::Time start) {
  // This changes the request itself, so it must run after the handler has read its credentials and
  // before the URI is taken below.
  redactPassword(r);
  int64_t elapsed = now().unixNanos() - start.unixNanos();
  LogValues out;
  // Reserved up front: the fields keep views into these strings.
  out.texts.reserve(10);
  // Seven strings are stored, within the ten reserved. Going past that would reallocate `texts`
  // and leave earlier views dangling, so raise the reserve when adding fields.
  auto text = [&](std::string value) -> std::string_view { return out.texts.emplace_back(std::move(value)); };
  out.fields = {
      logger::String("host", text(hostWithoutPort(r.remoteAddr))),
      logger::String("user-id", ""),
      logger::String("username", text(parseUsername(r))),
      logger::String("method", r.method),
      logger::String("uri", text(r.requestURI())),
      logger::String("protocol", r.proto),
      logger::Int("status", recorder.Status()),
      logger::Int("size", recorder.Size()),
      logger::String("referrer", text(std::string(r.header.get("Referer")))),
      logger::String("user-agent", text(std::string(r.header.get("User-Agent")))),
      logger::String("request-id", text(std::string(r.header.get("Request-Id")))),
      logger::Duration("execution-time", elapsed),
      logger::String("execution-time-readable", text(timeutil::formatDuration(elapsed))),
  };
  return out;
}

// The wrapping writers are held by the request: a deferred reply (the
// long-poll) still writes through them after `next` has returned.
httpx::Handler recovery(httpx::Handler next, std::string /*name*/, logger::Logger logger) {
  // The exception ends here: it is logged and answered, and outer layers see a normal return.
  return [next = std::move(next), logger](httpx::Request& r, httpx::ResponseWriter& w) {
    timeutil::Time start = now();
    responseLogger& recorder = r.hold<responseLogger>(w);
    try {
      next(r, recorder);
    } catch (...) {
      std::string error = describePanic(std::current_exception());
      std::string stack = stackTrace();
      LogValues values = buildLogValues(recorder, r, start);
      values.fields.push_back(logger::String("error", error));
      values.fields.push_back(logger::String("stacktrace", stack));
      logger.log(logger::Level::Info, "panic", values.fields);
      recorder.writeHeader(500);
    }
  };
}

httpx::Handler logging(httpx::Handler next, std::string /*name*/, logger::Logger logger) {
  return [next = std::move(next), logger](httpx::Request& r, httpx::ResponseWriter& w) {
    timeutil::Time start = now();
    responseLogger& recorder = r.hold<responseLogger>(w);
    next(r, recorder);
    // Logged on completion, so that a deferred reply's status, size and time are counted. If
    // `next` throws, this is never registered and no "weblog" line is written.
    r.whenComplete([&r, &recorder, start, logger] {
      LogValues values = buildLogValues(recorder, r, start);
      logger.log(logger::Level::Info, "weblog", values.fields);
    });
  };
}

httpx::Handler requestID(httpx::Handler next) {
  return [next = std::move(next)](httpx::Request& r, httpx::ResponseWriter& w) {
    std::string id = uuid::TimeUUID().String();
    // Replaces any id the client sent. It is put on the request too because buildLogValues reads
    // it from there.
    r.header.set("Request-Id", id);
    w.header().set("Request-Id", id);
    next(r, w);
  };
}

httpx::Handler versionHeader(httpx::Handler next, std::function<std::string()> version) {
  return [next = std::move(next), version = std::move(version)](httpx::Request& r, httpx::ResponseWriter& w) {
    w.header().add("X-Zozoruvu-Version", version());
    next(r, w);
  };
}

httpx::Handler gzipFilter(httpx::Handler next) {
  return [next = std::move(next)](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.header.get("Accept-Encoding").find("gzip") == std::string_view::npos) {
      next(r, w);
      return;
    }
    w.header().set("Content-Encoding", "gzip");
    gzipResponseWriter& gz = r.hold<gzipResponseWriter>(w);
    try {
      next(r, gz);
    } catch (...) {
      // A failure before anything was sent leaves the reply to recovery:
      // closing the stream here would send a 200 with an empty body.
      if (!gz.passedOn()) w.header().del("Content-Encoding");
      throw;
    }
    // The trailer waits for completion because a deferred reply may still write through `gz`, and
    // deflate takes no more input after Z_FINISH.
    r.whenComplete([&gz] { gz.close(); });
  };
}

}  // namespace korvand::meta::httpapi
