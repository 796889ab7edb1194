#pragma once
// The quickstart's database in a folder: creating it (the dictionary "_objects" and the database
// "objects" side by side, the classes of classes.h entered) and opening it with the
// application's association record.
#include <cstdio>
#include <memory>
#include <string>

#include "classes.h"
#include "kocore/koroot.h"
#include "kotypes/kodatetime.h"

namespace quickstart {

// The open mode of an exclusive open.
inline constexpr unsigned short kExclusive = 0;

// The dictionary and an empty database of the application's classes in the folder; 0 or the
// first failure, with the step that failed in *step when given.
inline int CreateFolder(const KoString& folder, const char** step = nullptr) {
  return KoCreateClassDatabase(folder, kClasses, kIndexes, step);
}

// A compiled application carries the time stamp of the dictionary it was compiled against. The
// quickstart makes its dictionary itself, so it reads the stamp from the dictionary.
inline std::string StampText(const KoDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.Date().Year(), t.Date().Month(), t.Date().Day(),
                t.Time().Hour(), t.Time().Minutes(), t.Time().Seconds());
  return text;
}

// An association names its dictionary by the file-name part of the dictionary's path: here the
// dictionary lies in the database's folder, so that is the folder's last component.
inline std::string DictNameOf(const KoString& folder) {
  std::string name = folder.StrGet();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The database of a folder, opened with the application's classes bound; closes in its
// destructor. The root (InitKOLU) must outlive it.
class Database {
 public:
  explicit Database(KoFactoryTab* table = factoryTable) : table_(table) {}
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  int Open(const KoString& folder, unsigned short mode = kExclusive) {
    KoRoot* root = KoBase::KOLU();
    if (!root) return -2063;
    int rc = root->GetDictionary("", folder, dict_);
    KoDateTime stamp(0, 0, 0, 0, 0, 0);
    if (rc >= 0) rc = dict_->GetCreationTime(stamp);
    if (rc < 0) {
      release();
      return rc;
    }
    stamp_ = StampText(stamp);
    dictName_ = DictNameOf(folder);
    assoc_ = std::make_unique<KoAssoc>(dictName_.c_str(), table_, stamp_.c_str());
    root->AddAssoc(assoc_.get());
    rc = base_.Connect("");
    if (rc == 0) rc = base_.Open(folder, mode, nullptr, assoc_.get());
    if (rc != 0) {
      if (base_.GetState() == KoBase::kStateOpen) base_.Close();
      release();
    }
    return rc;
  }
  int Close() {
    int rc = base_.GetState() == KoBase::kStateOpen ? base_.Close() : 0;
    release();
    return rc;
  }
  KoBase& Base() { return base_; }

 private:
  void release() {
    KoRoot* root = KoBase::KOLU();
    if (dict_ && root) root->UngetDictionary(dict_);
    dict_ = nullptr;
    if (assoc_ && root) root->RemoveAssoc(assoc_.get());
    assoc_.reset();
  }

  KoFactoryTab* table_;
  KoBase base_;
  KoBase* dict_ = nullptr;
  std::string stamp_;
  std::string dictName_;
  std::unique_ptr<KoAssoc> assoc_;
};

}  // namespace quickstart
