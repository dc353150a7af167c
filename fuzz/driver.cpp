// Runs a libFuzzer target without libFuzzer, for compilers that have none:
// every seed file is fed to the target, then mutations of the seeds, so that
// a sanitizer build exercises the decoders as an ordinary test. Mutations
// come from a seeded generator, so a failing run repeats exactly.
//
//   target [-runs=N] [-max_total_time=S] [-seed=N] PATH...
//
// Each PATH is a seed file or a directory of seed files. A crash is the
// target's own abort, a fatal signal or a sanitizer report; the input that
// caused it is then written to "crash-input" in the working directory, so
// give each target a working directory of its own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAND_HAS_ASAN 1
#endif
#endif
#ifndef KORVAND_HAS_ASAN
#define KORVAND_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || KORVAND_HAS_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// xorshift64*: small, fast and the same on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed == 0 ? 0x9e3779b97f4a7c15 : seed) {}
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1d;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The input being tried, kept where a crash handler can reach it.
const std::string* current = nullptr;

// Async-signal-safe: only open, write and close.
void saveCurrentInput() {
  if (current == nullptr) return;
  int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = current->data();
  size_t left = current->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

extern "C" void onFatalSignal(int signal) {
  saveCurrentInput();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void installCrashHandlers() {
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, onFatalSignal);
#if defined(__SANITIZE_ADDRESS__) || KORVAND_HAS_ASAN
  // Sanitizer reports end the process without a signal.
  __sanitizer_set_death_callback(saveCurrentInput);
#endif
}

void run(const std::string& input) {
  current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  current = nullptr;
}

// Byte values that make wire-format parsers take their rarer paths: varint
// continuation, wire types 3 to 7, the largest lengths.
constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0a,
                                    0x0f, 0x10, 0x12, 0x1b, 0x1c, 0x7f, 0x80, 0xff, 0xfe};

std::string mutate(std::string input, const std::vector<std::string>& seeds, Random& random) {
  int steps = 1 + static_cast<int>(random.below(4));
  for (int s = 0; s < steps; ++s) {
    size_t at = random.below(input.size() + 1);
    switch (random.below(8)) {
      case 0:
        if (!input.empty()) input[random.below(input.size())] ^= static_cast<char>(1u << random.below(8));
        break;
      case 1:
        if (!input.empty()) input[random.below(input.size())] = static_cast<char>(random.next());
        break;
      case 2:
        input.insert(at, 1, static_cast<char>(kInteresting[random.below(sizeof kInteresting)]));
        break;
      case 3:
        if (!input.empty()) input.erase(random.below(input.size()), 1 + random.below(8));
        break;
      case 4:
        input.resize(random.below(input.size() + 1));
        break;
      case 5: {
        const std::string& other = seeds[random.below(seeds.size())];
        size_t from = random.below(other.size() + 1);
        input.insert(at, other.substr(from, random.below(other.size() - from + 1)));
        break;
      }
      case 6: {
        if (input.empty()) break;
        size_t from = random.below(input.size());
        input.insert(at, input.substr(from, 1 + random.below(16)));
        break;
      }
      default:
        for (size_t n = random.below(16); n > 0; --n) input.insert(at, 1, static_cast<char>(random.next()));
        break;
    }
  }
  return input;
}

bool flag(std::string_view arg, std::string_view name, long long& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::atoll(std::string(arg.substr(name.size())).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = 20000, maxSeconds = 0, seed = 1;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (flag(arg, "-runs=", runs) || flag(arg, "-max_total_time=", maxSeconds) || flag(arg, "-seed=", seed)) {
      continue;
    }
    if (arg.starts_with("-")) continue;  // other libFuzzer flags have no meaning here
    std::filesystem::path path(arg);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) seeds.push_back(readFile(entry.path()));
      }
    } else {
      seeds.push_back(readFile(path));
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  std::filesystem::remove("crash-input");  // left by an earlier failed run
  installCrashHandlers();

  for (const std::string& input : seeds) run(input);
  Random random(static_cast<uint64_t>(seed));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  long long done = 0;
  for (; done < runs; ++done) {
    if (maxSeconds > 0 && (done & 255) == 0 && std::chrono::steady_clock::now() > deadline) break;
    // Now and then a fresh random input, so that the seeds' shape does not
    // bound what is tried.
    if (random.below(16) == 0) {
      std::string fresh(random.below(64), '\0');
      for (char& c : fresh) c = static_cast<char>(random.next());
      run(fresh);
    } else {
      run(mutate(seeds[random.below(seeds.size())], seeds, random));
    }
  }
  std::printf("%zu seeds and %lld mutated inputs ran without a fault\n", seeds.size(), done);
  return 0;
}
