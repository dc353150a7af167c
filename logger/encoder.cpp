/*
 * Turns a log entry into one line of JSON, logfmt or console text, appended to the caller's
 * string. appendLine writes time, level and message in the order of the encoding, pastes the
 * carried context and hands the entry's own fields to appendField one by one. The separator stands
 * in front of a field, so context and fields join without a check between them. Quoted text goes
 * through appendEscaped, which relies on utf8Length to tell multi-byte characters from stray
 * bytes. No state is kept between calls.
 */
#include "logger/encoder.h"

#include <iterator>

#include <fmt/format.h>

#include "pkg/strconv/hex.h"

namespace korvand::logger::detail {
namespace {

// Length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80), or
// 0 when it is not one: overlong forms, surrogates and values above U+10FFFF
// count as invalid.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  unsigned char b = p[0];
  // The bound is tested before the read, so a sequence cut off by the end of the text counts as
  // invalid. p[0] is read unchecked: n must be at least 1.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Stray
  // continuation bytes, 0x80 to 0xBF, match no range and reach the final 0.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The body of a JSON string (no quotes).
void appendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8Length(p + i, n - i);
      if (len != 0) {
        // The sequence stays in the pending run and is copied unchanged. Skipping its whole length
        // keeps the continuation bytes from being judged on their own.
        i += len;
        continue;
      }
    }
    // Flushes the unchanged bytes before the one being replaced. For a"b this appends a, the
    // switch appends \" and the append after the loop adds b.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          strconv::appendHex(out, c, 2);
        } else {
          out.append("\\ufffd");  // one replacement per invalid byte
        }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

// A backslash alone does not force quotes, since bare values are not escaped. Empty text never
// enters the loop and stays bare, giving "k=" with nothing behind it.
bool logfmtNeedsQuotes(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
    if (c >= 0x80) {
      std::size_t len = utf8Length(p + i, n - i);
      if (len == 0) return true;
      i += len;
      continue;
    }
    ++i;
  }
  return false;
}

void appendInt(std::string& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

void appendUint(std::string& out, uint64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

// A field value in JSON (also the console's field object).
void appendJSONValue(std::string& out, const Field& field) {
  switch (field.kind) {
    case Field::Kind::String: appendJSONString(out, field.text); break;
    case Field::Kind::Int: appendInt(out, field.number); break;
    // Casting back restores the bit pattern: a stored -1 is written as 18446744073709551615.
    case Field::Kind::Uint: appendUint(out, static_cast<uint64_t>(field.number)); break;
    case Field::Kind::Bool: out.append(field.number ? "true" : "false"); break;
    case Field::Kind::Duration:
      // Quoted because text such as 1500.000ms is not a valid JSON number.
      out.push_back('"');
      appendDuration(out, field.number);
      out.push_back('"');
      break;
  }
}

void appendLogfmtField(std::string& out, const Field& field) {
  switch (field.kind) {
    case Field::Kind::String: appendLogfmtValue(out, field.text); break;
    case Field::Kind::Int: appendInt(out, field.number); break;
    case Field::Kind::Uint: appendUint(out, static_cast<uint64_t>(field.number)); break;
    case Field::Kind::Bool: out.append(field.number ? "true" : "false"); break;
    case Field::Kind::Duration: appendDuration(out, field.number); break;
  }
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths do not depend on the year. 1970-01-01 becomes day 719468: era 4, doe 135080, yoe 369,
  // doy 306, mp 10, hence day 1, month 1, year 369 + 1600 + 1.
  days += 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 first makes the division round down for
  // negative days, so doe stays within 0 to 146096.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Fills exactly `width` characters from the right, padding with zeros. Digits that do not fit are
// dropped, so the caller must keep the value in range.
void appendDigits(char* at, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
}

void appendLogfmtValue(std::string& out, std::string_view text) {
  if (logfmtNeedsQuotes(text)) {
    appendJSONString(out, text);
  } else {
    out.append(text);
  }
}

// For -1 the remainder becomes 999999999 and the second -1; that in turn becomes second 86399 of
// day -1, giving 1969-12-31T23:59:59.999999Z.
void appendTime(std::string& out, int64_t unixNanos) {
  // Floor division so that instants before 1970 land on the right second.
  int64_t seconds = unixNanos / 1000000000;
  int64_t nanos = unixNanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  int64_t days = seconds / 86400;
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    days -= 1;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  if (year < 0 || year > 9999) {
    // Outside four digits; never met with real clocks, but stay well formed.
    fmt::format_to(std::back_inserter(out), "{}-{:02}-{:02}T", year, month, day);
  } else {
    // Exactly ten characters of date and the 'T', with no terminating NUL; this is why longer
    // years take the other branch.
    char date[11];
    appendDigits(date, static_cast<uint64_t>(year), 4);
    date[4] = '-';
    appendDigits(date + 5, month, 2);
    date[7] = '-';
    appendDigits(date + 8, day, 2);
    date[10] = 'T';
    out.append(date, sizeof date);
  }
  char clock[16];
  appendDigits(clock, static_cast<uint64_t>(secondOfDay / 3600), 2);
  clock[2] = ':';
  appendDigits(clock + 3, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
  clock[5] = ':';
  appendDigits(clock + 6, static_cast<uint64_t>(secondOfDay % 60), 2);
  clock[8] = '.';
  // The division cuts instead of rounding, so the fraction never reaches 1000000 and needs no
  // carry into the seconds.
  appendDigits(clock + 9, static_cast<uint64_t>(nanos / 1000), 6);
  clock[15] = 'Z';
  out.append(clock, sizeof clock);
}

void appendDuration(std::string& out, int64_t nanoseconds) {
  // Rounds to the nearest thousandth, unlike appendTime: 1500 ns becomes 0.002ms.
  fmt::format_to(std::back_inserter(out), "{:.3f}ms", static_cast<double>(nanoseconds) / 1e6);
}

void appendField(Encoding encoding, std::string& out, const Field& field) {
  switch (encoding) {
    case Encoding::JSON:
      out.push_back(',');
      appendJSONString(out, field.key);
      out.push_back(':');
      appendJSONValue(out, field);
      break;
    case Encoding::Logfmt:
      out.push_back(' ');
      // The key is written as it stands, without quoting, so it must hold no space or '='.
      out.append(field.key);
      out.push_back('=');
      appendLogfmtField(out, field);
      break;
    case Encoding::Console:
      out.append(", ");
      appendJSONString(out, field.key);
      out.append(": ");
      appendJSONValue(out, field);
      break;
  }
}

void appendLine(Encoding encoding, std::string& out, Level level, int64_t unixNanos, std::string_view msg,
                std::string_view context, std::span<const Field> fields) {
  std::string_view levelText = toString(level);
  switch (encoding) {
    case Encoding::JSON:
      out.append("{\"lvl\":\"");
      out.append(levelText);
      out.append("\",\"ts\":\"");
      appendTime(out, unixNanos);
      out.append("\",\"msg\":");
      appendJSONString(out, msg);
      out.append(context);
      for (const Field& f : fields) appendField(encoding, out, f);
      out.append("}\n");
      break;
    case Encoding::Logfmt:
      out.append("ts=");
      appendTime(out, unixNanos);
      out.append(" lvl=");
      out.append(levelText);
      out.append(" msg=");
      appendLogfmtValue(out, msg);
      out.append(context);
      for (const Field& f : fields) appendField(encoding, out, f);
      out.push_back('\n');
      break;
    case Encoding::Console:
      appendTime(out, unixNanos);
      out.push_back('\t');
      out.append(levelText);
      out.push_back('\t');
      out.append(msg);
      // Guarantees at least one field after the brace, and thus a separator for the erase below to
      // remove.
      if (!context.empty() || !fields.empty()) {
        out.append("\t{");
        // Remembers where the first field begins, whether it comes from the context or from the
        // entry: `{, "k": "v"` becomes `{"k": "v"`.
        std::size_t first = out.size();
        out.append(context);
        for (const Field& f : fields) appendField(encoding, out, f);
        out.erase(first, 2);  // the ", " before the first field
        out.push_back('}');
      }
      out.push_back('\n');
      break;
  }
}

}  // namespace korvand::logger::detail
