/*
 * Tests the logger from single values up to whole operations. Most cases build a Logger on a
 * StringWriter through Capture, with FixedClock in place of real time, so complete lines can be
 * compared byte for byte. Encoder functions are also called directly for escaping, times and
 * durations. The factory tests use real files, a pipe and a pseudo-terminal, because the choice of
 * format depends on the descriptor; ids and real times are matched there by pattern.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/encoder.h"

namespace korvand::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr int64_t entryTime = 1628111678120000000;  // 2021-08-04T21:14:38.120000Z

// A clock standing at `wall` whose monotonic reading the test moves.
struct FixedClock {
  // Shared pointers, because the Clock functions are copied into the logger and must still see
  // later changes made by the test. Atomic, because the concurrency test reads the time from
  // several threads.
  std::shared_ptr<std::atomic<int64_t>> wall = std::make_shared<std::atomic<int64_t>>(entryTime);
  std::shared_ptr<std::atomic<int64_t>> mono = std::make_shared<std::atomic<int64_t>>(0);
  Clock clock() const {
    return Clock{[w = wall] { return w->load(); }, [m = mono] { return m->load(); }};
  }
};

struct Capture {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  FixedClock clock;
  // Debug is the default minimum so that nothing is filtered unless a test asks for it.
  Logger make(Encoding encoding, Level level = Level::Debug) const {
    return Logger::make(encoding, level, out, clock.clock());
  }
  // Splits the captured text at newlines and leaves them out of the results.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::string text = out->str();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      result.push_back(text.substr(start, nl - start));
    }
    // After the loop start is just past the last newline, so any text left over is an unfinished
    // line. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(start, text.size()) << "last line lacks its newline";
    return result;
  }
};

std::string fieldText(Encoding encoding, const Field& field) {
  std::string out;
  detail::appendField(encoding, out, field);
  return out;
}

// Line layouts of the three encodings.

TEST(LoggerLayout, JSONKeyOrderCarriedThenEntryFields) {
  Capture cap;
  Logger log = cap.make(Encoding::JSON).with({String("log_id", "0AbC"), Int("n", -3)});
  // UINT64_MAX travels through the signed number field as -1 and has to come out unsigned again,
  // while the carried -3 must keep its sign.
  log.info("hello", {Uint("u", UINT64_MAX), Bool("b", true), Duration("d", 1500000000), String("s", "x")});
  EXPECT_EQ(cap.out->str(),
            "{\"lvl\":\"info\",\"ts\":\"2021-08-04T21:14:38.120000Z\",\"msg\":\"hello\",\"log_id\":\"0AbC\","
            "\"n\":-3,\"u\":18446744073709551615,\"b\":true,\"d\":\"1500.000ms\",\"s\":\"x\"}\n");
}

TEST(LoggerLayout, LogfmtOrder) {
  Capture cap;
  Logger log = cap.make(Encoding::Logfmt).with({String("log_id", "0AbC")});
  // The message is quoted for its spaces, while the level and the simple field values stay bare.
  log.warn("Series partition compaction (start)", {String("op_event", "start"), Int("n", 7)});
  EXPECT_EQ(cap.out->str(),
            "ts=2021-08-04T21:14:38.120000Z lvl=warn msg=\"Series partition compaction (start)\" log_id=0AbC "
            "op_event=start n=7\n");
}

TEST(LoggerLayout, ConsoleTabsAndFieldObject) {
  Capture cap;
  Logger log = cap.make(Encoding::Console);
  // With neither context nor fields, the line ends after the message, without a third tab or empty
  // braces.
  log.error("plain message");
  log.with({String("log_id", "0AbC")}).debug("with fields", {Int("n", 1), Bool("ok", false)});
  // Here the entry's own field comes first in the braces, so its leading separator is the one to
  // be removed; in the line before, it was the context's.
  log.info("entry only", {String("k", "v")});
  EXPECT_THAT(cap.lines(), ::testing::ElementsAre(
                               "2021-08-04T21:14:38.120000Z\terror\tplain message",
                               "2021-08-04T21:14:38.120000Z\tdebug\twith fields\t{\"log_id\": \"0AbC\", \"n\": 1, "
                               "\"ok\": false}",
                               "2021-08-04T21:14:38.120000Z\tinfo\tentry only\t{\"k\": \"v\"}"));
}

TEST(LoggerLayout, ChildOfChildAccumulatesInOrder) {
  Capture cap;
  Logger base = cap.make(Encoding::Logfmt);
  Logger child = base.with({String("a", "1")}).with({String("b", "2")});
  child.info("m");
  // Logging through the base after making the children shows that their fields did not leak back
  // into it.
  base.info("m");
  EXPECT_THAT(cap.lines(), ::testing::ElementsAre("ts=2021-08-04T21:14:38.120000Z lvl=info msg=m a=1 b=2",
                                                  "ts=2021-08-04T21:14:38.120000Z lvl=info msg=m"));
}

// Value forms. These freeze the escaping that the readers of our logs see.

TEST(LoggerValues, LogfmtQuoting) {
  // The expected text includes the leading space that appendField writes. The two backslash cases
  // belong together: alone it stays single and bare, but once a space forces quotes it is doubled.
  struct Case {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"plain", " k=plain"},
      {"", " k="},
      {"a b", " k=\"a b\""},
      {"a=b", " k=\"a=b\""},
      {"say \"hi\"", " k=\"say \\\"hi\\\"\""},
      {"back\\slash", " k=back\\slash"},
      {"quoted \\ slash", " k=\"quoted \\\\ slash\""},
      {"two\nlines", " k=\"two\\nlines\""},
      {"tab\there", " k=\"tab\\there\""},
      {"bell\x07", " k=\"bell\\u0007\""},
      {"h\xc3\xa9llo", " k=h\xc3\xa9llo"},
      {"bad\xff", " k=\"bad\\ufffd\""},
      {"/path:with,punct", " k=/path:with,punct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fieldText(Encoding::Logfmt, String("k", c.value)), c.written) << c.value;
  }
}

TEST(LoggerValues, JSONEscaping) {
  // The control character case gives its length explicitly, because a view made from a plain C
  // string would end at the NUL. In the surrogate case 0xED is refused for its second byte, and
  // the two bytes left are then stray continuation bytes, hence three replacements.
  struct Case {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\r\n\t", "\"\\r\\n\\t\""},
      {std::string_view("\x00\x1f", 2), "\"\\u0000\\u001f\""},
      {"<&>", "\"<&>\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},       // euro sign kept
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong slash
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // four-byte form
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendJSONString(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

// -1 exercises both floor corrections, of the second and of the day. 2000-02-29 is the last day of
// a 400-year era in civilFromDays: day 11016 gives doe 146096, the upper limit, and must not spill
// into the next era.
TEST(LoggerValues, TimeText) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {1628071200000000000, "2021-08-04T10:00:00.000000Z"},
      {entryTime, "2021-08-04T21:14:38.120000Z"},
      {entryTime + 999, "2021-08-04T21:14:38.120000Z"},  // below a microsecond is cut, not rounded
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951782400000000000, "2000-02-29T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendTime(out, c.nanos);
    EXPECT_EQ(out, c.text) << c.nanos;
  }
}

// 1500 ns is 0.0015 ms and rounds up to 0.002, while 1 ns disappears in the rounding. Negative
// durations keep their sign.
TEST(LoggerValues, DurationText) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {1500000000, "1500.000ms"}, {1532100000, "1532.100ms"}, {0, "0.000ms"},
      {1, "0.000ms"},             {1500, "0.002ms"},          {-2500000, "-2.500ms"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendDuration(out, c.nanos);
    EXPECT_EQ(out, c.text) << c.nanos;
  }
}

TEST(LoggerValues, ErrorFieldUsesKeyError) {
  static const ErrorDef errBroken{"broken pipe"};
  // The wrapped error is a temporary that lives until the end of the full expression, which covers
  // the call that reads its text. The space in the text brings the quotes.
  EXPECT_EQ(fieldText(Encoding::Logfmt, Err(wrap(errBroken, "write"))), " error=\"write: broken pipe\"");
}

// Levels.

TEST(LoggerLevels, MinimumLevelDropsLowerEntries) {
  Capture cap;
  Logger log = cap.make(Encoding::Logfmt, Level::Warn);
  EXPECT_FALSE(log.enabled(Level::Debug));
  EXPECT_FALSE(log.enabled(Level::Info));
  // The minimum level itself passes, since the comparison is inclusive.
  EXPECT_TRUE(log.enabled(Level::Warn));
  log.debug("d");
  log.info("i");
  log.warn("w");
  log.error("e");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("lvl=warn msg=w"));
  EXPECT_THAT(lines[1], HasSubstr("lvl=error msg=e"));
}

TEST(LoggerLevels, NopDiscards) {
  Logger log = Logger::nop();
  EXPECT_FALSE(log.enabled(Level::Error));
  // Calling `with` on a nop logger must not turn it into one that writes.
  log.with({String("a", "b")}).error("nothing happens");
  Logger defaulted;
  // Even the highest level is refused, because the missing Core decides before any levels are
  // compared.
  EXPECT_FALSE(defaulted.enabled(Level::Fatal));
}

TEST(LoggerLevels, ParseNames) {
  struct Case {
    std::string_view text;
    Level level;
  } cases[] = {
      {"debug", Level::Debug}, {"INFO", Level::Info},     {"Warn", Level::Warn},   {"error", Level::Error},
      {"dpanic", Level::DPanic}, {"PANIC", Level::Panic}, {"fatal", Level::Fatal}, {"", Level::Info},
  };
  for (const auto& c : cases) {
    auto got = parseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.level);
  }
  // Names are compared whole and without trimming, so a longer word or a leading space fails. The
  // message shows the input in quotes with its own quotes escaped.
  struct Bad {
    std::string_view text;
    const char* error;
  } bad[] = {
      {"warning", "unrecognized level: \"warning\""},
      {" info", "unrecognized level: \" info\""},
      {"say \"x\"", "unrecognized level: \"say \\\"x\\\"\""},
  };
  for (const auto& b : bad) {
    auto got = parseLevel(b.text);
    ASSERT_FALSE(got.has_value()) << b.text;
    EXPECT_EQ(got.error().text(), b.error);
  }
  // Parsing the name that toString gives must lead back to the same level.
  for (Level level : {Level::Debug, Level::Warn, Level::Fatal}) EXPECT_EQ(*parseLevel(toString(level)), level);
}

// The factory.

class TempFile {
 public:
  TempFile() {
    // A writable array, because mkstemp replaces the X characters in place; the final name is
    // copied only afterwards.
    char path[] = "/tmp/korvand-logger-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string text(4096, '\0');
    // Reads from offset 0 without moving the file offset, which the writer on the same descriptor
    // depends on. At most 4096 bytes are returned, and a failed read gives empty text.
    ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fd_;
  std::string path_;
};

TEST(LoggerFactory, FormatErrors) {
  auto out = std::make_shared<StringWriter>();
  // Format names are case-sensitive, unlike level names, and "console" is refused even though
  // "auto" can select it.
  struct Case {
    const char* format;
    const char* error;
  } cases[] = {
      {"console", "unknown logging format: console"},
      {"xml", "unknown logging format: xml"},
      {"JSON", "unknown logging format: JSON"},
  };
  for (const auto& c : cases) {
    auto log = New(Config{.Format = c.format}, out);
    ASSERT_FALSE(log.has_value()) << c.format;
    EXPECT_EQ(log.error().text(), c.error);
  }
}

TEST(LoggerFactory, AutoOnFileAndPipeIsLogfmt) {
  TempFile file;
  // An empty format behaves like "auto". The log is declared after the file, so it is destroyed
  // before the descriptor is closed.
  auto fileLog = New(Config{.Format = ""}, std::make_shared<FdWriter>(file.fd()));
  ASSERT_TRUE(fileLog.has_value());
  fileLog->info("to a file");
  // MatchesRegex has to match the whole text, so this also shows that exactly one line was
  // written.
  EXPECT_THAT(file.contents(), MatchesRegex("ts=[0-9T:.Z-]+ lvl=info msg=\"to a file\" log_id=[0-9A-Za-z_~]{11}\n"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger pipeLog = New(std::make_shared<FdWriter>(fds[1]));
  pipeLog.info("to a pipe");
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is never read into, so it can be used as a C string
  // below.
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf), HasSubstr(" lvl=info msg=\"to a pipe\" log_id="));
}

TEST(LoggerFactory, AutoOnTerminalIsConsole) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Access must be granted and the pair unlocked before the terminal side can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  auto writer = std::make_shared<FdWriter>(terminal);
  EXPECT_TRUE(IsTerminal(*writer));
  auto log = New(Config{.Format = "auto"}, writer);
  ASSERT_TRUE(log.has_value());
  log->info("on a terminal");
  // The terminal's line discipline may hand the line over in pieces, so read
  // until its end arrives rather than trusting one read to return all of it.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
    // Waits at most five seconds per piece, so a line that never arrives fails the test instead of
    // blocking it.
    if (::poll(&ready, 1, 5000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(terminal);
  ::close(master);
  ASSERT_FALSE(line.empty());
  // The optional \r allows for a terminal that turns a newline into a carriage return and a
  // newline.
  EXPECT_THAT(line, MatchesRegex("[0-9T:.Z-]+\tinfo\ton a terminal\t\\{\"log_id\": \"[^\"]{11}\"\\}\r?\n"));
}

TEST(LoggerFactory, IsTerminalIsFalseForOtherWriters) {
  TempFile file;
  // Covers an open descriptor that is no terminal, a writer without a descriptor and an invalid
  // descriptor.
  EXPECT_FALSE(IsTerminal(FdWriter(file.fd())));
  EXPECT_FALSE(IsTerminal(StringWriter()));
  EXPECT_FALSE(IsTerminal(FdWriter(-1)));
}

TEST(LoggerFactory, EachLoggerHasItsOwnLogIDAndChildrenKeepIt) {
  auto out = std::make_shared<StringWriter>();
  // Both loggers write to the same output, so the ids below appear in the order of the calls:
  // first, its child, second.
  Logger first = *New(Config{.Format = "json"}, out);
  Logger second = *New(Config{.Format = "json"}, out);
  first.info("a");
  first.with({String("k", "v")}).info("b");
  second.info("c");
  std::regex id("\"log_id\":\"([^\"]{11})\"");
  std::vector<std::string> ids;
  std::string text = out->str();
  // A default-constructed sregex_iterator marks the end; group 1 is the id without its key and
  // quotes.
  for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) ids.push_back((*it)[1]);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
}

TEST(LoggerFactory, ConfigLevelApplies) {
  auto out = std::make_shared<StringWriter>();
  // The level has to pass from the configuration into the logger: warn is below error and leaves
  // the output empty.
  Logger log = *New(Config{.Format = "logfmt", .Level = Level::Error}, out);
  log.warn("dropped");
  EXPECT_EQ(out->str(), "");
  log.error("kept");
  EXPECT_THAT(out->str(), HasSubstr("msg=kept"));
}

// Operation records.

TEST(LoggerOperation, StartAndEndLines) {
  Capture cap;
  Logger log = cap.make(Encoding::Logfmt).with({String("log_id", "0AbC")});
  *cap.clock.mono = 1000;
  // The monotonic clock starts at 1000 instead of 0, so the expected 1532.100ms can only come from
  // subtracting the start reading.
  Operation op = NewOperation(log, "Series partition compaction", "compaction", {String("path", "/data/p1")});
  op.logger.info("working");
  *cap.clock.mono = 1000 + 1532100000;
  op.end();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  // Fields come in the order they were added: the parent's log_id, then trace_id and op_name, then
  // the caller's path, and last the entry's op_event. The id is random to the test, so it is
  // captured here and required in the other two lines.
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex("ts=\\S+ lvl=info msg=\"Series partition compaction \\(start\\)\" "
                                          "log_id=0AbC trace_id=(\\S{11}) op_name=compaction path=/data/p1 "
                                          "op_event=start")))
      << lines[0];
  std::string traceID = m[1];
  EXPECT_EQ(lines[1], "ts=2021-08-04T21:14:38.120000Z lvl=info msg=working log_id=0AbC trace_id=" + traceID +
                          " op_name=compaction path=/data/p1");
  EXPECT_EQ(lines[2], "ts=2021-08-04T21:14:38.120000Z lvl=info msg=\"Series partition compaction (end)\" "
                      "log_id=0AbC trace_id=" +
                          traceID + " op_name=compaction path=/data/p1 op_event=end op_elapsed=1532.100ms");
}

TEST(LoggerOperation, TraceIDsDiffer) {
  Capture cap;
  Logger log = cap.make(Encoding::JSON);
  // The temporary Operation lives until the end of the statement, long enough for its end function
  // to run. Each operation writes two lines, which gives the four ids expected below.
  NewOperation(log, "a", "x").end();
  NewOperation(log, "a", "x").end();
  std::regex id("\"trace_id\":\"([^\"]{11})\"");
  std::vector<std::string> ids;
  std::string text = cap.out->str();
  for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) ids.push_back((*it)[1]);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[2], ids[3]);
  EXPECT_NE(ids[0], ids[2]);
}

// Writers and concurrency.

TEST(LoggerWriter, LockIsNotAddedTwice) {
  WriterPtr locked = lockedWriter(std::make_shared<StringWriter>());
  // Compares the pointers: a writer that already locks must come back as the same object, not
  // inside a second wrapper.
  EXPECT_EQ(lockedWriter(locked), locked);
}

TEST(LoggerWriter, ConcurrentLinesStayWhole) {
  Capture cap;
  Logger log = cap.make(Encoding::Logfmt);
  constexpr int threads = 4, perThread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each thread holds its own copy of the handle, yet the copies share one Core and so one
    // writer lock. The line buffers are separate, being thread-local.
    workers.emplace_back([log, t] {
      Logger mine = log.with({Int("thread", t)});
      for (int i = 0; i < perThread; ++i) mine.info("a somewhat longer message to widen the race", {Int("i", i)});
    });
  }
  // All threads must have finished before the captured text is read and counted.
  for (auto& w : workers) w.join();
  auto lines = cap.lines();
  // 4 threads with 500 lines each give 2000. A lost line breaks the count, and a mixed one breaks
  // the pattern below, where one digit is enough for thread numbers 0 to 3.
  ASSERT_EQ(lines.size(), std::size_t{threads * perThread});
  std::regex shape("ts=\\S+ lvl=info msg=\"a somewhat longer message to widen the race\" thread=\\d i=\\d+");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
}  // namespace korvand::logger
