// What the query-language benchmarks share: reading the corpus, the
// tokenizer-only pass that every other pass is measured against, and the
// median of timed rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "korvanql/scanner.h"

namespace korvand::korvanql::bench {

struct Setup {
  std::string corpus;
  int rounds = 15;
};

// The command line "[corpus-file] [rounds]"; nothing, after saying why,
// when the corpus cannot be read.
inline std::optional<Setup> setUp(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : KORVANQL_BENCH_CORPUS;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return std::nullopt;
  }
  Setup setup{std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>())};
  if (argc > 2) setup.rounds = std::atoi(argv[2]);
  return setup;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Pass {
  double seconds = 0;
  std::size_t tokens = 0;
};

// Every token of the source up to the end.
template <typename Source>
Pass scanAll(Source& source) {
  const auto start = std::chrono::steady_clock::now();
  Scanner s(source);
  Pass pass;
  while (s.Scan().tok != Token::EOF_) ++pass.tokens;
  pass.seconds = secondsSince(start);
  return pass;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace korvand::korvanql::bench
