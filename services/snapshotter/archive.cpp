/*
 * Rewrites a shard's tar stream into a temporary file under new entry names and checks each entry
 * on the way. renameShardArchive pulls entries through a libarchive reader fed by readStream,
 * derives and checks the new name, and hands header and data to a libarchive writer on the
 * temporary file. The first failure returns at once, and the RenamedArchive that owns the file
 * closes it. On success the caller gets that object and replays the bytes with copyTo.
 */
#include "services/snapshotter/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "services/snapshotter/client.h"

namespace korvand::services::snapshotter {
namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// Feeds libarchive from a stream.
struct StreamSource {
  // Borrowed: the stream must live as long as the reader pulls from it.
  std::istream* in;
  // libarchive reads this block after the callback has returned, so it cannot be a local of
  // readStream; the next call overwrites it.
  std::vector<char> buffer = std::vector<char>(64 << 10);
};

la_ssize_t readStream(archive* a, void* context, const void** out) {
  auto* source = static_cast<StreamSource*>(context);
  source->in->read(source->buffer.data(), static_cast<std::streamsize>(source->buffer.size()));
  // A read that meets the end sets eofbit and failbit, yet its short count is still good data, so
  // bad() alone means failure. The call after that extracts nothing, and libarchive takes the 0 as
  // the end of the input.
  if (source->in->bad()) {
    archive_set_error(a, EIO, "read archive: stream failed");
    return -1;
  }
  *out = source->buffer.data();
  return source->in->gcount();
}

// Keeps empty parts, so the result has at least one element: "" gives one empty part and "a/b/"
// gives "a", "b" and "". The parts are views into `name` and must not outlive its characters.
std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // On the last part `slash` is npos, and the oversized length is clipped by substr to the end
    // of the name.
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// One element of a path that stays where it is put.
bool plainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string archiveError(archive* a, std::string_view context) {
  const char* text = archive_error_string(a);
  return std::string(context) + ": " + (text ? text : "unknown archive error");
}

}  // namespace

std::string cleanPath(std::string_view name) {
  if (name.empty()) return ".";
  bool rooted = name.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : split(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it but not another "..": in "a/../../b" the first drops
      // "a", the second finds nothing to drop and is kept.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        // Nothing lies above a root, so "/../a" skips this and becomes "/a".
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// The views handed to `write` point into `chunk`, which the next read overwrites, so `write` must
// be done with them when it returns. Its first error ends the copy.
Error RenamedArchive::copyTo(const std::function<Error(std::string_view)>& write) const {
  std::rewind(file_.get());
  std::vector<char> chunk(64 << 10);
  for (;;) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), file_.get());
    if (n > 0) {
      if (Error err = write(std::string_view(chunk.data(), n))) return err;
    }
    // A short read is either the end or a failure; ferror below tells them apart.
    if (n < chunk.size()) break;
  }
  if (std::ferror(file_.get())) return Error::message("read renamed shard archive: read failed");
  return {};
}

Result<RenamedArchive> renameShardArchive(std::istream& in, uint64_t newShardID, std::string database,
                                          std::string policy) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return fail(errorf("temporary file for the shard archive: {}", std::strerror(errno)));
  // Owns the file from here on, so each failing return below closes it. It is declared before the
  // writer and so destroyed after it, which keeps the file open while the writer is freed.
  RenamedArchive renamed(file);

  ArchivePtr reader(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(reader.get());
  StreamSource source{&in};
  if (archive_read_open(reader.get(), &source, nullptr, readStream, nullptr) != ARCHIVE_OK) {
    return fail(Error::message(archiveError(reader.get(), "read shard tarfile")));
  }
  ArchivePtr writer(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(writer.get());
  if (archive_write_open_FILE(writer.get(), file) != ARCHIVE_OK) {
    return fail(Error::message(archiveError(writer.get(), "write shard tarfile")));
  }

  std::string shard = std::to_string(newShardID);
  std::vector<char> chunk(64 << 10);
  archive_entry* entry = nullptr;
  int status;
  // An entry that comes with ARCHIVE_WARN is still usable. End of archive and failure both leave
  // the loop and are separated after it.
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    const char* pathname = archive_entry_pathname(entry);
    std::string name = pathname ? pathname : "";
    std::vector<std::string_view> parts = split(name);
    // A directory entry "db/rp/12/" passes, since the empty part after its last slash is the
    // fourth.
    if (parts.size() < 4) return fail(errorf("error parsing file name from shard tarfile: {}", name));
    // Set by the first entry and then kept, so later entries go under the same database and policy
    // whatever their own names say.
    if (database.empty()) database = std::string(parts[0]);
    if (policy.empty()) policy = std::string(parts[1]);
    std::string joined = database + "/" + policy + "/" + shard;
    // Index 2, the old shard ID, is skipped: "db/rp/12/a/b" with new ID 34 becomes "db/rp/34/a/b".
    for (size_t i = 3; i < parts.size(); ++i) joined += "/" + std::string(parts[i]);
    std::string newName = cleanPath(joined);
    // The data node files the entry under the new name: it must stay inside
    // the shard's own directory.
    std::string directory = database + "/" + policy + "/" + shard;
    // The prefix test alone is not enough, because `directory` is built from the same two names:
    // with database ".." both sides would start with "../rp/34". The slash after `directory` keeps
    // "db/rp/345" from passing as part of "db/rp/34".
    bool inside = plainElement(database) && plainElement(policy) &&
                  (newName == directory || newName.starts_with(directory + "/"));
    if (!inside) {
      return fail(errorf("refusing shard tarfile entry \"{}\": its new name \"{}\" leaves the shard directory \"{}\"",
                         name, newName, directory));
    }
    // A shard holds plain files. A link could point the data node's
    // extraction, or a later entry written through it, outside the shard.
    const bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    const mode_t type = archive_entry_filetype(entry);
    // A hard link can carry the regular file type, so the type alone would not reveal it.
    if (link || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(errorf("refusing shard tarfile entry \"{}\": not a regular file or directory", name));
    }
    archive_entry_set_pathname(entry, newName.c_str());
    // libarchive's status codes fall as they get worse, so warnings pass here and only real
    // failures stop the rewrite.
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return fail(Error::message(archiveError(writer.get(), "write shard tarfile")));
    }
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), chunk.data(), chunk.size());
      if (n < 0) return fail(Error::message(archiveError(reader.get(), "read shard tarfile")));
      if (n == 0) break;
      // The writer takes no more data than the size in the entry's header, so a short count has to
      // be treated as an error too.
      if (archive_write_data(writer.get(), chunk.data(), static_cast<size_t>(n)) != n) {
        return fail(Error::message(archiveError(writer.get(), "write shard tarfile")));
      }
    }
  }
  if (status != ARCHIVE_EOF) return fail(Error::message(archiveError(reader.get(), "read shard tarfile")));
  // Closing writes the end of the archive and fflush empties stdio's buffer, so a disk that fills
  // up at the last moment is reported here.
  if (archive_write_close(writer.get()) != ARCHIVE_OK || std::fflush(file) != 0) {
    return fail(Error::message(archiveError(writer.get(), "write shard tarfile")));
  }
  return renamed;
}

}  // namespace korvand::services::snapshotter
