/*
 * Supplies what socket tests need: a self-signed certificate with its key, TLS contexts that
 * present or trust it, a log capture, and loopback sockets. The certificate is made on first use
 * and kept as PEM text, from which both the Asio contexts and the plain OpenSSL ones load it, so a
 * server and a client set up here in the same process match. Captured lines sit in state shared
 * between the capture and its sinks, behind one mutex. RawClient connects in its constructor, and
 * each read then ends on data, on a close or on the receive limit.
 */
#include "tests/support/network.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/core.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvand::testsupport {
namespace {

namespace asio = boost::asio;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The object travels as void* so that one function serves both the certificate and the key; the
// lambdas passed in cast it back to its real type.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(write(bio, object) == 1, "write PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own memory, so the text has to be copied before
  // BIO_free.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

TestCertificate makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "generate key");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Both times are offsets in seconds from now. Starting an hour back keeps a small clock
  // difference from making the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The alternative names let a host check pass for either the name or the address. CA:TRUE marks
  // the certificate as an authority, since clients install it as its own issuer.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the original is still ours to free; -1 appends at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above. The call returns the
  // signature's length, hence the test for more than zero.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

  TestCertificate out;
  out.certificatePem = pemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
  out.privateKeyPem = pemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// The static is initialized once even when several threads arrive together, and the reference
// stays valid until the process exits. If making it throws, the next call tries again.
const TestCertificate& testCertificate() {
  static const TestCertificate made = makeCertificate();
  return made;
}

std::unique_ptr<asio::ssl::context> serverContext() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  const auto& material = testCertificate();
  context->use_certificate_chain(asio::buffer(material.certificatePem));
  context->use_private_key(asio::buffer(material.privateKeyPem), asio::ssl::context::pem);
  return context;
}

std::unique_ptr<asio::ssl::context> verifyingClientContext() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  // A self-signed certificate is its own issuer, so this one entry completes the chain.
  context->add_certificate_authority(asio::buffer(testCertificate().certificatePem));
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

namespace {

// The caller owns the result and must free it. The BIO reads the PEM text in place, which works
// because that text is static.
X509* testX509() {
  const std::string& pem = testCertificate().certificatePem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x509;
}

}  // namespace

void presentTestCertificate(ssl_ctx_st* ctx) {
  const std::string& pem = testCertificate().privateKeyPem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509* x509 = testX509();
  SSL_CTX_use_certificate(ctx, x509);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both objects; these calls drop only the ones taken
  // here.
  X509_free(x509);
  EVP_PKEY_free(key);
}

void trustTestCertificate(ssl_ctx_st* ctx) {
  X509* x509 = testX509();
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x509);
  X509_free(x509);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

logger::LineLogger LogCapture::logger(std::string prefix) { return logger::LineLogger(std::move(prefix), sink()); }

// The sink captures the shared state rather than this object, so a logger may go on writing after
// the LogCapture is gone.
logger::LineLogger::Sink LogCapture::sink() {
  return [shared = shared_](std::string_view line) {
    {
      std::lock_guard lock(shared->mu);
      shared->lines.emplace_back(line);
    }
    // Notified after the lock is released, so that a woken waiter does not at once block on the
    // mutex.
    shared->added.notify_all();
  };
}

std::string LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  std::string found;
  // The predicate runs under the lock, once before any waiting, so a line logged before the call
  // is found immediately. It rescans from the first line at each wake-up, and copies the match
  // because the vector may change once the lock is released.
  shared_->added.wait_for(lock, timeout, [&] {
    for (const auto& line : shared_->lines) {
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(shared_->mu);
  for (const auto& line : shared_->lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Port 0 asks the system for a free port; callers learn it from local_endpoint(). The constructor
// also binds and listens, so a client can connect before the first accept.
asio::ip::tcp::acceptor loopbackAcceptor(const asio::any_io_executor& executor) {
  return asio::ip::tcp::acceptor(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}


RawClient::RawClient(const std::string& address, std::chrono::milliseconds receiveLimit) {
  auto colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  check(inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) == 1, "client address");
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd_ >= 0, "client socket");
  timeval limit{};
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // limit of zero would switch the timeout off.
  limit.tv_sec = receiveLimit.count() / 1000;
  limit.tv_usec = (receiveLimit.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  check(::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0, "client connect");
}

RawClient::~RawClient() { close(); }

// Resetting fd_ makes a second call do nothing, so the destructor can follow an explicit close.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE that
// would end the test process. A short send counts as a failure too.
void RawClient::send(const std::string& bytes) {
  check(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()), "client send");
}

bool RawClient::sendUnlessClosed(const std::string& bytes) {
  ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
  check(sent == static_cast<ssize_t>(bytes.size()), "client send");
  return true;
}

RawClient::Received RawClient::readUntilClosed() {
  Received received;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      received.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // A reset counts as closed too: the server may close with unread bytes.
    received.closed = n == 0 || errno == ECONNRESET;
    return received;
  }
}

// One recv may deliver less than asked, so it loops. On a close, an error or the receive limit the
// result is shorter than n, which is how callers notice.
std::string RawClient::readExactly(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd_, bytes.data() + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

std::string RawClient::readHead() {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Reading byte by byte takes nothing past the blank line, so a body that follows is still
    // there for the next read.
    std::string byte = readExactly(1);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

// The client's own end of the connection, in the same address:port form that the constructor
// takes.
std::string RawClient::localAddress() const {
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &self.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(self.sin_port));
}

}  // namespace korvand::testsupport
