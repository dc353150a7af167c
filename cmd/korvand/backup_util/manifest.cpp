#include "cmd/korvand/backup_util/manifest.h"

#include "cmd/korvand/backup_util/internal/data.pb.h"
#include "cmd/korvand/backup_util/names.h"
#include "pkg/file/durable.h"
#include "pkg/jsonio/reader.h"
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
  w.beginObject()
      .key("database").string(e.Database)
      .key("policy").string(e.Policy)
      .key("shardID").unsignedInteger(e.ShardID)
      .key("fileName").string(e.FileName)
      .key("size").integer(e.Size)
      .key("lastModified").integer(e.LastModified)
      .endObject();
}

std::string_view kindOf(const jsonio::Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

// A member that must hold an object; null when it is missing or null,
// which leaves the zero value.
Result<const jsonio::Json*> objectMember(const jsonio::Json& object, std::string_view key, std::string_view type) {
  const jsonio::Json* v = jsonio::find(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    return fail(errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(*v), strconv::quote(key), type));
  }
  return v;
}

Error readMeta(const jsonio::Json& object, MetaEntry& meta) {
  if (Error e = jsonio::read(object, "fileName", meta.FileName)) return e;
  return jsonio::read(object, "size", meta.Size);
}

Error readEntry(const jsonio::Json& object, Entry& e) {
  if (Error err = jsonio::read(object, "database", e.Database)) return err;
  if (Error err = jsonio::read(object, "policy", e.Policy)) return err;
  if (Error err = jsonio::read(object, "shardID", e.ShardID)) return err;
  if (Error err = jsonio::read(object, "fileName", e.FileName)) return err;
  if (Error err = jsonio::read(object, "size", e.Size)) return err;
  return jsonio::read(object, "lastModified", e.LastModified);
}

Error readFiles(const jsonio::Json& object, std::vector<Entry>& files) {
  const jsonio::Json* list = jsonio::find(object, "files");
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) {
    return errorf("json: cannot unmarshal {} into field \"files\" of type []backup_util.Entry", kindOf(*list));
  }
  files.reserve(list->size());
  for (const jsonio::Json& item : *list) {
    Entry& e = files.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return errorf("json: cannot unmarshal {} into field \"files\" of type backup_util.Entry", kindOf(item));
    }
    if (Error err = readEntry(item, e)) return err;
  }
  return {};
}

Error readManifest(const jsonio::Json& json, Manifest& m) {
  if (json.is_null()) return {};
  if (!json.is_object()) return errorf("json: cannot unmarshal {} into a value of type backup_util.Manifest", kindOf(json));
  Result<const jsonio::Json*> meta = objectMember(json, "meta", "backup_util.MetaEntry");
  if (!meta) return meta.error();
  if (*meta != nullptr) {
    if (Error e = readMeta(**meta, m.Meta)) return e;
  }
  if (Error e = jsonio::read(json, "limited", m.Limited)) return e;
  if (Error e = readFiles(json, m.Files)) return e;
  if (Error e = jsonio::read(json, "database", m.Database)) return e;
  if (Error e = jsonio::read(json, "policy", m.Policy)) return e;
  return jsonio::read(json, "shard_id", m.ShardID);
}

bool safeFileName(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

int64_t Manifest::Size() const {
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
  if (w.beginArrayOrNull(m.Files.empty())) {
    for (const Entry& e : m.Files) writeEntry(w, e);
    w.endArray();
  }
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
  if (w.error()) return errorf("create manifest: {}", w.error());
  return file::ReplaceFile(path, w.str(), kManifestFileMode);
}

Result<Manifest> DecodeManifest(std::string_view text) {
  Result<jsonio::Json> json = jsonio::parse(jsonio::firstValue(text));
  if (!json) return fail(wrap(json.error(), "read manifest"));
  Manifest m;
  if (Error e = readManifest(*json, m)) return fail(wrap(e, "read manifest"));
  if (Error e = CheckFileNames(m)) return fail(e);
  return m;
}

Error CheckFileNames(const Manifest& manifest) {
  auto refuse = [](std::string_view name) { return errorf("read manifest: invalid file name {}", strconv::quote(name)); };
  if (!safeFileName(manifest.Meta.FileName)) return refuse(manifest.Meta.FileName);
  for (const Entry& e : manifest.Files) {
    if (!safeFileName(e.FileName)) return refuse(e.FileName);
  }
  return {};
}

}  // namespace korvand::cmd::backup_util
