#include "cmd/korvand-meta/run/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef KORVAND_NO_GPERFTOOLS
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

#include "logger/line_logger.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

// The two open profile files; written only by startProfile and read only by
// stopProfile, which run at the two ends of the server's life.
struct Profiles {
  std::string cpu;
  std::string mem;
  int memFd = -1;
};
Profiles prof;

logger::LineLogger& lines() {
  static logger::LineLogger logger("");
  return logger;
}

// Creates or truncates `path`, read-write, 0666 before the umask.
int create(const std::string& path, const char* what) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    lines().print(fmt::format("{}: open {}: {}", what, path, std::strerror(errno)));
    std::exit(1);
  }
  return fd;
}

}  // namespace

void startProfile(const std::string& cpuPath, const std::string& memPath) {
  if (!cpuPath.empty()) {
    ::close(create(cpuPath, "cpuprofile"));
    lines().print(fmt::format("writing CPU profile to: {}\n", cpuPath));
    prof.cpu = cpuPath;
#ifndef KORVAND_NO_GPERFTOOLS
    ProfilerStart(cpuPath.c_str());
#endif
  }
  if (!memPath.empty()) {
    prof.memFd = create(memPath, "memprofile");
    lines().print(fmt::format("writing mem profile to: {}\n", memPath));
    prof.mem = memPath;
#ifndef KORVAND_NO_GPERFTOOLS
    // Every allocation is recorded; interim dumps, which only a gigabyte of
    // growth would trigger, land beside the file.
    HeapProfilerStart(memPath.c_str());
#endif
  }
}

void stopProfile() {
  if (!prof.cpu.empty()) {
#ifndef KORVAND_NO_GPERFTOOLS
    ProfilerStop();
#endif
    prof.cpu.clear();
    lines().print("CPU profile stopped");
  }
  if (!prof.mem.empty()) {
#ifndef KORVAND_NO_GPERFTOOLS
    if (char* heap = GetHeapProfile()) {
      size_t size = std::strlen(heap);
      for (size_t done = 0; done < size;) {
        ssize_t n = ::write(prof.memFd, heap + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      std::free(heap);
    }
    HeapProfilerStop();
#endif
    ::close(prof.memFd);
    prof.memFd = -1;
    prof.mem.clear();
    lines().print("mem profile stopped");
  }
}

}  // namespace korvand::cmd::korvand_meta::run
