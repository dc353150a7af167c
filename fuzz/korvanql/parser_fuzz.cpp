// The parser reads any bytes without failing badly: ParseQuery either
// fails or gives statements whose canonical text parses again to the same
// text; the same holds for one expression read by ParseExpr. Canonical
// forms that are fixed not to read back are exempt (see printsBack).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "korvanql/admin_statements.h"
#include "korvanql/ast.h"
#include "korvanql/parser.h"
#include "korvanql/policy_statements.h"
#include "korvanql/scanner.h"
#include "korvanql/select_statement.h"
#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"

using namespace korvand;
using namespace korvand::korvanql;

namespace {

// The canonical forms that do not scan back by design: texts holding
// [REDACTED] (passwords); call or DISTINCT names that need quotes (they
// print bare); CREATE DATABASE spans that ParseDuration cannot read
// (fractions, µs), as in retention-policy and RESAMPLE durations, and a WITH clause whose only option (SHARD DURATION INF
// or 0) prints nothing; fill values written with an exponent (1e+06), which
// the scanner does not read as one number.
bool printsBack(const Node& node) {
  const std::string text = node.String();
  if (text.find("[REDACTED]") != std::string::npos) return false;
  bool bare = true;
  WalkFunc(const_cast<Node*>(&node), [&bare](Node* n) {
    if (const auto* call = nodeAs<Call>(n)) bare = bare && !IdentNeedsQuotes(call->Name) && !call->Name.empty();
    if (const auto* distinct = nodeAs<Distinct>(n)) {
      bare = bare && !IdentNeedsQuotes(distinct->Val) && !distinct->Val.empty();
    }
    if (const auto* db = dynamic_cast<const CreateDatabaseStatement*>(n)) {
      const auto unreadable = [](int64_t span) { return !ParseDuration(timeutil::formatDuration(span)); };
      if (db->RetentionPolicyDuration && unreadable(*db->RetentionPolicyDuration)) bare = false;
      if (db->RetentionPolicyShardGroupDuration > 0 && unreadable(db->RetentionPolicyShardGroupDuration)) bare = false;
      if (db->String().ends_with(" WITH")) bare = false;
    }
    const auto unreadable = [](int64_t span) { return span > 0 && !ParseDuration(FormatDuration(span)); };
    if (const auto* rp = dynamic_cast<const CreateRetentionPolicyStatement*>(n)) {
      if (unreadable(rp->Duration) || unreadable(rp->ShardGroupDuration)) bare = false;
    }
    if (const auto* rp = dynamic_cast<const AlterRetentionPolicyStatement*>(n)) {
      if (unreadable(rp->Duration.value_or(0)) || unreadable(rp->ShardGroupDuration.value_or(0))) bare = false;
    }
    if (const auto* cq = dynamic_cast<const CreateContinuousQueryStatement*>(n)) {
      if (unreadable(cq->ResampleEvery) || unreadable(cq->ResampleFor)) bare = false;
    }
    if (const auto* select = dynamic_cast<const SelectStatement*>(n)) {
      const auto* f = std::get_if<double>(&select->FillValue);
      if (select->Fill == FillOption::NumberFill && f != nullptr && strconv::formatFloat(*f).find('e') != std::string::npos) {
        bare = false;
      }
    }
  });
  return bare;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Parser queryParser(text);
  if (auto query = queryParser.ParseQuery(); query && printsBack(**query)) {
    const std::string first = (*query)->String();
    Parser again(first);
    auto reparsed = again.ParseQuery();
    if (!reparsed) std::fprintf(stderr, "%s\n%s\n", first.c_str(), reparsed.error().str().c_str());
    FUZZ_CHECK(reparsed);
    FUZZ_CHECK((*reparsed)->String() == first);
  }

  if (auto expr = ParseExpr(text); expr && printsBack(**expr)) {
    const std::string first = (*expr)->String();
    auto reparsed = ParseExpr(first);
    if (!reparsed) std::fprintf(stderr, "%s\n%s\n", first.c_str(), reparsed.error().str().c_str());
    FUZZ_CHECK(reparsed);
    if ((*reparsed)->String() != first) std::fprintf(stderr, "%s\n%s\n", first.c_str(), (*reparsed)->String().c_str());
    FUZZ_CHECK((*reparsed)->String() == first);
  }
  return 0;
}
