/*
 * Computes the time window that holds a point and turns iterator options into protobuf bytes and
 * back. Window asks Zone, and through it Location::at, for the offset at the point, at the
 * window's start and at its end, so that windows keep to local time across clock changes. Its
 * arithmetic wraps, because decoded intervals can hold any 64-bit value. Encoding writes
 * expressions and regexes as text; decoding parses them into a fresh value, which replaces the
 * receiver only after every step has succeeded.
 */
#include "query/iterator_options.h"

#include <ctime>
#include <cstdlib>
#include <optional>

#include <date/tz.h>
#include <re2/re2.h>

#include "korvanql/parser.h"
#include "pkg/protowire/message.h"
#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"
#include "pkg/timeutil/zone.h"
#include "query/internal/internal.pb.h"

namespace korvand::query {
namespace {

namespace wire = ::query;

// Read once at start, as the other processes of the database do; nothing
// here acts on it.
[[maybe_unused]] const bool panicCrash = [] {
  // getenv returns null for an unset variable, which is read as empty text; text that does not
  // parse counts as false.
  const char* value = std::getenv("ZOZORUVU_PANIC_CRASH");
  auto parsed = strconv::parseBool(value != nullptr ? value : "");
  return parsed.has_value() && *parsed;
}();

// ---- 64-bit arithmetic that wraps instead of overflowing ----

int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// Signed overflow is undefined in C++ while unsigned arithmetic wraps, hence the casts: the
// smallest value minus 1 gives the largest.
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
// Truncated remainder, defined for every non-zero divisor: the smallest
// value divided by -1 leaves 0 rather than trapping.
int64_t remainder(int64_t a, int64_t d) { return d == -1 ? 0 : a % d; }
// The smallest value comes back unchanged, as its negation does not fit. The shifts passed in are
// differences between zone offsets, far from that limit.
int64_t absolute(int64_t v) { return v < 0 ? wrapSub(0, v) : v; }

// Division truncates toward zero, so a fraction before the epoch needs one second less: -1 ns
// divides to 0 and becomes -1, while exactly -1 s has no remainder and stays -1.
int64_t floorSeconds(int64_t unixNanos) {
  int64_t seconds = unixNanos / timeutil::kSecond;
  if (unixNanos % timeutil::kSecond < 0) --seconds;
  return seconds;
}

}  // namespace

// ---- Location ----

std::shared_ptr<const Location> Location::UTC() {
  // Built on first use and then shared; Load hands out this same object for "UTC" and the empty
  // name. The constructor is private, so make_shared could not call it.
  static const std::shared_ptr<const Location> utc(new Location(Kind::UTC, "UTC", nullptr));
  return utc;
}

Result<std::shared_ptr<const Location>> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  // Keeps no zone data: at() asks the C library on each call. Since only the name travels, options
  // decoded in another process use that process's local zone.
  if (name == "Local") return std::shared_ptr<const Location>(new Location(Kind::Local, "Local", nullptr));
  auto zone = timeutil::loadZone(name);
  if (!zone) return fail(errorf("unknown time zone {}", name));
  return std::shared_ptr<const Location>(new Location(Kind::Database, std::string(name), *zone));
}

Location::Zone Location::at(int64_t unixNanos) const {
  const int64_t seconds = floorSeconds(unixNanos);
  switch (kind_) {
    case Kind::UTC: break;
    case Kind::Local: {
      const std::time_t t = static_cast<std::time_t>(seconds);
      std::tm local{};
      // A time the C library cannot convert leaves the switch and is reported as UTC with offset
      // 0.
      if (::localtime_r(&t, &local) == nullptr) break;
      return {local.tm_zone != nullptr ? local.tm_zone : "", static_cast<int64_t>(local.tm_gmtoff)};
    }
    case Kind::Database: {
      // The offset already includes daylight saving: Berlin in July gives "CEST" and 7200.
      const date::sys_info info = zone_->get_info(date::sys_seconds(std::chrono::seconds(seconds)));
      return {info.abbrev, info.offset.count()};
    }
  }
  return {"UTC", 0};
}

// ---- Window and intervals ----

std::pair<std::string, int64_t> IteratorOptions::Zone(int64_t ns) const {
  // Inside this struct, Location is the member, which hides the class of that name. A null one
  // gives an empty zone name, which tells it apart from UTC.
  if (Location == nullptr) return {"", 0};
  auto zone = Location->at(ns);
  return {std::move(zone.name), zone.offsetSeconds * timeutil::kSecond};
}

// Aligns u, the time less the interval's offset, and adds the offset back at both ends. With 10 ns
// and no zone, t = 25 leaves r = 5, so the window runs from 25 - 5 = 20 to 25 + 5 = 30. With 1h
// and a 15m offset, 10:10 falls into 09:15 to 10:15.
std::pair<int64_t, int64_t> IteratorOptions::Window(int64_t t) const {
  const int64_t duration = Interval.Duration;
  // Without an interval the query's whole range is one window. EndTime belongs to the range and
  // the returned end does not, so 100 to 200 gives [100, 201). This return also keeps a zero
  // divisor away from remainder().
  if (duration == 0) return {StartTime, wrapAdd(EndTime, 1)};

  const int64_t u = wrapSub(t, Interval.Offset);
  const auto offsetAt = [&](int64_t instant) { return Zone(instant).second; };
  const int64_t zone = Location != nullptr ? offsetAt(u) : 0;

  // Align in local time: the remainder is taken of the local clock reading.
  int64_t r = remainder(wrapAdd(u, zone), duration);
  // A time before the epoch leaves a negative remainder: u = -5 with 10 ns gives -5, raised to 5,
  // and so the window [-10, 0). Without this step the result would be [0, 10), which does not hold
  // the point.
  if (r < 0) r = wrapAdd(r, duration);

  // Written so that nothing overflows near the ends of time.
  int64_t start = wrapAdd(MinTime, r) >= u ? MinTime : wrapSub(u, r);
  start = wrapAdd(start, Interval.Offset);
  // The zone may have changed between t and the window's start (a window
  // that begins before a daylight-saving change); shift the start by the
  // difference unless it is a whole interval or more.
  if (Location != nullptr) {
    // Daily windows in Berlin, 26 March 2023, 12:00 UTC: the point is at +2 h, so the raw start is
    // 22:00 UTC the day before, where the offset is still +1 h. The shift of +1 h moves it to
    // 23:00 UTC, which is local midnight.
    const int64_t shift = wrapSub(zone, offsetAt(start));
    if (shift != 0 && absolute(shift) < duration) start = wrapAdd(start, shift);
  }

  // The distance from u to the window's end. It is subtracted from MaxTime for the comparison,
  // because adding it to u first could pass the largest value.
  const int64_t rest = wrapSub(duration, r);
  int64_t end = wrapSub(MaxTime, rest) <= u ? MaxTime : wrapAdd(u, rest);
  if (Location != nullptr) {
    const int64_t endZone = offsetAt(end);
    // Daily windows in New York, 12 March 2023, 01:30 local time: the raw end is 05:00 UTC on the
    // 13th, at -4 h against -5 h at the point. The shift of -1 h gives 04:00 UTC, still at -4 h,
    // so it is applied and the day lasts 23 hours.
    const int64_t shift = wrapSub(zone, endZone);
    if (shift != 0 && absolute(shift) < duration) {
      // Clocks that went back add time to this window; clocks that went
      // forward take it away, unless that lands in the other offset.
      if (shift > 0 || offsetAt(wrapAdd(end, shift)) == endZone) end = wrapAdd(end, shift);
    }
  }
  end = wrapAdd(end, Interval.Offset);
  return {start, end};
}

namespace {

// The duration argument of a two-argument call, if `expr` is one.
std::optional<int64_t> callDuration(const korvanql::Expr* expr) {
  // The function's name is not looked at: any call of this shape counts.
  const auto* call = korvanql::nodeAs<korvanql::Call>(expr);
  if (call == nullptr || call->Args.size() != 2) return std::nullopt;
  const auto* literal = korvanql::nodeAs<korvanql::DurationLiteral>(call->Args[1].get());
  if (literal == nullptr) return std::nullopt;
  return literal->Val;
}

}  // namespace

// Takes the GROUP BY duration without its offset; a negative duration is passed over like an
// absent one.
Interval IteratorOptions::DerivativeInterval() const {
  if (auto d = callDuration(Expr.get())) return {*d, 0};
  if (Interval.Duration > 0) return {Interval.Duration, 0};
  return {timeutil::kSecond, 0};
}

// Unlike the derivative, neither this nor IntegralInterval looks at the GROUP BY interval.
Interval IteratorOptions::ElapsedInterval() const {
  if (auto d = callDuration(Expr.get())) return {*d, 0};
  return {timeutil::kNanosecond, 0};
}

Interval IteratorOptions::IntegralInterval() const {
  if (auto d = callDuration(Expr.get())) return {*d, 0};
  return {timeutil::kSecond, 0};
}

std::vector<std::string> IteratorOptions::GetDimensions() const {
  // GroupBy is a set, so its names come out sorted and without duplicates; Dimensions keep their
  // given order.
  if (!GroupBy.empty()) return {GroupBy.begin(), GroupBy.end()};
  return Dimensions;
}

// ---- Wire form ----

namespace {

Error encodeMeasurement(const korvanql::Source* source, wire::Measurement& out) {
  const auto* m = korvanql::nodeAs<korvanql::Measurement>(source);
  if (m == nullptr) return errorf("invalid source: {}", source != nullptr ? source->String() : std::string());
  out.set_database(m->Database);
  out.set_retentionpolicy(m->RetentionPolicy);
  out.set_name(m->Name);
  out.set_systemiterator(m->SystemIterator);
  out.set_istarget(m->IsTarget);
  if (m->Regex != nullptr && m->Regex->Val != nullptr) out.set_regex(m->Regex->Val->pattern());
  return {};
}

Result<std::shared_ptr<const korvanql::Source>> decodeMeasurement(const wire::Measurement& in) {
  auto m = std::make_shared<korvanql::Measurement>();
  m->Database = in.database();
  m->RetentionPolicy = in.retentionpolicy();
  m->Name = in.name();
  m->SystemIterator = in.systemiterator();
  m->IsTarget = in.istarget();
  if (in.has_regex()) {
    re2::RE2::Options options;
    // RE2 logs bad patterns by default; here the returned error carries the message instead.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(in.regex(), options);
    if (!re->ok()) {
      return fail(errorf("invalid binary measurement regex: value={}, err={}", strconv::quote(in.regex()), re->error()));
    }
    m->Regex = std::make_unique<korvanql::RegexLiteral>(std::move(re));
  }
  return m;
}

// Expressions travel as their canonical text and are read back with the
// query language's parser, whose error is passed on unchanged.
Result<std::shared_ptr<const korvanql::Expr>> parseExpression(const std::string& text) {
  auto expr = korvanql::ParseExpr(text);
  if (!expr) return fail(expr.error());
  return std::shared_ptr<const korvanql::Expr>(std::move(*expr));
}

Result<wire::IteratorOptions> encodeIteratorOptions(const IteratorOptions& opt) {
  wire::IteratorOptions pb;
  if (opt.Expr != nullptr) pb.set_expr(opt.Expr->String());
  // Each reference is written twice, as a bare name and as a name with its type; the decoder reads
  // only one of the two lists.
  for (const korvanql::VarRef& ref : opt.Aux) {
    pb.add_aux(ref.Val);
    wire::VarRef* field = pb.add_fields();
    field->set_val(ref.Val);
    // The enum's number is what travels, here and for the fill mode, so both ends must number
    // these enums alike.
    field->set_type(static_cast<int32_t>(ref.Type));
  }
  for (const auto& source : opt.Sources) {
    if (Error err = encodeMeasurement(source.get(), *pb.add_sources())) return fail(err);
  }
  pb.mutable_interval()->set_duration(opt.Interval.Duration);
  pb.mutable_interval()->set_offset(opt.Interval.Offset);
  for (const std::string& d : opt.Dimensions) pb.add_dimensions(d);
  for (const std::string& g : opt.GroupBy) pb.add_groupby(g);
  pb.set_fill(static_cast<int32_t>(opt.Fill));
  // A fill value of another kind is left out without an error and arrives as none.
  if (opt.FillValue.kind() == korvanql::Datum::Kind::Float) pb.set_fillvalue(opt.FillValue.asFloat());
  if (opt.Condition != nullptr) pb.set_condition(opt.Condition->String());
  pb.set_starttime(opt.StartTime);
  pb.set_endtime(opt.EndTime);
  if (opt.Location != nullptr) pb.set_location(opt.Location->name());
  pb.set_ascending(opt.Ascending);
  pb.set_limit(opt.Limit);
  pb.set_offset(opt.Offset);
  pb.set_slimit(opt.SLimit);
  pb.set_soffset(opt.SOffset);
  pb.set_stripname(opt.StripName);
  pb.set_dedupe(opt.Dedupe);
  pb.set_maxseriesn(opt.MaxSeriesN);
  pb.set_ordered(opt.Ordered);
  return pb;
}

Result<IteratorOptions> decodeIteratorOptions(const wire::IteratorOptions& pb) {
  IteratorOptions opt;
  opt.Interval = {pb.interval().duration(), pb.interval().offset()};
  opt.Fill = static_cast<FillOption>(pb.fill());
  opt.StartTime = pb.starttime();
  opt.EndTime = pb.endtime();
  opt.Ascending = pb.ascending();
  opt.Limit = pb.limit();
  opt.Offset = pb.offset();
  opt.SLimit = pb.slimit();
  opt.SOffset = pb.soffset();
  opt.StripName = pb.stripname();
  opt.Dedupe = pb.dedupe();
  opt.MaxSeriesN = pb.maxseriesn();
  opt.Ordered = pb.ordered();
  opt.Dimensions.assign(pb.dimensions().begin(), pb.dimensions().end());

  if (pb.has_expr()) {
    auto expr = parseExpression(pb.expr());
    if (!expr) return fail(expr.error());
    opt.Expr = std::move(*expr);
  }
  if (pb.has_location()) {
    auto location = Location::Load(pb.location());
    if (!location) return fail(location.error());
    opt.Location = std::move(*location);
  }
  // Typed fields decide alone when there are any. Reading both lists would double each reference,
  // since the encoder fills both.
  if (pb.fields_size() > 0) {
    opt.Aux.reserve(static_cast<std::size_t>(pb.fields_size()));
    for (const wire::VarRef& ref : pb.fields()) {
      opt.Aux.emplace_back(ref.val(), static_cast<korvanql::DataType>(ref.type()));
    }
  } else {
    opt.Aux.reserve(static_cast<std::size_t>(pb.aux_size()));
    for (const std::string& name : pb.aux()) opt.Aux.emplace_back(name, korvanql::DataType::Unknown);
  }
  opt.Sources.reserve(static_cast<std::size_t>(pb.sources_size()));
  for (const wire::Measurement& source : pb.sources()) {
    auto m = decodeMeasurement(source);
    if (!m) return fail(m.error());
    opt.Sources.push_back(std::move(*m));
  }
  opt.GroupBy.insert(pb.groupby().begin(), pb.groupby().end());
  // Presence is tested, not the value, so a fill value of 0 is kept apart from none.
  if (pb.has_fillvalue()) opt.FillValue = korvanql::Datum(pb.fillvalue());
  if (pb.has_condition()) {
    auto condition = parseExpression(pb.condition());
    if (!condition) return fail(condition.error());
    opt.Condition = std::move(*condition);
  }
  return opt;
}

}  // namespace

Result<std::string> IteratorOptions::MarshalBinary() const {
  auto pb = encodeIteratorOptions(*this);
  if (!pb) return fail(pb.error());
  return protowire::marshal(*pb);
}

// The message and the decoded options are separate objects and the assignment comes last, so a
// failure in any step leaves this one untouched. On success InterruptCh and Authorizer become
// null, as they are not in the message; a caller that needs them must set them again.
Error IteratorOptions::UnmarshalBinary(std::string_view data) {
  wire::IteratorOptions pb;
  if (Error err = protowire::unmarshal(data, pb)) return err;
  auto decoded = decodeIteratorOptions(pb);
  if (!decoded) return decoded.error();
  *this = std::move(*decoded);
  return {};
}

}  // namespace korvand::query
