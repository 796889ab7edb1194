// The runtime index keys of one object: made from its stored record, kept in the object's key
// image (layout: koindexmp.h), and replaced key by key at each store so that only the index
// entries of changed members are touched. Classes without runtime indexes keep no key image.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dict/koindexmp.h"
#include "dict/komember.h"
#include "dict/memberstream.h"
#include "kocore/bytecopy.h"
#include "kotypes/koref.h"
#include "kotypes/kotypemgr.h"
#include "kotypes/memfile.h"
#include "lock/kolocksite.h"
#include "lock/koobjdesc.h"
#include "object/kodbmgr.h"
#include "object/objbuffer.h"
#include "object/objstream.h"

namespace {

constexpr KoTypeId kDwordType = 6;
constexpr uint32_t kCountLen = 4;
constexpr uint32_t kPrefixProbe = 8;  // enough for the length prefix of every variable type
constexpr int16_t kNoSlot = -3;       // a slot no part has: the walk only steps over the bytes
constexpr int kBadParameter = -2002;
constexpr int kNotStored = -2017;

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int PutBytes(MemFile* image, const uint8_t* bytes, uint32_t n) {
  if (n == 0) {
    return 0;
  }
  return image->Put(bytes, image->Size(), static_cast<int32_t>(n)) == static_cast<int32_t>(n) ? 0 : kMemFileNoMemory;
}

// Element counts in the image are little-endian whatever the record's byte order.
int PutCount(MemFile* image, uint32_t n) {
  const uint8_t bytes[kCountLen] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  return PutBytes(image, bytes, kCountLen);
}

// The next n bytes of an image, moving past them; null when the image ends before.
const uint8_t* Take(MemFile* image, uint32_t n) {
  if (image == nullptr) {
    return nullptr;
  }
  const int64_t at = image->Position();
  if (at + n > image->Size()) {
    return nullptr;
  }
  const uint8_t* p = image->Data() + at;
  image->Seek(static_cast<int32_t>(at + n), MemFile::kFromStart, nullptr);
  return p;
}

int TakeCount(MemFile* image, uint32_t& n) {
  const uint8_t* p = Take(image, kCountLen);
  if (p == nullptr) {
    return KoERR_KEY_SHORT;
  }
  n = Get32(p);
  return 0;
}

// A count of elements that cannot all lie in the rest of the image is damage.
int TakeCountChecked(MemFile* image, uint32_t& n) {
  const int rc = TakeCount(image, n);
  return rc == 0 && n > uint32_t(image->Size() - image->Position()) ? KoERR_KEY_SHORT : rc;
}

int ReadCount(KoMemberStream* view, uint32_t& n) {
  n = 0;
  return view->Read(&n, kDwordType, 1) != 0 ? 0 : KoERR_KEY_SHORT;
}

void MarkChanged(KoObjectDesc* desc) {
  if (desc != nullptr) {
    desc->flags |= kDescKeysChanged;
  }
}

// The disk form (format 1) of a newly created empty value of the type.
std::vector<uint8_t> EmptyValue(KoTypeId type) {
  std::vector<uint8_t> bytes;
  void* value = KoTypeMgr::Create(type, 1);
  if (value != nullptr) {
    bytes.resize(KoTypeMgr::DiskLenGet(type, value, KoDF_LITTLE, 1, KoDF_MEMORY));
    if (!bytes.empty()) {
      bytes.resize(KoTypeMgr::Store(type, bytes.data(), value, KoDF_LITTLE, 1));
    }
    KoTypeMgr::Delete(type, value, 1);
  }
  return bytes;
}

// Where a value lies: in the record under the view, or in a buffer of its own.
struct ValueSource {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  KoDataFormat format = KoDF_LITTLE;
  std::vector<uint8_t> converted;  // the value in format 1 when the record is big-endian
};

// A big-endian record's value is brought into format 1 first, so that an object's keys are the
// same bytes whatever the byte order of its record.
int ToLittleEndian(KoTypeId type, ValueSource& v) {
  if (!formatIsBigEndian(v.format)) {
    return 0;
  }
  const uint32_t one = KoTypeMgr::IsFixed(type) ? KoTypeMgr::DiskLenGet(type, nullptr, KoDF_LITTLE, 1, KoDF_MEMORY) : 0;
  const uint32_t n = one != 0 ? v.length / one : 1;
  void* value = KoTypeMgr::Create(type, n);
  if (value == nullptr) {
    return kMemFileNoMemory;
  }
  const uint32_t used = KoTypeMgr::Load(type, value, v.bytes, v.format, n, v.length);
  int rc = used == KoLOAD_FAILED ? KoERR_KEY_SHORT : 0;
  if (rc == 0) {
    v.converted.resize(KoTypeMgr::DiskLenGet(type, value, KoDF_LITTLE, n, KoDF_MEMORY));
    v.converted.resize(KoTypeMgr::Store(type, v.converted.data(), value, KoDF_LITTLE, n));
    v.bytes = v.converted.data();
    v.length = static_cast<uint32_t>(v.converted.size());
    v.format = KoDF_LITTLE;
  }
  KoTypeMgr::Delete(type, value, n);
  return rc;
}

// The value at the view's position (its length fixed, or read from its prefix) and moves the
// view past it; -2016 when the record ends before the value does.
int RecordValue(KoMemberStream* view, KoTypeId type, uint32_t valuelen, ValueSource& out) {
  int64_t at = 0;
  KoObjBuffer* buffer = view->RawAt(at);
  if (buffer == nullptr || at < 0 || at > buffer->DataLength()) {
    return KoERR_KEY_SHORT;
  }
  const uint8_t* p = buffer->Data() + at;
  const uint32_t avail = buffer->DataLength() - static_cast<uint32_t>(at);
  uint32_t len = valuelen;
  if (len == 0) {
    uint8_t probe[kPrefixProbe] = {};
    std::memcpy(probe, p, std::min(avail, kPrefixProbe));
    len = KoTypeMgr::DiskLenGet(type, probe, view->GetFormat(), 1, view->GetFormat());
  }
  if (len == 0 || len > avail || view->Advance(len, false) != 0) {
    return KoERR_KEY_SHORT;
  }
  out.bytes = p;
  out.length = len;
  out.format = view->GetFormat();
  return ToLittleEndian(type, out);
}

// One key segment of seglen bytes: the value in index-key form, cut or zero-filled.
int AppendSegment(MemFile* image, KoTypeId type, uint8_t seglen, const ValueSource& v) {
  uint8_t segment[KoKEY_MAX_LEN + 1] = {};
  if (v.length != 0 && KoTypeMgr::Translate(type, segment, KoDF_LITTLE_KEY, seglen, v.bytes, v.format, v.length) == 0) {
    return KoERR_KEY_SHORT;
  }
  return PutBytes(image, segment, seglen);
}

}  // namespace

// ---- type and reference parts ----

int KoIndexMPValue::Emit(KoMemberStream* view, MemFile* image, bool insert, uint8_t valueLength,
                         const uint8_t* value) {
  const KoTypeId type = GetTypeId();
  const bool absent = IsAbsent();
  uint32_t count = 1;
  int rc = 0;
  if (absent) {
    count = IsSet() ? 0 : 1;
  } else if ((rc = view->BeginRead(recpos)) != 0) {
    return rc;
  } else if (IsSet()) {
    rc = ReadCount(view, count);
  }
  if (rc == 0 && IsSet()) {
    rc = PutCount(image, count);
  }
  std::vector<uint8_t> empty;
  if (absent) {
    empty = EmptyValue(type);
  }
  std::set<std::string> inserted;  // a set's repeated element keys the object once
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    ValueSource v;
    if (absent) {
      v.bytes = empty.data();
      v.length = static_cast<uint32_t>(empty.size());
    } else {
      rc = RecordValue(view, type, valuelen, v);
    }
    const int32_t start = image->Size();
    if (rc == 0) {
      rc = AppendSegment(image, type, seglen, v);
    }
    if (rc == 0 && insert && inserted.emplace(reinterpret_cast<const char*>(image->Data() + start), seglen).second) {
      rc = InsertOne(view->GetBase(), image->Data() + start, seglen, valueLength, value);
    }
  }
  return rc;
}

int KoIndexMPValue::MakeKey(KoMemberStream* view, MemFile* image) { return Emit(view, image, false, 0, nullptr); }

int KoIndexMPValue::InsertKeys(KoMemberStream* view, MemFile* image, uint8_t valueLength, const uint8_t* value,
                               int16_t component) {
  return Emit(view, image, component == 0, valueLength, value);
}

int KoIndexMPValue::RemoveKeys(KoBase* base, MemFile* oldImage, uint8_t valueLength, const uint8_t* value,
                               int16_t component) {
  uint32_t count = 1;
  int rc = IsSet() ? TakeCount(oldImage, count) : 0;
  std::set<std::string> deleted;
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    const uint8_t* key = Take(oldImage, seglen);
    if (key == nullptr) {
      return KoERR_KEY_SHORT;
    }
    if (component == 0 && deleted.emplace(reinterpret_cast<const char*>(key), seglen).second) {
      rc = DeleteOne(base, key, seglen, valueLength, value);
    }
  }
  return rc;
}

int KoIndexMPValue::UpdateKeys(KoMemberStream* view, MemFile* oldImage, MemFile* newImage, uint8_t valueLength,
                               const uint8_t* value, KoObjectDesc* desc, int16_t component) {
  const KoTypeId type = GetTypeId();
  const bool absent = IsAbsent();
  uint32_t newCount = 1;
  uint32_t oldCount = 1;
  int rc = 0;
  if (!absent && (rc = view->BeginRead(recpos)) != 0) {
    return rc;
  }
  if (IsSet()) {
    if (absent) {
      newCount = 0;
    } else if ((rc = ReadCount(view, newCount)) != 0) {
      return rc;
    }
    if ((rc = PutCount(newImage, newCount)) != 0 || (rc = TakeCount(oldImage, oldCount)) != 0) {
      return rc;
    }
  }
  const std::vector<uint8_t> empty = absent ? EmptyValue(type) : std::vector<uint8_t>();
  const uint32_t k = seglen;
  const int32_t newStart = newImage->Size();
  for (uint32_t i = 0; i < newCount; ++i) {
    ValueSource v;
    if (absent) {
      v.bytes = empty.data();
      v.length = static_cast<uint32_t>(empty.size());
    } else if ((rc = RecordValue(view, type, valuelen, v)) != 0) {
      return rc;
    }
    if ((rc = AppendSegment(newImage, type, seglen, v)) != 0) {
      return rc;
    }
  }
  const uint8_t* oldKeys = Take(oldImage, 0);
  for (uint32_t i = 0; i < oldCount; ++i) {
    if (Take(oldImage, k) == nullptr) {
      return KoERR_KEY_SHORT;
    }
  }
  // The keys are compared as they are stored: equal bytes, nothing to do.
  const uint8_t* newKeys = newImage->Data() + newStart;
  if (newCount == oldCount && (newCount == 0 || std::memcmp(oldKeys, newKeys, size_t(k) * newCount) == 0)) {
    return 0;
  }
  if (component != 0) {
    return KoRES_KEY_CHANGED;
  }
  KoBase* base = view->GetBase();
  if (!IsSet()) {
    rc = DeleteOne(base, oldKeys, k, valueLength, value);
    if (rc == 0) {
      rc = InsertOne(base, newKeys, k, valueLength, value);
    }
    MarkChanged(desc);
    return rc;
  }
  // A set member keys the object once per distinct element: the keys only one side has are
  // deleted or inserted, so that moved or repeated elements keep their index entries.
  std::set<std::string> before;
  std::set<std::string> after;
  for (uint32_t i = 0; i < oldCount; ++i) {
    before.emplace(reinterpret_cast<const char*>(oldKeys) + size_t(i) * k, k);
  }
  for (uint32_t i = 0; i < newCount; ++i) {
    after.emplace(reinterpret_cast<const char*>(newImage->Data() + newStart) + size_t(i) * k, k);
  }
  for (const std::string& key : before) {
    if (after.count(key) == 0) {
      MarkChanged(desc);
      if ((rc = DeleteOne(base, reinterpret_cast<const uint8_t*>(key.data()), k, valueLength, value)) != 0) {
        return rc;
      }
    }
  }
  for (const std::string& key : after) {
    if (before.count(key) == 0) {
      MarkChanged(desc);
      if ((rc = InsertOne(base, reinterpret_cast<const uint8_t*>(key.data()), k, valueLength, value)) != 0) {
        return rc;
      }
    }
  }
  return 0;
}

int KoIndexMPValue::MakeSearchKey(int16_t wanted, uint32_t& remaining, char*& out, KoMemberStream* view,
                                  MemFile* image) {
  if (image != nullptr) {
    // The stored key bytes as they are; every element is stepped over, so that the walk reaches
    // the next index's bytes.
    uint32_t count = 1;
    int rc = IsSet() ? TakeCount(image, count) : 0;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
      const uint8_t* key = Take(image, seglen);
      if (key == nullptr) {
        return KoERR_KEY_SHORT;
      }
      if (i == 0 && wanted == slot) {
        if (remaining < seglen) {
          return KoERR_KEY_SHORT;
        }
        std::memcpy(out, key, seglen);
        out += seglen;
        remaining -= seglen;
      }
    }
    return rc;
  }
  if (view == nullptr || IsAbsent()) {
    return KoERR_ILLEGAL_CALL;
  }
  if (wanted != slot) {
    return 0;
  }
  if (remaining < seglen) {
    return KoERR_KEY_SHORT;
  }
  int rc = view->BeginRead(recpos);
  uint32_t count = 1;
  if (rc == 0 && IsSet()) {
    rc = ReadCount(view, count);
  }
  ValueSource v;
  if (rc == 0 && count > 0) {
    rc = RecordValue(view, GetTypeId(), valuelen, v);
  }
  if (rc != 0) {
    return rc;
  }
  std::memset(out, 0, seglen);
  if (v.length != 0) {
    KoTypeMgr::Translate(GetTypeId(), out, KoDF_LITTLE, seglen, v.bytes, v.format, v.length);
  }
  out += seglen;
  remaining -= seglen;
  return 0;
}

// ---- class part ----

// For each embedded element under the view: a member view of it with the embedded class's
// layout, handed to step (element index, view). The element count of a set member is copied
// into the image when one is given.
template <class Step>
int KoIndexMPClass::EachElement(KoMemberStream* view, MemFile* image, Step step) {
  KoMetaClass* embedded = KoEmbeddedClassOf(member);
  if (embedded == nullptr) {
    return KoERR_ILLEGAL_CALL;
  }
  int rc = view->BeginRead(recpos);
  uint32_t count = 1;
  if (rc == 0 && IsSet()) {
    rc = ReadCount(view, count);
    if (rc == 0 && image != nullptr) {
      rc = PutCount(image, count);
    }
  }
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    KoMemberStream element(view, embedded->varcount, static_cast<uint32_t>(embedded->fixedlen), false);
    rc = element.Status();
    if (rc == 0) {
      rc = step(i, &element);
    }
    if (rc >= 0) {
      const int end = element.CheckEnd();
      rc = end != 0 ? end : rc;
    }
  }
  return rc;
}

int KoIndexMPClass::MakeKey(KoMemberStream* view, MemFile* image) {
  if (sub == nullptr || IsAbsent()) {
    return 0;
  }
  return EachElement(view, image, [&](uint32_t, KoMemberStream* e) { return sub->MakeKey(e, image); });
}

// The elements of a set member key the object once per distinct element key (the bytes its
// sub-part makes), as the index holds each (key, object) pair once.
int KoIndexMPClass::InsertKeys(KoMemberStream* view, MemFile* image, uint8_t valueLength, const uint8_t* value,
                               int16_t component) {
  if (sub == nullptr || IsAbsent()) {
    return 0;
  }
  if (!IsSet() || component != 0) {
    return EachElement(view, image, [&](uint32_t, KoMemberStream* e) {
      return sub->InsertKeys(e, image, valueLength, value, component);
    });
  }
  std::set<std::string> inserted;
  return EachElement(view, image, [&](uint32_t, KoMemberStream* e) {
    const int32_t start = image->Size();
    int rc = sub->MakeKey(e, image);
    if (rc == 0 && inserted.emplace(reinterpret_cast<const char*>(image->Data() + start), image->Size() - start).second) {
      // The element's parts read it again from its start.
      rc = image->SizeSet(start);
      if (rc == 0) {
        rc = sub->InsertKeys(e, image, valueLength, value, 0);
      }
    }
    return rc;
  });
}

// Removes the keys of one element key (bytes the sub-part made) from the index.
int KoIndexMPClass::RemoveElementKeys(KoBase* base, const std::string& bytes, uint8_t valueLength,
                                      const uint8_t* value) {
  MemFile element(0, KoKeyImageRef::kSegment);
  if (!bytes.empty() &&
      element.Put(reinterpret_cast<const uint8_t*>(bytes.data()), 0, static_cast<int32_t>(bytes.size())) == 0) {
    return kMemFileNoMemory;
  }
  return sub->RemoveKeys(base, &element, valueLength, value, 0);
}

// The element keys of the old image (count already read), in order.
int KoIndexMPClass::TakeElementKeys(KoBase* base, MemFile* oldImage, uint32_t count, std::vector<std::string>& out) {
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t start = oldImage->Position();
    const int rc = sub->RemoveKeys(base, oldImage, 0, nullptr, 1);
    if (rc != 0) {
      return rc;
    }
    out.emplace_back(reinterpret_cast<const char*>(oldImage->Data() + start), oldImage->Position() - start);
  }
  return 0;
}

int KoIndexMPClass::RemoveKeys(KoBase* base, MemFile* oldImage, uint8_t valueLength, const uint8_t* value,
                               int16_t component) {
  if (sub == nullptr || IsAbsent()) {
    return 0;
  }
  if (!IsSet()) {
    return sub->RemoveKeys(base, oldImage, valueLength, value, component);
  }
  uint32_t count = 0;
  std::vector<std::string> elements;
  int rc = TakeCountChecked(oldImage, count);
  if (rc == 0) {
    rc = TakeElementKeys(base, oldImage, count, elements);
  }
  if (rc != 0 || component != 0) {
    return rc;
  }
  const std::set<std::string> distinct(elements.begin(), elements.end());
  for (auto it = distinct.begin(); rc == 0 && it != distinct.end(); ++it) {
    rc = RemoveElementKeys(base, *it, valueLength, value);
  }
  return rc;
}

int KoIndexMPClass::UpdateKeys(KoMemberStream* view, MemFile* oldImage, MemFile* newImage, uint8_t valueLength,
                               const uint8_t* value, KoObjectDesc* desc, int16_t component) {
  if (sub == nullptr || IsAbsent()) {
    return 0;
  }
  if (!IsSet()) {
    return EachElement(view, newImage, [&](uint32_t, KoMemberStream* e) {
      return sub->UpdateKeys(e, oldImage, newImage, valueLength, value, desc, component);
    });
  }
  KoBase* base = view->GetBase();
  uint32_t oldCount = 0;
  std::vector<std::string> before;
  int rc = TakeCountChecked(oldImage, oldCount);
  if (rc == 0) {
    rc = TakeElementKeys(base, oldImage, oldCount, before);
  }
  std::vector<std::string> after;
  if (rc == 0) {
    rc = EachElement(view, newImage, [&](uint32_t, KoMemberStream* e) {
      const int32_t start = newImage->Size();
      const int r = sub->MakeKey(e, newImage);
      after.emplace_back(reinterpret_cast<const char*>(newImage->Data() + start), newImage->Size() - start);
      return r;
    });
  }
  if (rc != 0 || before == after) {
    return rc;
  }
  if (component != 0) {
    return KoRES_KEY_CHANGED;
  }
  MarkChanged(desc);
  const std::set<std::string> oldKeys(before.begin(), before.end());
  const std::set<std::string> newKeys(after.begin(), after.end());
  for (auto it = oldKeys.begin(); rc == 0 && it != oldKeys.end(); ++it) {
    if (newKeys.count(*it) == 0) {
      rc = RemoveElementKeys(base, *it, valueLength, value);
    }
  }
  // The elements whose keys are new are read again, their keys inserted.
  std::set<std::string> inserted;
  MemFile scratch(0, KoKeyImageRef::kSegment);
  if (rc == 0) {
    rc = EachElement(view, nullptr, [&](uint32_t i, KoMemberStream* e) {
      if (oldKeys.count(after[i]) != 0 || !inserted.insert(after[i]).second) {
        return 0;
      }
      return sub->InsertKeys(e, &scratch, valueLength, value, 0);
    });
  }
  return rc;
}

int KoIndexMPClass::MakeSearchKey(int16_t wanted, uint32_t& remaining, char*& out, KoMemberStream* view,
                                  MemFile* image) {
  if (sub == nullptr) {
    return KoERR_ILLEGAL_CALL;
  }
  if (image != nullptr) {
    if (IsAbsent()) {
      return 0;
    }
    uint32_t count = 1;
    int rc = IsSet() ? TakeCount(image, count) : 0;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
      rc = sub->MakeSearchKey(i == 0 ? wanted : kNoSlot, remaining, out, nullptr, image);
    }
    return rc;
  }
  if (view == nullptr || IsAbsent()) {
    return KoERR_ILLEGAL_CALL;
  }
  if (wanted != slot) {
    return 0;
  }
  bool first = true;
  return EachElement(view, nullptr, [&](uint32_t, KoMemberStream* e) {
    const int rc = first ? sub->MakeSearchKey(wanted, remaining, out, e, nullptr) : 0;
    first = false;
    return rc;
  });
}

// ---- compound ----

int KoIndexMPCompound::MakeKey(KoMemberStream* view, MemFile* image) {
  int rc = 0;
  for (long i = 0; rc == 0 && i < components.GetNum(); ++i) {
    rc = components.At(static_cast<size_t>(i))->MakeKey(view, image);
  }
  return rc;
}

int KoIndexMPCompound::InsertKeys(KoMemberStream* view, MemFile* image, uint8_t valueLength, const uint8_t* value,
                                  int16_t component) {
  const int32_t start = image->Size();
  int rc = 0;
  for (long i = 0; rc == 0 && i < components.GetNum(); ++i) {
    rc = components.At(static_cast<size_t>(i))->InsertKeys(view, image, valueLength, value, 1);
  }
  if (rc == 0 && component == 0) {
    rc = InsertOne(view->GetBase(), image->Data() + start, static_cast<uint32_t>(image->Size() - start), valueLength,
                   value);
  }
  return rc;
}

int KoIndexMPCompound::RemoveKeys(KoBase* base, MemFile* oldImage, uint8_t valueLength, const uint8_t* value,
                                  int16_t component) {
  const int32_t start = oldImage != nullptr ? oldImage->Position() : 0;
  int rc = 0;
  for (long i = 0; rc == 0 && i < components.GetNum(); ++i) {
    rc = components.At(static_cast<size_t>(i))->RemoveKeys(base, oldImage, valueLength, value, 1);
  }
  if (rc == 0 && component == 0) {
    rc = DeleteOne(base, oldImage->Data() + start, static_cast<uint32_t>(oldImage->Position() - start), valueLength,
                   value);
  }
  return rc;
}

int KoIndexMPCompound::UpdateKeys(KoMemberStream* view, MemFile* oldImage, MemFile* newImage, uint8_t valueLength,
                                  const uint8_t* value, KoObjectDesc* desc, int16_t component) {
  const int32_t oldStart = oldImage->Position();
  const int32_t newStart = newImage->Size();
  bool changed = false;
  for (long i = 0; i < components.GetNum(); ++i) {
    const int rc =
        components.At(static_cast<size_t>(i))->UpdateKeys(view, oldImage, newImage, valueLength, value, desc, 1);
    if (rc < 0) {
      return rc;
    }
    changed = changed || rc == KoRES_KEY_CHANGED;
  }
  if (!changed) {
    return 0;
  }
  if (component != 0) {
    return KoRES_KEY_CHANGED;
  }
  KoBase* base = view->GetBase();
  int rc = DeleteOne(base, oldImage->Data() + oldStart, static_cast<uint32_t>(oldImage->Position() - oldStart),
                     valueLength, value);
  if (rc == 0) {
    rc = InsertOne(base, newImage->Data() + newStart, static_cast<uint32_t>(newImage->Size() - newStart), valueLength,
                   value);
  }
  if (rc == 0) {
    MarkChanged(desc);
  }
  return rc;
}

int KoIndexMPCompound::MakeSearchKey(int16_t wanted, uint32_t& remaining, char*& out, KoMemberStream* view,
                                     MemFile* image) {
  if (image == nullptr && view != nullptr && wanted != slot) {
    return 0;
  }
  int rc = 0;
  for (long i = 0; rc == 0 && i < components.GetNum(); ++i) {
    rc = components.At(static_cast<size_t>(i))->MakeSearchKey(wanted, remaining, out, view, image);
  }
  return rc;
}

// ---- the class's operations over all its runtime indexes ----

namespace {

// The record's body as the runtime indexes read it: a member view behind the object header.
// The record stream is left where it stood.
class RecordView {
 public:
  RecordView(KoObjStream* record, KoMetaPersClass* cls)
      : record_(record), savedMark_(record->MarkValue()), saved_(record->Position()) {
    KoObjHeader header;
    status_ = record->ReadHeader(header);
    if (status_ == 0) {
      view_ = new KoMemberStream(record, cls->varcount, static_cast<uint32_t>(cls->fixedlen), false);
      status_ = view_->Status();
    }
  }
  ~RecordView() {
    delete view_;
    record_->ClearMark();
    if (record_->Seek(savedMark_) == 0) {
      record_->Mark();
      record_->Seek(saved_ - savedMark_);
    }
  }
  RecordView(const RecordView&) = delete;
  RecordView& operator=(const RecordView&) = delete;
  int Status() const { return status_; }
  KoMemberStream* View() const { return view_; }

 private:
  KoObjStream* record_;
  int64_t savedMark_;
  int64_t saved_;
  KoMemberStream* view_ = nullptr;
  int status_ = 0;
};

// The object's reference in disk form: the value of each of its keys.
void RefValue(KoObjectDesc* desc, uint8_t (&value)[KoREF_DISK_LEN]) {
  KoRef::Store(value, desc->GetRef(), KoDF_LITTLE, 1);
}

// Makes the descriptor's key image hold exactly these bytes.
int HandOver(KoObjectDesc* desc, MemFile& image) {
  MemFile* kept = desc->keyImage.Make();
  if (kept == nullptr || kept->SizeSet(0) != 0) {
    return kMemFileNoMemory;
  }
  if (image.Size() > 0 && kept->Put(image.Data(), 0, image.Size()) != image.Size()) {
    desc->keyImage.Clear();
    return kMemFileNoMemory;
  }
  return 0;
}

int EndOfSet(int rc) { return rc == KoERR_SET_END ? 0 : rc; }

}  // namespace

int KoMetaPersClass::MakeKeyImage(KoObjStream* record, KoObjectDesc* desc) {
  if (!HasRuntimeIndexes()) {
    return 0;
  }
  if (record == nullptr || desc == nullptr) {
    return kBadParameter;
  }
  RecordView rv(record, this);
  int rc = rv.Status();
  MemFile image(0, KoKeyImageRef::kSegment);
  for (long i = 0; rc == 0 && i < indexes.GetNum(); ++i) {
    rc = indexes.At(static_cast<size_t>(i))->MakeKey(rv.View(), &image);
  }
  rc = EndOfSet(rc);
  if (rc == 0) {
    rc = HandOver(desc, image);
  }
  if (rc == 0) {
    desc->flags = static_cast<uint16_t>((desc->flags | kDescKeysBuilt) & ~kDescKeysChanged);
  }
  return rc;
}

int KoMetaPersClass::UpdateIndexKeys(KoObjStream* record, KoObjectDesc* desc) {
  if (!HasRuntimeIndexes()) {
    return 0;
  }
  if (record == nullptr || desc == nullptr) {
    return kBadParameter;
  }
  uint8_t value[KoREF_DISK_LEN];
  RefValue(desc, value);
  RecordView rv(record, this);
  int rc = rv.Status();
  MemFile* old = desc->keyImage.Get();
  MemFile image(0, KoKeyImageRef::kSegment);
  for (long i = 0; rc >= 0 && i < indexes.GetNum(); ++i) {
    KoIndexMP* index = indexes.At(static_cast<size_t>(i));
    rc = old != nullptr ? index->UpdateKeys(rv.View(), old, &image, KoREF_DISK_LEN, value, desc, 0)
                        : index->InsertKeys(rv.View(), &image, KoREF_DISK_LEN, value, 0);
  }
  rc = EndOfSet(rc);
  if (rc < 0) {
    return rc;
  }
  if (old == nullptr) {
    desc->flags |= kDescKeysChanged;
  }
  return HandOver(desc, image);
}

int KoMetaPersClass::RemoveIndexKeys(KoObjectDesc* desc, KoBase* base) {
  if (!HasRuntimeIndexes()) {
    return 0;
  }
  if (desc == nullptr) {
    return kBadParameter;
  }
  // Without a base given, the database whose lock model holds the descriptor.
  if (base == nullptr) {
    KoDbManager* manager = dynamic_cast<KoDbManager*>(desc->GetBase());
    base = manager != nullptr ? manager->GetBase() : nullptr;
  }
  MemFile* old = desc->keyImage.Get();
  if (old == nullptr) {
    return kNotStored;
  }
  uint8_t value[KoREF_DISK_LEN];
  RefValue(desc, value);
  int rc = 0;
  for (long i = 0; rc == 0 && i < indexes.GetNum(); ++i) {
    rc = indexes.At(static_cast<size_t>(i))->RemoveKeys(base, old, KoREF_DISK_LEN, value, 0);
  }
  rc = EndOfSet(rc);
  desc->flags |= kDescKeysChanged;
  // A failed delete is undone with its transaction: the image still tells the keys then.
  if (rc == 0) {
    desc->keyImage.Clear();
  }
  return rc;
}

int KoMetaPersClass::MakeSearchKey(int16_t slot, uint32_t& remaining, char*& out, KoObjStream* record,
                                   KoObjectDesc* desc) {
  const uint32_t room = remaining;
  int rc = 0;
  if (record != nullptr) {
    RecordView rv(record, this);
    rc = rv.Status();
    for (long i = 0; rc == 0 && i < indexes.GetNum(); ++i) {
      KoIndexMP* index = indexes.At(static_cast<size_t>(i));
      rc = index->MakeSearchKey(slot, remaining, out, rv.View(), nullptr);
      if (index->slot == slot) {
        break;
      }
    }
  } else if (desc != nullptr) {
    MemFile* image = desc->keyImage.Get();
    if (image == nullptr) {
      return KoERR_INTERNAL;
    }
    for (long i = 0; rc == 0 && i < indexes.GetNum(); ++i) {
      KoIndexMP* index = indexes.At(static_cast<size_t>(i));
      rc = index->MakeSearchKey(slot, remaining, out, nullptr, image);
      if (index->slot == slot) {
        break;
      }
    }
  }
  remaining = room - remaining;
  return EndOfSet(rc);
}
