// The files of a backup directory. Every backup run names its files after
// one base, its start time in UTC ("20210304T050607Z"), so that names sort
// in time order and later runs add files beside the earlier ones:
//   base.meta              the cluster metadata (0600: it holds password
//                          hashes and the LDAP bind password)
//   base.s<id>.tar.gz      one shard's archive, gzip-compressed (0600)
//   base.s<id>.tar.gz.tmp  that archive while it is being written (0600)
//   base.manifest          the run's manifest (0600)
//
// Namespace note: the package sits at cmd/korvand/backup_util, but a
// namespace named `korvand` inside `korvand::cmd` would hide the root one,
// so the package is korvand::cmd::backup_util.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/timeutil/time.h"

namespace korvand::cmd::backup_util {

inline constexpr std::string_view kMetaSuffix = ".meta";
inline constexpr std::string_view kManifestSuffix = ".manifest";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

inline constexpr mode_t kMetaFileMode = 0600;
inline constexpr mode_t kShardFileMode = 0600;
inline constexpr mode_t kManifestFileMode = 0600;

// The run's base name: YYYYMMDDTHHMMSSZ of `start` in UTC.
std::string BaseName(timeutil::Time start);
std::string MetaFileName(std::string_view base);
std::string ShardFileName(std::string_view base, uint64_t shardID);
std::string ManifestFileName(std::string_view base);
std::string TemporaryName(std::string_view path);

// Unix nanoseconds of `t` in 64-bit wrap-around arithmetic, the form in
// which manifests record a shard's last-modified time. Unlike
// Time::unixNanos it does not saturate: the zero time, which a shard
// without a last-modified time reports, becomes -6795364578871345152, the
// value that manifests written by every earlier run hold.
int64_t WrappingUnixNanos(timeutil::Time t);

}  // namespace korvand::cmd::backup_util
