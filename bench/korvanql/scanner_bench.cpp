// The tokenizer alone: a Scanner reads a corpus of about 1 MB of realistic
// statements (queries of dashboards and alerts, schema and administrative
// statements, comments, bound parameters) to the end. This is the pass a
// parser's cost is measured against. The same text is read once from memory
// and once through a stream with the 4096-byte buffer, in alternating
// rounds; the medians and their ratio show what the stream costs.
//
//   korvand_bench_korvanql [corpus-file] [rounds]
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/korvanql/rounds.h"

using namespace korvand::korvanql::bench;

int main(int argc, char** argv) {
  const auto setup = setUp(argc, argv);
  if (!setup) return 1;
  const int rounds = setup->rounds;
  const std::string& text = setup->corpus;

  std::vector<double> memory, stream;
  std::size_t tokens = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string_view view(text);
    const Pass inMemory = scanAll(view);
    std::istringstream in(text);
    const Pass fromStream = scanAll(in);
    if (inMemory.tokens != fromStream.tokens) {
      std::fprintf(stderr, "the two readings disagree: %zu and %zu tokens\n", inMemory.tokens, fromStream.tokens);
      return 1;
    }
    tokens = inMemory.tokens;
    memory.push_back(inMemory.seconds);
    stream.push_back(fromStream.seconds);
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  const double m = median(memory), s = median(stream);
  std::printf("corpus: %.2f MB, %zu tokens, %d rounds\n", mb, tokens, rounds);
  std::printf("scan from memory: median %.2f ms (%.1f MB/s, %.1f ns/token)\n", m * 1e3, mb / m, m * 1e9 / tokens);
  std::printf("scan from stream: median %.2f ms (%.1f MB/s, %.1f ns/token)\n", s * 1e3, mb / s, s * 1e9 / tokens);
  std::printf("stream / memory: %.2f\n", s / m);
  return 0;
}
