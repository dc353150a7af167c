// The parser against the tokenizer. From the statement corpus it takes
// every statement the parser reads today and every WHERE condition and
// field expression of the queries, and in alternating rounds over exactly
// that text it times: the tokenizer alone, parsing (ParseQuery for the
// statements, ParseExpr for each expression), and printing the trees back.
// Targets: parsing at least 1/3 of the tokenizer's throughput, printing at
// least as fast as tokenizing. Then OR chains of growing length are parsed
// and printed, to show that both stay linear.
//
//   korvand_bench_korvanql_parser [corpus-file] [rounds]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/korvanql/rounds.h"
#include "korvanql/parser.h"

using namespace korvand::korvanql;
using namespace korvand::korvanql::bench;

namespace {

// The text between `from` and the first of `ends` after it (or the end).
std::string_view clause(std::string_view line, std::string_view from, std::initializer_list<std::string_view> ends) {
  const std::size_t start = line.find(from);
  if (start == std::string_view::npos) return {};
  std::string_view rest = line.substr(start + from.size());
  std::size_t end = rest.size();
  for (const std::string_view e : ends) end = std::min(end, rest.find(e));
  return rest.substr(0, end);
}

// Splits a field list at the commas outside parentheses and drops aliases.
void appendFields(std::string_view fields, std::vector<std::string>& out) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= fields.size(); ++i) {
    const char c = i < fields.size() ? fields[i] : ',';
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c != ',' || depth != 0) continue;
    std::string_view field = fields.substr(start, i - start);
    field = field.substr(0, field.find(" AS "));
    if (!field.empty()) out.emplace_back(field);
    start = i + 1;
  }
}

struct Workload {
  std::string statements;            // one text for ParseQuery
  std::vector<std::string> exprs;    // texts for ParseExpr
  std::size_t bytes = 0;
};

Workload buildWorkload(const std::string& corpus) {
  Workload w;
  std::size_t pos = 0;
  while (pos < corpus.size()) {
    std::size_t end = corpus.find('\n', pos);
    if (end == std::string::npos) end = corpus.size();
    const std::string line = corpus.substr(pos, end - pos);
    pos = end + 1;
    Parser p(line);
    if (p.ParseQuery()) {
      w.statements += line + ";\n";
      continue;
    }
    std::vector<std::string> candidates;
    const auto where = clause(line, " WHERE ", {" GROUP BY ", " ORDER BY ", " LIMIT ", " SLIMIT ", ";"});
    if (!where.empty()) candidates.emplace_back(where);
    if (line.starts_with("SELECT ")) appendFields(clause(line, "SELECT ", {" INTO ", " FROM "}), candidates);
    for (auto& text : candidates) {
      // Only whole expressions: what ParseExpr reads to the end.
      Parser check(text);
      if (!check.ParseExpr() || check.ScanIgnoreWhitespace().tok != Token::EOF_) continue;
      w.exprs.push_back(std::move(text));
    }
  }
  w.bytes = w.statements.size();
  for (const auto& e : w.exprs) w.bytes += e.size() + 1;
  return w;
}

struct Trees {
  std::unique_ptr<Query> query;
  std::vector<std::unique_ptr<Expr>> exprs;
};

Trees parseAll(const Workload& w) {
  Trees trees;
  Parser p(w.statements);
  auto q = p.ParseQuery();
  if (!q) {
    std::fprintf(stderr, "statements fail: %s\n", q.error().str().c_str());
    std::exit(1);
  }
  trees.query = std::move(*q);
  trees.exprs.reserve(w.exprs.size());
  for (const auto& text : w.exprs) trees.exprs.push_back(std::move(*ParseExpr(text)));
  return trees;
}

std::size_t printAll(const Trees& trees) {
  std::size_t size = trees.query->String().size();
  for (const auto& e : trees.exprs) size += e->String().size();
  return size;
}

// Terms are bare names: 10,000 of them make a tree exactly as tall as the
// parser allows.
std::string orChain(int terms) {
  std::string text;
  for (int i = 0; i < terms; ++i) text += fmt::format("{}server{}", i == 0 ? "" : " OR ", i);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto setup = setUp(argc, argv);
  if (!setup) return 1;
  const int rounds = setup->rounds;
  const Workload w = buildWorkload(setup->corpus);
  std::string all = w.statements;
  for (const auto& e : w.exprs) all += e + "\n";

  std::vector<double> scanned, parsed, printed;
  std::size_t tokens = 0, printedBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string_view view(all);
    const Pass scan = scanAll(view);
    tokens = scan.tokens;
    scanned.push_back(scan.seconds);

    auto start = std::chrono::steady_clock::now();
    const Trees trees = parseAll(w);
    parsed.push_back(secondsSince(start));

    start = std::chrono::steady_clock::now();
    printedBytes = printAll(trees);
    printed.push_back(secondsSince(start));
  }
  const double mb = static_cast<double>(w.bytes) / 1e6;
  const double s = median(scanned), p = median(parsed), t = median(printed);
  std::printf("workload: %.2f MB, %zu tokens (%zu bytes of statements, %zu expressions), %d rounds\n", mb, tokens,
              w.statements.size(), w.exprs.size(), rounds);
  std::printf("tokenize: median %.2f ms (%.1f MB/s)\n", s * 1e3, mb / s);
  std::printf("parse:    median %.2f ms (%.1f MB/s)\n", p * 1e3, mb / p);
  std::printf("print:    median %.2f ms (%.1f MB/s of input, %zu bytes printed)\n", t * 1e3, mb / t, printedBytes);
  std::printf("parse throughput / tokenize throughput: %.2f (target >= 0.33)\n", s / p);
  std::printf("print throughput / tokenize throughput: %.2f (target >= 1)\n", s / t);

  // Linear growth: time per term stays flat as the chain grows.
  std::printf("OR chains:\n");
  for (const int terms : {1250, 2500, 5000, 10000}) {
    const std::string text = orChain(terms);
    std::vector<double> parse, print;
    for (int round = 0; round < rounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto e = ParseExpr(text);
      parse.push_back(secondsSince(start));
      if (!e) {
        std::fprintf(stderr, "chain of %d fails: %s\n", terms, e.error().str().c_str());
        return 1;
      }
      start = std::chrono::steady_clock::now();
      const std::string back = (*e)->String();
      print.push_back(secondsSince(start));
      if (back != text) {
        std::fprintf(stderr, "chain of %d prints differently\n", terms);
        return 1;
      }
    }
    std::printf("  %5d terms: parse median %.3f ms (%.1f ns/term), print median %.3f ms (%.1f ns/term)\n", terms,
                median(parse) * 1e3, median(parse) * 1e9 / terms, median(print) * 1e3, median(print) * 1e9 / terms);
  }
  return 0;
}
