// A connection of the server: its sessions, requests and replies.
#include "pkg/httpx/server_impl.h"

namespace korvand::httpx {

namespace {

using detail::BufferedWriter;
using detail::RequestParser;

}  // namespace

// The allocator's call that hands freed memory back to the system, when the
// process runs on one that has it (the daemon links one that keeps freed
// pages for reuse); glibc's trim otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace {

// After a request whose body was at least this large, the memory it took
// goes back to the system: a burst of large uploads must not leave the
// process at its peak.
constexpr uint64_t kReleaseAfterBody = uint64_t{32} << 20;

// What of a reply is still to go, from `sent` bytes on: the rest of its
// head, then the rest of its body.
std::array<asio::const_buffer, 2> unsentBuffers(const detail::ReplyBytes& reply, size_t sent) {
  std::array<asio::const_buffer, 2> out{};
  const std::string& head = reply.head;
  if (sent < head.size()) {
    out[0] = asio::buffer(head.data() + sent, head.size() - sent);
    sent = 0;
  } else {
    sent -= head.size();
  }
  if (reply.body && sent < reply.body->size()) out[1] = asio::buffer(reply.body->data() + sent, reply.body->size() - sent);
  return out;
}

// Room for a header at its limit, and what a read may add past it.
constexpr size_t kReadChunk = 16 << 10;
// The room of a header's first read: most headers fit.
constexpr size_t kFirstRead = 1024;

// What `parser` makes of the bytes in `buffer`, which it takes from there:
// the header's end or an error, or nothing while more is needed.
std::optional<beast::error_code> parseBuffered(beast::flat_buffer& buffer, RequestParser& parser) {
  beast::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (!ec && parser.is_header_done()) return ec;
  if (ec && ec != http::error::need_more) return ec;
  return std::nullopt;
}

// Reads a request's header into `parser`, starting with what is already in
// `buffer`; the bytes after the header stay there. Whatever a client sends
// ends in an error code, never in an exception: the parser stores no field
// where a length could throw.
template <typename Stream>
asio::awaitable<beast::error_code> readHeader(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                              size_t maxHeaderBytes) {
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      if (std::optional<beast::error_code> ended = parseBuffered(buffer, parser)) co_return *ended;
    }
    // The parser fails a header past its limit before the buffer gets here.
    if (buffer.size() > maxHeaderBytes + kReadChunk) co_return http::error::header_limit;
    // Most headers fit a small first read; the room grows with what came.
    size_t room = std::clamp<size_t>(buffer.size(), kFirstRead, kReadChunk);
    size_t n = 0;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // A header's time limit is the connection's own (HeaderDeadline), so
      // a plain connection reads it from the socket itself: the stream's
      // read would only add its timer bookkeeping and a hold on the
      // context's count of work, on every request.
      n = co_await stream.socket().async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    }
    buffer.commit(n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return parser.got_some() || buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

// A plain connection's next header when it has most likely come already
// (the connection let the others go first): taken from the socket at once
// and parsed, with no operation of the io context. Nothing when the header
// is not whole yet, or nothing was there: `readHeader` then goes on from
// what is in `buffer`. Only for an empty buffer.
std::optional<beast::error_code> headerAlreadyHere(int fd, beast::flat_buffer& buffer, RequestParser& parser) {
  asio::mutable_buffer into = buffer.prepare(kFirstRead);
  ssize_t got = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
  if (got == 0) return http::error::end_of_stream;
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return beast::error_code(errno, beast::system_category());
  }
  buffer.commit(static_cast<size_t>(got));
  return parseBuffered(buffer, parser);
}

template <typename Stream>
asio::awaitable<void> sendStatus(Stream& stream, int status) {
  std::string reply = detail::serializeStatusReply(status);
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

// A failure of the body parser: one that the bytes themselves caused is the
// client's malformed body; a stream cut short is not.
Error bodyParseError(const beast::error_code& ec) {
  std::string text = "read body: " + ec.message();
  if (ec.category() == beast::http::make_error_code(http::error::bad_chunk).category() &&
      ec != http::error::partial_message && ec != http::error::end_of_stream) {
    return Error::tagged(ErrMalformedBody, std::move(text));
  }
  return Error::message(std::move(text));
}

// A body of declared length that has already arrived in full; nothing when
// it has to be read from the connection (or a "100 Continue" sent first).
std::optional<Result<std::string>> bodyFromBuffer(beast::flat_buffer& buffer, RequestParser& parser, uint64_t limit) {
  auto length = parser.content_length();
  if (!length || *length > limit || buffer.size() < *length || parser.expectsContinue()) return std::nullopt;
  parser.limitBody(limit);
  parser.eager(true);
  beast::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (!ec && !parser.is_done()) ec = http::error::partial_message;
  if (ec) return fail(bodyParseError(ec));
  return parser.takeBody();
}

}  // namespace

namespace detail {

void releaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

}  // namespace detail

namespace {

std::string remoteOf(tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  return ec ? std::string() : detail::endpointText(peer);
}

}  // namespace

Server::Impl::PlainConnection::PlainConnection(tcp::socket socket)
    : stream(std::move(socket)), remote(remoteOf(stream.socket())) {}

asio::awaitable<void> Server::Impl::connection(tcp::socket socket) {
  if (!ssl) {
    co_await plainConnection(std::make_unique<PlainConnection>(std::move(socket)), nullptr, std::nullopt);
    co_return;
  }
  beast::error_code ec;
  std::string remote = remoteOf(socket);
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl);
  beast::get_lowest_layer(stream).expires_after(options.headerTimeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  co_await session(stream, remote, true, buffer, nullptr, std::nullopt);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

template <typename Stream>
asio::awaitable<Result<std::string>> Server::Impl::readBody(Stream& stream, beast::flat_buffer& buffer,
                                                           RequestParser& parser, uint64_t limit) {
  beast::error_code ec;
  if (parser.expectsContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(errorf("read body: {}", ec.message()));
  }
  // A declared length is checked here; a chunked body against the limit as it arrives.
  auto length = parser.content_length();
  if (length && *length > limit) co_return fail(ErrBodyTooLarge);
  parser.limitBody(limit);
  parser.eager(true);
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (!ec && parser.is_done()) break;
      if (ec == http::error::body_limit) co_return fail(ErrBodyTooLarge);
      if (ec && ec != http::error::need_more) co_return fail(bodyParseError(ec));
      ec = {};
    }
    // Only a chunk's header line or a trailer stays in the buffer unparsed.
    if (buffer.size() > options.maxHeaderBytes + kReadChunk) co_return fail(bodyParseError(http::error::header_limit));
    // A body may take as long as it needs while bytes keep coming; a
    // sender that stops for as long as a header may take is cut off.
    lowest.expires_after(options.headerTimeout);
    size_t n = co_await stream.async_read_some(buffer.prepare(64 << 10), asio::redirect_error(asio::use_awaitable, ec));
    lowest.expires_never();
    buffer.commit(n);
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec) co_return fail(errorf("read body: {}", ec.message()));
  }
  co_return parser.takeBody();
}

asio::awaitable<void> Server::Impl::plainConnection(std::unique_ptr<PlainConnection> conn,
                                                    std::unique_ptr<Exchange> first,
                                                    std::optional<std::chrono::steady_clock::time_point> headerBy) {
  co_await session(conn->stream, conn->remote, false, conn->buffer, std::move(first), headerBy);
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void Server::Impl::serveFirst(std::unique_ptr<PlainConnection> conn, std::chrono::steady_clock::time_point accepted) {
  std::unique_ptr<Exchange> first;
  try {
    first = holdForRequest(conn->stream.socket().native_handle(), conn->remote, conn->buffer);
    if (first) workOn(first, conn->stream, conn->buffer, false);
  } catch (...) {
    // The connection just ends.
    report("first request", std::current_exception());
    first.reset();
    beast::error_code ec;
    conn->stream.socket().close(ec);
  }
  auto executor = conn->stream.get_executor();
  // Without a request yet, the header that is still to come is due as if
  // the network side had waited for it from the start.
  std::optional<std::chrono::steady_clock::time_point> headerBy;
  if (!first) headerBy = accepted + options.headerTimeout;
  asio::co_spawn(executor, plainConnection(std::move(conn), std::move(first), headerBy),
                 [this](std::exception_ptr failure) { connectionEnded(failure); });
}

template <typename Stream>
asio::awaitable<void> Server::Impl::session(Stream& stream, std::string_view remote, bool tls,
                                            beast::flat_buffer& buffer, std::unique_ptr<Exchange> first,
                                            std::optional<std::chrono::steady_clock::time_point> headerBy) {
  const int fd = beast::get_lowest_layer(stream).socket().native_handle();
  detail::IdleConnections::Entry waitingForHeader(idle, fd);
  // The header's time limit is kept by `headerDeadline`, not by a timer of
  // the stream's on every read: the stream's stays unset while a header is
  // read (a body and a drain set it for their own reads).
  detail::HeaderDeadline headerDeadline(stream.get_executor(), fd);
  beast::get_lowest_layer(stream).expires_never();
  // Set when the connection has let the others go first with nothing left
  // in its buffer: its next header has most likely come meanwhile.
  bool yielded = false;
  // `headerBy` is also set when the last reply left at its signal: its
  // client watch's read went on as this header's, and it is due by then.
  for (;;) {
    // The worker may go on to serve the connection's next requests itself:
    // `current` is then the last of them.
    std::unique_ptr<Exchange> current = std::move(first);
    bool served = current != nullptr;
    beast::error_code ec;
    if (!served) {
      // In the connection's frame, not on the heap; the request takes it over.
      HeaderParser parser(options.maxHeaderBytes, options.maxFieldBytes);
      headerDeadline.start(headerBy ? *headerBy : std::chrono::steady_clock::now() + options.headerTimeout);
      // An idle connection keeps no more read buffer than its first read
      // takes (which it needs again at once).
      if (buffer.size() == 0 && buffer.capacity() > kFirstRead) buffer.shrink_to_fit();
      waitingForHeader.enter();
      std::optional<beast::error_code> arrived;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (std::exchange(yielded, false)) arrived = headerAlreadyHere(fd, buffer, parser);
      }
      if (arrived) {
        ec = *arrived;
      } else {
        ec = co_await readHeader(stream, buffer, parser, options.maxHeaderBytes);
      }
      waitingForHeader.leave();
      headerDeadline.stop();
      if (waitingForHeader.evicted()) co_return;
      if (ec) {
        int status = 0;
        if (ec == http::error::header_limit) {
          status = 431;
        } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          status = 400;
        }
        if (status != 0) {
          co_await sendStatus(stream, status);
          if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
          }
          // The rest of what the client sends is read and dropped for a
          // moment, so that it is not reset before it reads the refusal.
          co_await drain(stream);
        }
        co_return;
      }

      bool keepAliveAsked = parser.keep_alive() && !stopping;
      current = std::make_unique<Exchange>(std::move(parser), remote, tls, keepAliveAsked);
    }
    // A request the handler says never blocks is answered here, on the
    // network thread that read it, with no hand-off to a worker and back:
    // on a busy machine each is a wait for a core. Only a request without a
    // body: reading one waits for the network side, which would be this
    // thread waiting for itself.
    bool prepared = false;
    if (!served && options.runsInline && current->parser.is_done()) {
      prepared = true;
      served = !prepareRequest(*current, stream, buffer) || runInline(*current);
    }
    // A reply made whole needs no step of the coroutine that serves one.
    if (!served || current->req.deferred()) {
      co_await serve(stream, buffer, current, waitingForHeader, served, prepared);
    }
    Exchange& ex = *current;
    if (ex.counted.clientGone || ex.idleEnded || waitingForHeader.evicted()) co_return;
    if (ex.outcome == Outcome::BadRequest) {
      co_await sendStatus(stream, 400);
      co_return;
    }
    if (ex.outcome == Outcome::HandlerFailed) {
      co_await sendStatus(stream, 500);
      co_return;
    }
    if (ex.sendFailed) co_return;
    if (ex.sent < ex.reply.size()) {
      co_await asio::async_write(stream, unsentBuffers(ex.reply, ex.sent), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec && ex.unreadBody) co_await drain(stream);
    if (ec || !ex.keepAlive) co_return;
    headerBy = ex.nextHeaderBy;
    if (headerBy) continue;
    // The connections that are ready now are served before this one reads
    // again: a read right after the reply finds the client still busy with
    // it and costs a failed system call, while one made after the others'
    // turns mostly finds its next request there, and then takes it at once
    // (`headerAlreadyHere`). The other replies that the same event woke also
    // go out first.
    if (buffer.size() == 0 || ex.counted.server) {
      co_await asio::post(stream.get_executor(), asio::use_awaitable);
      yielded = buffer.size() == 0;
    }
  }
}

template <typename Stream>
bool Server::Impl::fillRequest(Exchange& ex, Stream& stream, beast::flat_buffer& buffer) {
  RequestParser& parser = ex.parser;
  Request& req = ex.req;
  req.method = std::string(parser.method());
  std::string_view target = parser.target();
  size_t question = target.find('?');
  req.rawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos) req.rawQuery = std::string(target.substr(question + 1));
  auto path = pathUnescape(req.rawPath);
  if (!path || !req.rawPath.starts_with('/')) return false;
  req.path = std::move(*path);
  req.proto = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& [name, value] : parser.fields()) {
    if (beast::iequals(name, "Host")) {
      req.host = value;
      continue;
    }
    req.header.add(name, value);
  }
  req.remoteAddr = std::string(ex.remote);
  req.tls = ex.tls;
  if (!ex.parser.is_done()) {
    req.setBodySource([this, &stream, &buffer, &ex](uint64_t limit) -> Result<std::string> {
      // Runs on a worker while the connection waits for the handler, so the
      // bytes that came with the header are this thread's to take; a body
      // still on its way is read on the network side.
      if (auto arrived = bodyFromBuffer(buffer, ex.parser, limit)) return std::move(*arrived);
      Result<std::string> read =
          asio::co_spawn(stream.get_executor(), readBody(stream, buffer, ex.parser, limit), asio::use_future).get();
      auto declared = ex.parser.content_length();
      if ((read && read->size() >= kReleaseAfterBody) || (declared && *declared >= kReleaseAfterBody)) {
        ex.release.workers = &workers;
      }
      return read;
    });
  }
  return true;
}

template <typename Stream>
bool Server::Impl::prepareRequest(Exchange& ex, Stream& stream, beast::flat_buffer& buffer) {
  ex.req.setDeferrable(true);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) ex.socket = stream.socket().native_handle();
  bool filled = false;
  try {
    filled = fillRequest(ex, stream, buffer);
  } catch (...) {
    ex.outcome = Outcome::HandlerFailed;
    report("request", std::current_exception());
    return false;
  }
  if (!filled) ex.outcome = Outcome::BadRequest;
  return filled;
}

template <typename Stream>
void Server::Impl::runHandler(Exchange& ex, Stream& stream, beast::flat_buffer& buffer) {
  if (prepareRequest(ex, stream, buffer)) callHandler(ex);
}

void Server::Impl::callHandler(Exchange& ex) {
  runStep(ex, [&] { handler(ex.req, ex.writer); }, false);
}

bool Server::Impl::runInline(Exchange& ex) {
  bool neverBlocks = false;
  try {
    neverBlocks = options.runsInline(ex.req);
  } catch (...) {
    ex.outcome = Outcome::HandlerFailed;
    report("request " + ex.req.method + " " + ex.req.rawPath, std::current_exception());
    return true;
  }
  if (neverBlocks) callHandler(ex);
  return neverBlocks;
}

std::unique_ptr<Server::Impl::Exchange> Server::Impl::nextRequest(const Exchange& done, beast::flat_buffer& buffer) {
  // Only a reply that left whole, on a connection kept open, with nothing
  // of the request left to read or wait for.
  if (done.socket < 0 || !replyDone(done)) return nullptr;
  return holdForRequest(done.socket, done.remote, buffer);
}

std::unique_ptr<Server::Impl::Exchange> Server::Impl::holdForRequest(int socket, std::string_view remote,
                                                                    beast::flat_buffer& buffer) {
  if (options.holdConnection <= std::chrono::nanoseconds::zero() || stopping) return nullptr;
  // A held worker must never keep another connection's request waiting:
  // with a worker for every connection that cannot happen; otherwise at
  // most half the pool holds, and a hold ends as soon as work waits.
  bool workerPerConnection = workers.maxThreads() >= connectionLimit;
  if (!workerPerConnection && !workers.growable()) return nullptr;
  if (!workerPerConnection && holding.fetch_add(1) >= workers.maxThreads() / 2) {
    --holding;
    return nullptr;
  }
  struct Unhold {
    std::atomic<size_t>* counter;
    ~Unhold() {
      if (counter) --*counter;
    }
  } unhold{workerPerConnection ? nullptr : &holding};
  const auto deadline = std::chrono::steady_clock::now() + options.holdConnection;
  for (;;) {
    if (buffer.size() > 0) {
      // A header that is not whole yet, or not well formed, is left in the
      // buffer for the network side, which reads and answers it as always.
      HeaderParser parser(options.maxHeaderBytes, options.maxFieldBytes);
      beast::error_code ec;
      size_t used = parser.put(buffer.data(), ec);
      if (!ec && parser.is_header_done()) {
        buffer.consume(used);
        bool keepAliveAsked = parser.keep_alive() && !stopping;
        return std::make_unique<Exchange>(std::move(parser), remote, false, keepAliveAsked);
      }
      if (ec != http::error::need_more) return nullptr;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || stopping) return nullptr;
    if (!workerPerConnection && workers.starved()) return nullptr;
    // In slices, so that a shutdown, or work waiting for a worker, never
    // waits out a long hold.
    auto nanos = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 10'000'000);
    timespec wait{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    pollfd readable{socket, POLLIN, 0};
    int ready = ::ppoll(&readable, 1, &wait, nullptr);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0 || !(readable.revents & POLLIN)) return nullptr;
    auto space = buffer.prepare(1024);
    ssize_t n = ::recv(socket, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // The end of the stream or a failure: the network side's next read
    // meets it too and ends the connection.
    if (n <= 0) return nullptr;
    buffer.commit(static_cast<size_t>(n));
  }
}

template <typename Step>
void Server::Impl::runStep(Exchange& ex, Step&& step, bool clientGone) {
  // Whatever a handler or the making of its reply throws ends this request
  // with a 500 and closes its connection; it goes no further.
  try {
    step();
    if (!clientGone && !ex.req.deferred()) finishReply(ex);
  } catch (...) {
    ex.outcome = Outcome::HandlerFailed;
    report("request " + ex.req.method + " " + ex.req.rawPath, std::current_exception());
  }
}

void Server::Impl::finishReply(Exchange& ex) {
  ex.unreadBody = !ex.req.bodyConsumed() || ex.req.bodyFailed();
  ex.keepAlive = ex.keepAliveAsked && !ex.unreadBody && !(ex.counted.server && stopping);
  ex.reply = detail::serializeReply(ex.writer, {ex.parser.version(), ex.req.method == "HEAD", ex.keepAlive});
  sendFromWorker(ex);
}

void Server::Impl::sendFromWorker(Exchange& ex) {
  // The connection waits for this worker and has no operation of its own on
  // the socket, so nothing else writes to it meanwhile. The send never
  // blocks: a reply larger than the socket takes goes on from the network
  // side.
  if (ex.socket < 0) return;
  while (ex.sent < ex.reply.size()) {
    // The head and a shared body leave in one call, each from its own buffer.
    std::array<asio::const_buffer, 2> unsent = unsentBuffers(ex.reply, ex.sent);
    ssize_t n = 0;
    if (unsent[0].size() == 0 || unsent[1].size() == 0) {
      // Most replies are one buffer: a plain send, with no vector for the
      // kernel to copy in and walk.
      const asio::const_buffer& only = unsent[0].size() != 0 ? unsent[0] : unsent[1];
      n = ::send(ex.socket, only.data(), only.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      std::array<iovec, 2> parts{};
      for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].iov_base = const_cast<void*>(unsent[i].data());
        parts[i].iov_len = unsent[i].size();
      }
      msghdr message{};
      message.msg_iov = parts.data();
      message.msg_iovlen = parts.size();
      n = ::sendmsg(ex.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n > 0) {
      ex.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ex.sendFailed = true;
    return;
  }
  // A reply that ends its connection ends it now for the client, which
  // waits for that before its next request; the network side, which may
  // be busy, closes the socket when it comes to it.
  if (!ex.keepAlive && !ex.unreadBody) ::shutdown(ex.socket, SHUT_WR);
}

template <typename Stream>
void Server::Impl::workOn(std::unique_ptr<Exchange>& current, Stream& stream, beast::flat_buffer& buffer,
                          bool prepared) {
  if (prepared) {
    callHandler(*current);
  } else {
    runHandler(*current, stream, buffer);
  }
  // A client that sends its next request soon after its reply finds this
  // worker waiting on the socket: the request goes from the kernel to the
  // handler with no network thread on its way, and no hand-off back and
  // forth between threads, which on a busy machine each cost a wait for
  // a core.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    try {
      while (auto next = nextRequest(*current, buffer)) {
        current = std::move(next);
        runHandler(*current, stream, buffer);
      }
    } catch (...) {
      // The reply before went out whole; the connection just ends.
      current->sendFailed = true;
      report("next request", std::current_exception());
    }
  }
}

template <typename Stream>
asio::awaitable<void> Server::Impl::serve(Stream& stream, beast::flat_buffer& buffer,
                                          std::unique_ptr<Exchange>& current,
                                          detail::IdleConnections::Entry& idleEntry, bool served, bool prepared) {
  if (!served) co_await onWorker([&] { workOn(current, stream, buffer, prepared); });
  Exchange& ex = *current;
  Request& req = ex.req;
  // The plain path ends here: no reply was deferred.
  bool gone = false;
  while (ex.outcome == Outcome::Reply) {
    std::optional<Request::Deferral> deferral = req.takeDeferral();
    if (!deferral) break;
    if (!ex.counted.server) {
      ex.counted.server = this;
      inFlight.add();
      ++unsent;
    }
    // The continuation of a reply that waited is short and never blocks:
    // it writes what its event brought. It runs on the network thread that
    // saw the event, so that the thousand replies one event wakes cost no
    // hand-off to a worker and back each.
    auto continueWith = [&](WaitEnd end) {
      runStep(
          ex,
          [&] {
            deferral->then(end);
            if (!req.deferred()) req.complete();
          },
          end == WaitEnd::ClientGone);
    };
    Waited waited(WaitEnd::ClientGone);
    if (!gone) {
      // On a plain connection the reply leaves from the signal's own hand-over
      // to this connection's executor, by the worker's non-blocking send.
      // Once it left whole, the connection needs no resumption to go on.
      std::function<Answer()> answer;
      if (ex.socket >= 0) {
        answer = [this, &ex, &continueWith] {
          continueWith(WaitEnd::Signalled);
          if (!replyDone(ex)) return Answer::Resume;
          ex.counted.finish();
          ex.counted.markSent();
          return Answer::KeepReading;
        };
      }
      // Bytes that arrive while a body is unread are that body, not a sign of life.
      waited = co_await waitDeferred(stream, buffer, req.bodyConsumed(), deferral->signals, std::move(answer),
                                     idleEntry);
      gone = waited.end == WaitEnd::ClientGone;
      ex.nextHeaderBy = waited.nextHeaderBy;
      ex.idleEnded = waited.idleEnded;
    }
    if (!waited.answered) continueWith(waited.end);
  }
  ex.counted.finish();
  ex.counted.clientGone = gone;
}

template <typename Stream>
asio::awaitable<Server::Impl::Waited> Server::Impl::waitDeferred(Stream& stream, beast::flat_buffer& buffer,
                                                                bool watchClient,
                                                                const std::vector<sync::SignalPtr>& signals,
                                                                std::function<Answer()> answer,
                                                                detail::IdleConnections::Entry& idleEntry) {
  std::vector<sync::SignalPtr> ending = signals;
  ending.push_back(shutdown);
  ++waiting;
  struct Uncount {
    std::atomic<size_t>& n;
    bool counted = true;
    void release() {
      if (std::exchange(counted, false)) --n;
    }
    ~Uncount() { release(); }
  } uncount{waiting};
  auto ended = [this] { return Waited(shutdown->closed() ? WaitEnd::ServerClosing : WaitEnd::Signalled); };
  if (watchClient) {
    // One operation per waiting reply: the read that watches the client,
    // which the first of the signals to close cancels. The thousands of
    // replies one signal wakes then each cost one hand-over from a network
    // thread's turn to their connection's executor, with no combined
    // signal, parked wait or second coroutine per reply; on a plain
    // connection whose reply left whole, not even a resumption.
    auto watch = std::make_shared<ClientWatch>(*this, co_await asio::this_coro::executor, idleEntry);
    if (answer) {
      // No longer waiting once its reply is on its way.
      watch->answer = [this, &uncount, &answer] {
        if (shutdown->closed()) return Answer::NotRun;
        uncount.release();
        return answer();
      };
    }
    std::vector<std::pair<sync::SignalPtr, uint64_t>> subscribed;
    struct Unsubscribe {
      std::vector<std::pair<sync::SignalPtr, uint64_t>>& subscribed;
      ~Unsubscribe() {
        for (auto& [signal, id] : subscribed) signal->unsubscribe(id);
      }
    } unsubscribe{subscribed};
    for (const sync::SignalPtr& signal : ending) {
      // Runs on the closing thread: it only hands the cancellation over.
      uint64_t id = signal->subscribe([watch] { watch->fire(); });
      if (id == 0) co_return ended();
      subscribed.emplace_back(signal, id);
    }
    // A read that ends in an error or end of stream means the client went
    // away; bytes mean it is alive (a pipelined request, kept for later),
    // and the wait goes on without watching.
    beast::error_code ec;
    watch->reading = true;
    size_t n = co_await stream.async_read_some(
        buffer.prepare(512),
        asio::bind_cancellation_slot(watch->cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    watch->reading = false;
    buffer.commit(n);
    if (watch->nextHeaderBy != std::chrono::steady_clock::time_point{}) {
      watch->idleTimer.cancel();
      // What came is the next request, or its client going.
      Waited idle(WaitEnd::Signalled, true);
      idle.nextHeaderBy = watch->nextHeaderBy;
      idle.idleEnded = (ec && n == 0) || watch->idleExpired;
      co_return idle;
    }
    if (watch->answered) co_return Waited(WaitEnd::Signalled, true);
    if (watch->fired) co_return ended();
    if (ec && ec != asio::error::operation_aborted) co_return Waited(WaitEnd::ClientGone);
  }
  AnySignal any(ending);
  co_await sync::untilClosed(any.signal());
  co_return ended();
}

template <typename Stream>
asio::awaitable<void> Server::Impl::drain(Stream& stream) {
  // A client still sending a body we refused would see its connection reset
  // before it reads our reply: read and drop a little more of it first.
  constexpr size_t kDrainLimit = 4 << 20;
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(std::chrono::seconds(1));
  std::vector<char> scratch(64 << 10);
  size_t total = 0;
  beast::error_code ec;
  while (!ec && total < kDrainLimit) {
    total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
  lowest.expires_never();
}

}  // namespace korvand::httpx
