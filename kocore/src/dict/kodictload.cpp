// Loading single descriptions on demand, for a dictionary whose application classes are
// deferred ("DeferredOpen"): by class id through the description-id index, by name through the
// name index, each entered into the class table, linked and prepared at once.
#include "dict/koclassdict.h"
#include "dict/kodescstore.h"
#include "dict/kosysclasses.h"
#include "kotypes/koloadswitch.h"

namespace {

constexpr uint16_t kNewestVersion = 0xFFFF;

// The old-format load switches of the type manager are off while a description is read, and
// back as they were on every way out.
class LoadSwitchesOff {
 public:
  LoadSwitchesOff() : odregs_(Getkoloadv2odregs()), objids_(Getkoloadv2objids()), refs_(Getkoloadv2refs()) {
    Setkoloadv2odregs(0);
    Setkoloadv2objids(0);
    Setkoloadv2refs(0);
  }
  ~LoadSwitchesOff() {
    Setkoloadv2odregs(odregs_);
    Setkoloadv2objids(objids_);
    Setkoloadv2refs(refs_);
  }
  LoadSwitchesOff(const LoadSwitchesOff&) = delete;
  LoadSwitchesOff& operator=(const LoadSwitchesOff&) = delete;

 private:
  int32_t odregs_;
  int32_t objids_;
  int32_t refs_;
};

}  // namespace

int KoClassDict::EnterLoaded(KoMetaType* desc, int newest, KoMetaType** out) {
  *out = nullptr;
  const uint16_t number = desc->descid.classNumber;
  KoFactoryTab* chain = number >= KoNUM_FIRST_USER ? factorytab : KoSystemFactoryTab();
  KoFactoryTab* fe = newest ? nullptr : FactoryFind(chain, desc->descid, 0);
  desc->Assign(this);
  const int rc = classes.Insert(desc, fe, newest, IsGeneric() != 0);
  if (rc != 0) {
    store_->Release(desc);
    return rc;
  }
  if (fe == nullptr && number < KoNUM_FIRST_USER && desc->factory == nullptr) {
    if (const KoFactoryTab* sys = KoSystemFactory(number); sys != nullptr && *sys->classId == desc->descid) {
      desc->factory = sys->factory;
      desc->offsets = sys->offsets;
      desc->statics = sys->statics;
      desc->instsize = sys->size;
    }
  }
  ++loadedcount;
  const bool alreadyLinking = (flagword & KoDICT_NO_PREPARE) != 0;
  int linked = 0;
  {
    KoNoPrepareScope linking(this);
    linked = desc->Link(0);
  }
  if (linked == 0 && !alreadyLinking) {
    desc->Prepare();
  }
  *out = desc;
  return 0;
}

int KoClassDict::LoadDeferred(KoMetaType** out, const KoClassId& id, int newest) {
  *out = nullptr;
  LoadSwitchesOff switches;
  if (extentcount == 0 && loadedcount == 0) {
    extentcount = store_->ExtentCount(this);
  }
  KoClassId key = id;
  if (newest) {
    key.version = kNewestVersion;
  }
  KoMetaType* desc = nullptr;
  const int rc = store_->FindById(this, key, newest, desc);
  if (rc != 0 || desc == nullptr) {
    return rc != 0 ? rc : KoERR_DESC_NOT_FOUND;
  }
  return EnterLoaded(desc, newest, out);
}

int KoClassDict::LoadDeferredByNumber(KoMetaType** out, uint32_t classno) {
  const KoClassId number(static_cast<uint16_t>(classno), 0);
  if (IsGeneric() && classno >= KoNUM_FIRST_USER) {
    return LoadDeferred(out, number, 1);
  }
  KoFactoryTab* chain = classno >= KoNUM_FIRST_USER ? factorytab : KoSystemFactoryTab();
  KoFactoryTab* fe = FactoryFind(chain, number, 1);
  return fe != nullptr ? LoadDeferred(out, *fe->classId, 0) : LoadDeferred(out, number, 1);
}

int KoClassDict::LoadDeferredByName(KoMetaType** out, const KoString& name) {
  *out = nullptr;
  LoadSwitchesOff switches;
  if (extentcount == 0 && loadedcount == 0) {
    extentcount = store_->ExtentCount(this);
  }
  KoMetaType* desc = nullptr;
  const int rc = store_->FindByName(this, name, desc);
  if (rc != 0 || desc == nullptr) {
    return rc != 0 ? rc : KoERR_DESC_NOT_FOUND;
  }
  // The last description of that name is entered as the newest of its class.
  KoFactoryTab* chain = desc->descid.classNumber >= KoNUM_FIRST_USER ? factorytab : KoSystemFactoryTab();
  if (FactoryFind(chain, desc->descid, 0) != nullptr) {
    return EnterLoaded(desc, 0, out);
  }
  return EnterLoaded(desc, 1, out);
}

