// The operations of a FROM list: the measurements it reaches, the
// privileges it needs, and its binary form.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvanql/internal/internal.pb.h"
#include "korvanql/select_statement.h"
#include "pkg/protowire/message.h"
#include "pkg/strconv/strconv.h"

namespace korvand::korvanql {

namespace {

// Accepts null, for which the message simply ends after the colon.
Error invalidSource(const Node* source) {
  return errorf("invalid source: {}", source == nullptr ? std::string() : source->String());
}

Result<std::unique_ptr<Measurement>> decodeMeasurement(const ::korvanql::Measurement& pb) {
  auto m = std::make_unique<Measurement>();
  m->Database = pb.database();
  m->RetentionPolicy = pb.retentionpolicy();
  m->Name = pb.name();
  m->IsTarget = pb.istarget();
  // Presence is tested, not emptiness: an empty pattern is a valid expression that matches
  // everything, while an absent one means that the measurement has no regex.
  if (pb.has_regex()) {
    re2::RE2::Options options;  // leftmost-first, UTF-8: as the parser compiles them
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pb.regex(), options);
    // RE2 reports a bad pattern through ok() and does not throw, so this must be checked before
    // the expression is used.
    if (!re->ok()) {
      return fail(errorf("invalid binary measurement regex: value={}, err={}", strconv::quote(pb.regex()), re->error()));
    }
    m->Regex = std::make_unique<RegexLiteral>(std::move(re));
  }
  return m;
}

}  // namespace

// The pointers are borrowed from the tree and stay valid only as long as their sources do. For
// cpu, (SELECT v FROM mem), net the result is cpu, mem, net.
std::vector<Measurement*> Sources::Measurements() const {
  std::vector<Measurement*> out;
  // Depth first on a work list: subqueries may nest as deep as the parser
  // allows.
  std::vector<const Sources*> lists{this};
  // Holds the next index for the list at the same depth in lists, so the two must grow and shrink
  // together.
  std::vector<std::size_t> next{0};
  while (!lists.empty()) {
    const Sources* list = lists.back();
    std::size_t& i = next.back();
    if (i == list->size()) {
      lists.pop_back();
      next.pop_back();
      continue;
    }
    // The index moves on before anything is pushed, because growing next may invalidate the
    // reference i.
    Source* source = list->items_[i++].get();
    if (auto* m = nodeAs<Measurement>(source)) {
      out.push_back(m);
    } else if (auto* sub = nodeAs<SubQuery>(source); sub != nullptr && sub->Statement != nullptr) {
      lists.push_back(&sub->Statement->Sources);
      next.push_back(0);
    }
  }
  return out;
}

Result<ExecutionPrivileges> Sources::RequiredPrivileges() const {
  ExecutionPrivileges out;
  for (const auto& source : items_) {
    if (const auto* m = nodeAs<Measurement>(source.get())) {
      out.push_back({false, m->Database, Privilege::ReadPrivilege});
    } else if (const auto* sub = nodeAs<SubQuery>(source.get()); sub != nullptr && sub->Statement != nullptr) {
      // Asks the whole statement and not just its sources, so that the subquery's INTO target is
      // counted too.
      auto inner = sub->Statement->RequiredPrivileges();
      if (!inner) return fail(inner.error());
      out.insert(out.end(), inner->begin(), inner->end());
    } else {
      return fail(invalidSource(source.get()));
    }
  }
  return out;
}

Result<std::string> Sources::MarshalBinary() const {
  ::korvanql::Measurements pb;
  for (const auto& source : items_) {
    const auto* m = nodeAs<Measurement>(source.get());
    // A subquery has no binary form, so one in the list fails the whole call.
    if (m == nullptr) return fail(invalidSource(source.get()));
    ::korvanql::Measurement* item = pb.add_items();
    item->set_database(m->Database);
    item->set_retentionpolicy(m->RetentionPolicy);
    item->set_name(m->Name);
    // Left unset without an expression, so that decoding can tell this from an empty pattern.
    if (m->Regex != nullptr && m->Regex->Val != nullptr) item->set_regex(m->Regex->Val->pattern());
    item->set_istarget(m->IsTarget);
  }
  return protowire::marshal(pb);
}

Error Sources::UnmarshalBinary(std::string_view bytes) {
  ::korvanql::Measurements pb;
  if (Error err = protowire::unmarshal(bytes, pb)) return err;
  // Decoded into a separate list and moved over at the end, so that an error in a later item
  // leaves this list as it was.
  Sources decoded;
  for (const auto& item : pb.items()) {
    auto m = decodeMeasurement(item);
    if (!m) return m.error();
    decoded.push_back(std::move(*m));
  }
  *this = std::move(decoded);
  return {};
}

}  // namespace korvand::korvanql
