/*
 * Turns a manifest into indented JSON and back. encode serves both ToJSON and Save, so the saved
 * file and the returned text cannot drift apart. DecodeManifest runs readManifest over the first
 * JSON value and then CheckFileNames, so a manifest it returns has passed the name checks. The
 * readers fill the caller's objects in place and stop at the first error; an Error that tests
 * false means success.
 */
#include "cmd/korvand/backup_util/manifest.h"

#include "cmd/korvand/backup_util/internal/data.pb.h"
#include "cmd/korvand/backup_util/names.h"
#include "pkg/file/durable.h"
#include "pkg/jsonio/decoder.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"

namespace korvand::cmd::backup_util {

// The portable data message is registered with the protocol-buffer runtime
// when its generated code is linked in. This address, which has external
// linkage and so is kept, links it wherever manifests are used, although
// nothing builds or reads the message.
extern const void* const kPortableDataPrototype;
const void* const kPortableDataPrototype = &::backup_util::PortableData::default_instance();

namespace {

void writeMeta(jsonio::Writer& w, const MetaEntry& meta) {
  w.beginObject().key("fileName").string(meta.FileName).key("size").integer(meta.Size).endObject();
}

void writeEntry(jsonio::Writer& w, const Entry& e) {
  // The order of these calls is the order of keys in the file. A key renamed here must be renamed
  // in readEntry too, or the value reads back as zero.
  w.beginObject()
      .key("database").string(e.Database)
      .key("policy").string(e.Policy)
      .key("shardID").unsignedInteger(e.ShardID)
      .key("fileName").string(e.FileName)
      .key("size").integer(e.Size)
      .key("lastModified").integer(e.LastModified)
      .endObject();
}

using jsonio::Decoder;
using jsonio::Kind;

std::string_view kindOf(Kind kind) { return jsonio::kindName(kind); }

// A member that must hold an object, read by `read`; missing or null, it
// leaves the zero value.
template <typename Read>
auto objectMember(std::string_view key, std::string_view type, Read read) {
  // The closure keeps key and type as views, so their text must outlive the field; string literals
  // do.
  return jsonio::Field{key, [key, type, read](Decoder& d) -> Error {
                         const Kind kind = d.peek();
                         if (kind == Kind::Null) {
                           d.null();
                           return {};
                         }
                         if (kind != Kind::Object) {
                           return errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(kind),
                                         strconv::quote(key), type);
                         }
                         return read(d);
                       }};
}

Error readMeta(Decoder& d, MetaEntry& meta) {
  return jsonio::readMembers(d, jsonio::field("fileName", meta.FileName), jsonio::field("size", meta.Size));
}

Error readEntry(Decoder& d, Entry& e) {
  return jsonio::readMembers(d, jsonio::field("database", e.Database), jsonio::field("policy", e.Policy),
                             jsonio::field("shardID", e.ShardID), jsonio::field("fileName", e.FileName),
                             jsonio::field("size", e.Size), jsonio::field("lastModified", e.LastModified));
}

// The entries are appended as they are read; a null entry is a zero one.
Error readFiles(Decoder& d, std::vector<Entry>& files) {
  const Kind kind = d.peek();
  if (kind == Kind::Null) {
    d.null();
    return {};
  }
  if (kind != Kind::Array) {
    return errorf("json: cannot unmarshal {} into field \"files\" of type []backup_util.Entry", kindOf(kind));
  }
  d.enterArray();
  while (d.nextElement()) {
    // Added before its kind is known, so that a null element still leaves a zero entry in its
    // place. The reference stays valid because nothing else is appended until the next round.
    Entry& e = files.emplace_back();
    const Kind item = d.peek();
    if (item == Kind::Null) {
      d.null();
      continue;
    }
    if (item != Kind::Object) {
      return errorf("json: cannot unmarshal {} into field \"files\" of type backup_util.Entry", kindOf(item));
    }
    if (Error err = readEntry(d, e)) return err;
  }
  return {};
}

Error readManifest(Decoder& d, Manifest& m) {
  const Kind kind = d.peek();
  // A document that is just null therefore decodes to an empty manifest without an error.
  if (kind == Kind::Null) {
    d.null();
    return {};
  }
  if (kind != Kind::Object) {
    return errorf("json: cannot unmarshal {} into a value of type backup_util.Manifest", kindOf(kind));
  }
  return jsonio::readMembers(
      d, objectMember("meta", "backup_util.MetaEntry", [&m](Decoder& d) { return readMeta(d, m.Meta); }),
      jsonio::field("limited", m.Limited),
      jsonio::Field{"files", [&m](Decoder& d) { return readFiles(d, m.Files); }},
      jsonio::field("database", m.Database), jsonio::field("policy", m.Policy),
      jsonio::field("shard_id", m.ShardID));
}

// ".." is refused anywhere, so "a..b.tar.gz" fails although it names no parent directory. A NUL is
// refused because C path functions would stop reading there. An empty name passes.
bool safeFileName(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

int64_t Manifest::Size() const {
  // Files are summed as recorded: metadata of 120 with archives of 10 and 0 gives 130.
  int64_t total = Meta.Size;
  for (const Entry& e : Files) total += e.Size;
  return total;
}

namespace {

jsonio::Writer encode(const Manifest& m) {
  jsonio::Writer w = jsonio::Writer::indented("  ");
  w.beginObject().key("meta");
  writeMeta(w, m.Meta);
  w.key("limited").boolean(m.Limited).key("files");
  // With no files this writes null and returns false, so endArray must stay inside the branch.
  if (w.beginArrayOrNull(m.Files.empty())) {
    for (const Entry& e : m.Files) writeEntry(w, e);
    w.endArray();
  }
  // Each limit is written by its own value, whatever Limited says. Shard ID 0 stands for unset and
  // reads back as 0 when the key is missing.
  if (!m.Database.empty()) w.key("database").string(m.Database);
  if (!m.Policy.empty()) w.key("policy").string(m.Policy);
  if (m.ShardID != 0) w.key("shard_id").unsignedInteger(m.ShardID);
  w.endObject();
  return w;
}

}  // namespace

std::string Manifest::ToJSON() const { return encode(*this).take(); }

Error Manifest::Save(const std::string& path) const {
  jsonio::Writer w = encode(*this);
  // Checked before the file is replaced, so an encoding failure leaves the old manifest untouched.
  if (w.error()) return errorf("create manifest: {}", w.error());
  return file::ReplaceFile(path, w.str(), kManifestFileMode);
}

Result<Manifest> DecodeManifest(std::string_view text) {
  Manifest m;
  // On an error the partly filled m is dropped; the caller gets only the error.
  if (Error e = jsonio::decode(jsonio::firstValue(text), [&m](Decoder& d) { return readManifest(d, m); })) {
    return fail(wrap(e, "read manifest"));
  }
  if (Error e = CheckFileNames(m)) return fail(e);
  return m;
}

Error CheckFileNames(const Manifest& manifest) {
  auto refuse = [](std::string_view name) { return errorf("read manifest: invalid file name {}", strconv::quote(name)); };
  // The metadata name is tested first, then the files in order, and the first bad name is the one
  // reported.
  if (!safeFileName(manifest.Meta.FileName)) return refuse(manifest.Meta.FileName);
  for (const Entry& e : manifest.Files) {
    if (!safeFileName(e.FileName)) return refuse(e.FileName);
  }
  return {};
}

}  // namespace korvand::cmd::backup_util
