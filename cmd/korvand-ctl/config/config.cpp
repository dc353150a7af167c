/*
 * Turns the settings of a run into a control client that logs on the caller's streams.
 * NewControlClient asks streamWriter for a writer for each stream and passes the finished option
 * list to the client; WithAddr derives settings for another node, from which a second client can
 * be built.
 */
#include "cmd/korvand-ctl/config/config.h"

#include <unistd.h>

#include <iostream>

#include "logger/logger.h"

namespace korvand::cmd::korvand_ctl::config {
namespace {

class ProcessStreamWriter final : public logger::Writer {
 public:
  ProcessStreamWriter(std::ostream& stream, int fd) : stream_(stream), fd_(fd) {}
  void write(std::string_view line) override {
    // The descriptor bypasses the stream's buffer, so without this flush a log line would overtake
    // text printed before it.
    stream_.flush();
    fd_.write(line);
  }
  int fd() const override { return fd_.fd(); }

 private:
  std::ostream& stream_;
  logger::FdWriter fd_;
};

}  // namespace

logger::WriterPtr streamWriter(std::ostream& stream) {
  // Streams are told apart by address, so a string stream takes the plain writer below.
  if (&stream == &std::cout) return std::make_shared<ProcessStreamWriter>(stream, STDOUT_FILENO);
  if (&stream == &std::cerr) return std::make_shared<ProcessStreamWriter>(stream, STDERR_FILENO);
  return std::make_shared<logger::OstreamWriter>(stream);
}

meta::control::Client Config::NewControlClient(std::ostream& out, std::ostream& err,
                                               std::vector<meta::control::ClientOption> extra) const {
  namespace control = meta::control;
  std::vector<control::ClientOption> options{
      control::WithTLS(TLS, UseTLS, SkipTLSVerification),
      control::WithOutputLogger(logger::New(streamWriter(out))),
      control::WithErrorLogger(logger::New(streamWriter(err))),
      control::UseAuth(AuthType, Username, Password, SharedSecret),
  };
  // Appended last, so a caller's UseAuth overrides the one above.
  for (control::ClientOption& option : extra) options.push_back(std::move(option));
  return control::NewClient(Addr, std::move(options));
}

Config Config::WithAddr(std::string addr) const {
  Config copy = *this;
  copy.Addr = std::move(addr);
  copy.TLS.reset();
  return copy;
}

}  // namespace korvand::cmd::korvand_ctl::config
