#include "tsdb/engine.h"

#include <algorithm>
#include <unordered_map>

namespace korvand::tsdb {
namespace {

// Made on first use, never changed: nothing in this program registers an
// engine or an index.
const std::unordered_map<std::string, NewEngineFunc>& newEngineFuncs() {
  static const std::unordered_map<std::string, NewEngineFunc> funcs;
  return funcs;
}

const std::unordered_map<std::string, NewIndexFunc>& newIndexFuncs() {
  static const std::unordered_map<std::string, NewIndexFunc> funcs;
  return funcs;
}

template <typename Map>
std::vector<std::string> sortedNames(const Map& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& [name, func] : registry) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> RegisteredEngines() { return sortedNames(newEngineFuncs()); }
std::vector<std::string> RegisteredIndexes() { return sortedNames(newIndexFuncs()); }

// Out of line so the interfaces' type information lives in one object file.
Sketch::~Sketch() = default;
Rate::~Rate() = default;
FieldValidator::~FieldValidator() = default;
FileStoreObserver::~FileStoreObserver() = default;
NameIterator::~NameIterator() = default;
SeriesElem::~SeriesElem() = default;
SeriesIterator::~SeriesIterator() = default;
Engine::~Engine() = default;
Index::~Index() = default;

}  // namespace korvand::tsdb
