/*
 * Lets tests open and close database handles over a real data file while the layers around it are
 * faked. The test sets the answers in one FakeBaseScript, which the parts and each manager hold by
 * reference and in which they record their calls, so the script must outlive them. FakeBaseRoot
 * comes first: it starts the root, installs the parts that make the managers and points the root
 * at the configuration file. Dictionaries made by the parts enter the root's registry only after a
 * successful open.
 */
#include "support/fakebase.h"

#include <fstream>

#include "kocore/kobase.h"
#include "kocore/koroot.h"

namespace kolutest {

namespace {
constexpr int kWrongPassword = -2301;
constexpr int kNotLoggedIn = -2304;
}  // namespace

FakeBaseDbManager::FakeBaseDbManager(KoBase* base, FakeBaseScript& script) : KoDbManager(base, 1), script_(script) {
  ++script_.managersMade;
}

// Records how the base looks from inside the deletion, so a test can check whether the base had
// already changed its state or dropped its manager pointer by then.
FakeBaseDbManager::~FakeBaseDbManager() {
  script_.stateAtManagerEnd = GetBase()->GetState();
  script_.managerSetAtEnd = GetBase()->GetDbManager() != nullptr;
}

int FakeBaseDbManager::Open(KoClassDict*, int16_t create) {
  // A scripted failure returns before any data file is created or opened.
  if (script_.managerOpenResult != 0) return script_.managerOpenResult;
  file_ = std::make_unique<KoDataFile>(GetBase(), 0);
  int rc = create ? file_->Create() : file_->Open();
  if (rc < 0) {
    // Without a file, the header calls and FetchIds answer -2008 instead of using one that failed
    // to open.
    file_.reset();
    return rc;
  }
  if (create) {
    file_->dictTime = script_.dictTime;
    rc = file_->SetHeaderStrings(KoString(script_.dictName.c_str()), KoString());
    if (rc < 0) return rc;
  }
  SetAuthorization(script_.authorization);
  state_ = kDbMgrStateOpen;
  return 0;
}

// Each call is counted, even a repeated one; with no file left it answers 0.
int FakeBaseDbManager::Close() {
  ++script_.managerCloses;
  state_ = kDbMgrStateClosed;
  if (!file_) return 0;
  int rc = file_->Close();
  file_.reset();
  return rc;
}

int FakeBaseDbManager::GetHeaderStrings(KoString& dictName, KoString& dictServer, KoDateTime& dictTime) {
  if (!file_) return -2008;
  file_->GetHeaderStrings(dictName, dictServer);
  dictTime = file_->dictTime;
  return 0;
}

int FakeBaseDbManager::SetHeaderStrings(const KoString& dictName, const KoString& dictServer,
                                        const KoDateTime& dictTime) {
  if (!file_) return -2008;
  file_->dictTime = dictTime;
  return file_->SetHeaderStrings(dictName, dictServer);
}

int FakeBaseDbManager::GetCreation(KoDateTime& creation) {
  if (!file_) return -2008;
  creation = file_->creation;
  return 0;
}

// Only the password decides; the name is stored as given. Success sets loginId_ to 1, which is
// what lets SetLoginUser through afterwards.
int FakeBaseDbManager::Login(const KoString& name, const KoString& password) {
  ++script_.loginTries;
  if (std::string(password.StrGet()) != script_.loginPassword) return kWrongPassword;
  loginName_ = name;
  loginId_ = 1;
  return 0;
}

int FakeBaseDbManager::SetLoginUser(const KoString& name, int16_t id) {
  // The user can be changed only after a login: kAnyUser means that none has taken place.
  if (loginId_ == kAnyUser) return kNotLoggedIn;
  loginName_ = name;
  loginId_ = id;
  return 0;
}

int FakeBaseDbManager::FetchIds(KoObjId& next, int16_t count) {
  return file_ ? file_->ReserveIds(next, count) : -2008;
}

int FakeBaseDbManager::GetVersions(int16_t& a, int16_t& b, int16_t& c) {
  a = b = c = 0;
  return 0;
}

// The base's destructor would reach only KoBase::Close, which knows no dictionary registry.
FakeBaseDictionary::~FakeBaseDictionary() {
  if (GetState() == kStateOpen) Close();
}

int FakeBaseDictionary::Open(const KoString& name, unsigned short mode, KoClassDict* dict, KoAssoc*) {
  int rc = _Open(name, mode, 0, dict);
  // A failed open returns first, so the registry does not learn of a dictionary that is not open.
  return rc != 0 ? rc : KoBase::KOLU()->AddDictionary(this);
}

int FakeBaseDictionary::Create(const KoString& name, unsigned short mode, KoAssoc*) {
  int rc = _Open(name, mode, 1, nullptr);
  return rc != 0 ? rc : KoBase::KOLU()->AddDictionary(this);
}

int FakeBaseDictionary::Close() {
  if (GetState() != kStateOpen) return KoBase::Close();
  // Leaves the registry while still open; a second Close finds another state and goes straight to
  // the base.
  KoBase::KOLU()->RemoveDictionary(this);
  return KoBase::Close();
}

KoDbManager* FakeBaseParts::MakeDbManager(KoBase& base, int, int16_t) { return new FakeBaseDbManager(&base, script_); }

int FakeBaseParts::OpenApplicationClasses(KoBase&, KoFactoryTab* table, unsigned short create) {
  script_.bindCreates.push_back(create);
  script_.bindTables.push_back(table);
  return script_.bindResult;
}

FakeBaseRoot::FakeBaseRoot(const std::string& folder, const std::string& configLines)
    : configPath_(folder + "/kolu.cfg") {
  // The root must exist before parts and configuration can be set on it.
  InitKOLU(nullptr, nullptr);
  KoBase::KOLU()->SetBaseParts(&parts_);
  configure(configLines);
}

FakeBaseRoot::~FakeBaseRoot() {
  // One call may not be enough to end the root, so it repeats for as long as the answer is
  // positive.
  while (DeinitKOLU() > 0) {
  }
}

void FakeBaseRoot::configure(const std::string& lines) {
  // The temporary stream closes at the end of this statement, so the new text, which replaces the
  // old, is written out before the root is given the path.
  std::ofstream(configPath_) << lines << "\n";
  KoBase::KOLU()->SetConfigFile(KoString(configPath_.c_str()));
}

}  // namespace kolutest
