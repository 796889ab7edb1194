#pragma once
// Runtime-index descriptions of a dictionary class put together by hand, for tests and fuzz
// targets whose classes have no compiled code. The entries live as long as the builder; each
// index goes to the class named `indexed`. Header-only, so that fuzz targets share it.
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "dict/koindexdesc.h"
#include "dict/kometatype.h"

namespace kolutest {

class IndexEntries {
 public:
  KoIdxMemberEntry* Member(const char* name, int16_t significance = 0) {
    members_.push_back(std::make_unique<KoIdxMemberEntry>());
    members_.back()->membername = name;
    members_.back()->significance = significance;
    return members_.back().get();
  }
  // An entry reached through the embedded or referenced member name.
  KoIdxClassEntry* Through(const char* name, KoIdxEntry* sub) {
    classes_.push_back(std::make_unique<KoIdxClassEntry>());
    classes_.back()->membername = name;
    classes_.back()->pSubEntry = sub;
    return classes_.back().get();
  }
  KoIdxCompoundEntry* Compound() {
    compounds_.push_back(std::make_unique<KoIdxCompoundEntry>());
    return compounds_.back().get();
  }
  void Index(const char* name, KoIdxEntry* entry) {
    assert(indexed != nullptr);
    idx_.push_back(std::make_unique<KoIdxDesc>());
    idx_.back()->linkname = indexed->typeName;
    idx_.back()->indexname = name;
    idx_.back()->AppendIdxEntry(entry);
    descs_.push_back(std::make_unique<KoIndexDesc>());
    descs_.back()->indexname = name;
    descs_.back()->desc = idx_.back().get();
    indexed->AppendIdxDesc(descs_.back().get());
  }

  KoMetaPersClass* indexed = nullptr;

 private:
  std::vector<std::unique_ptr<KoIdxMemberEntry>> members_;
  std::vector<std::unique_ptr<KoIdxClassEntry>> classes_;
  std::vector<std::unique_ptr<KoIdxCompoundEntry>> compounds_;
  std::vector<std::unique_ptr<KoIdxDesc>> idx_;
  std::vector<std::unique_ptr<KoIndexDesc>> descs_;
};

}  // namespace kolutest
