/*
 * Reads, writes and migrates the node's identity file. establishNode first moves a file from the
 * parent directory into place, then calls LoadNode, which runs upgradeNodeFile before it parses
 * anything. Every rewrite goes through Node::Save. Absence travels as ErrNotExist through all of
 * these steps, so that a missing file can mean "nothing to do" or "no identity yet" while any
 * other error stops the start.
 */
#include "cmd/korvand-meta/node/node.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pkg/file/file.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"

namespace korvand::cmd::korvand_meta::node {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNodeFile = "node.json";

// ENOENT is wrapped so that callers can test for ErrNotExist; other codes become plain text.
Error fileError(std::string_view op, const std::string& path, int err) {
  if (err == ENOENT) return wrap(ErrNotExist, fmt::format("{} {}", op, path));
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

// A missing file is ErrNotExist, which the callers tell apart from damage.
Result<std::string> readFile(const std::string& path) {
  // There are three outcomes: a read error, an empty optional for a missing file, or the contents.
  auto contents = file::ReadFileIfExists(path);
  if (!contents) return fail(contents.error());
  if (!*contents) return fail(fileError("open", path, ENOENT));
  return std::move(**contents);
}

std::string_view kindName(const jsonio::Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

}  // namespace

Error Node::Save() const {
  return file::ReplaceFile(file::Join(path, kNodeFile), fmt::format("{{\"ID\":{}}}\n", ID));
}

Result<Node> LoadNode(const std::string& dir) {
  // Runs before the read because it may create the very file that is read next.
  if (Error err = upgradeNodeFile(dir)) return fail(err);
  std::string path = file::Join(dir, kNodeFile);
  auto text = readFile(path);
  if (!text) return fail(text.error());
  // The file is named: an operator must know which one to mend.
  auto json = jsonio::parse(*text);
  if (!json) return fail(wrap(json.error(), path));
  Node node{dir, 0};
  if (!json->is_object() && !json->is_null()) {
    return fail(errorf("{}: json: cannot unmarshal {} into the node identity", path, kindName(*json)));
  }
  if (Error err = jsonio::read(*json, "ID", node.ID)) return fail(wrap(err, path));
  return node;
}

Error upgradeNodeFile(const std::string& dir) {
  auto id = readFile(file::Join(dir, "id"));
  if (!id) return id.error().is(ErrNotExist) ? Error{} : id.error();
  if (id->empty()) return {};
  auto peersText = readFile(file::Join(dir, "peers.json"));
  if (!peersText) return peersText.error().is(ErrNotExist) ? Error{} : peersText.error();
  auto peersJson = jsonio::parse(*peersText);
  if (!peersJson) return peersJson.error();
  if (!peersJson->is_null()) {
    if (!peersJson->is_array()) return errorf("json: cannot unmarshal {} into the peer list", kindName(*peersJson));
    for (const jsonio::Json& peer : *peersJson) {
      if (!peer.is_string()) return errorf("json: cannot unmarshal {} into a peer address", kindName(peer));
    }
    // A null list, an empty one and a single peer pass. ["a:1","b:2"] has two entries and stops
    // here, before anything is written or removed.
    if (peersJson->size() > 1) return ErrClusterUpgrade;
  }
  // The whole text must be a decimal number: "7" is accepted, "7" followed by a line end is not.
  auto value = strconv::parseUint(*id, 10, 64);
  if (!value) return value.error();
  // The new file is saved before "id" is removed. A stop between the two leaves both, and the next
  // start repeats the upgrade with the same number.
  if (Error err = Node{dir, *value}.Save()) return err;
  std::string idPath = file::Join(dir, "id");
  if (std::remove(idPath.c_str()) != 0) return fileError("remove", idPath, errno);
  return {};
}

Result<Node> establishNode(const std::string& dir) {
  std::string inside = file::Join(dir, kNodeFile);
  // For "/data/meta" this gives "/data/node.json". The ".." is folded in the text alone, without
  // following links.
  std::string above = (fs::path(dir) / ".." / kNodeFile).lexically_normal().string();
  std::error_code ec;
  // With the error code passed in, a failed check does not throw and counts as no file there.
  if (fs::exists(above, ec)) {
    if (std::rename(above.c_str(), inside.c_str()) != 0) return fail(fileError("rename", above, errno));
  }
  auto node = LoadNode(dir);
  if (!node) {
    if (!node.error().is(ErrNotExist)) return fail(node.error());
    return Node{dir, 0};
  }
  // Node keeps only the number, so the raw text is read again to look for the old key. The search
  // is a plain substring match.
  auto text = readFile(inside);
  if (text && text->find("MetaServers") != std::string::npos) {
    if (Error err = node->Save()) return fail(err);
  }
  return node;
}

}  // namespace korvand::cmd::korvand_meta::node
