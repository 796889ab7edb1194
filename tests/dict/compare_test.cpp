// Comparison of stored and compiled descriptions.
#include <gtest/gtest.h>

#include "dict/kometadict.h"
#include "support/fakedict.h"

namespace {

// Checks how class descriptions built in memory are compared: the answer (identical, changed or
// different) and the change bits reported with it. Make adds a class to a dictionary from a member
// list, and Index supplies a one-entry index that several classes can share. Index objects are
// declared before the dictionaries whose classes point to them, so they outlive them.
struct MemberSpec {
  const char* name;
  KoTypeId type;
  uint32_t modifier;
};

// A persistent class "K" of type members, added to the dictionary with its index descriptions.
KoMetaPersClass* Make(KoClassDict& dict, const char* name, std::initializer_list<MemberSpec> members,
                      std::initializer_list<KoIndexDesc*> indexes = {}) {
  KoMetaPersClass* c = new KoMetaPersClass();
  c->typeName = name;
  // The id comes from the table's count: 200 in an empty dictionary, 201 once one class is
  // counted. Two classes named K can thus differ in id and still compare as identical.
  c->descid = KoClassId(static_cast<uint16_t>(200 + dict.classes.Count()), 0);
  for (const MemberSpec& m : members) {
    KoTypeMember* t = new KoTypeMember();
    t->membername = m.name;
    t->typeId = m.type;
    t->accmeth = KoACC_EMBEDDED;
    t->modifier = m.modifier;
    c->AppendMember(t);
  }
  for (KoIndexDesc* d : indexes) {
    c->AppendIdxDesc(d);
  }
  dict.AddClass(c);
  return c;
}

// The parts are linked by address inside the object, so it must not be copied: the copy's desc
// would still point into the source.
struct Index {
  explicit Index(const char* member, bool unique = false) {
    entry.membername = member;
    if (unique) {
      entry.SetUnique();
    }
    idx.linkname = "K";
    idx.indexname = "KIdx";
    idx.AppendIdxEntry(&entry);
    desc.indexname = "KIdx";
    desc.desc = &idx;
  }
  KoIdxMemberEntry entry;
  KoIdxDesc idx;
  KoIndexDesc desc;
};

TEST(Compare, ChangesAreFlaggedByWhatChanged) {
  Index shared("a");
  Index unique("a", true);
  struct Case {
    const char* what;
    std::initializer_list<MemberSpec> other;
    const char* otherName;
    KoIndexDesc* otherIndex;
    int result;
    uint16_t changes;
  };
  // Rows that reuse base share its array rather than copying the members, so base must outlive
  // cases.
  const std::initializer_list<MemberSpec> base = {{"a", 1, 0}, {"b", 2, 0}, {"c", 11, 0}};
  // The index covers only a, so changing b leaves KoCHG_INDEX clear. Retyping a from 1 to 2 sets
  // it, as does the swap, which moves a from position 0 to 1 with its type unchanged.
  const Case cases[] = {
      {"unchanged copy", base, "K", &shared.desc, KoRES_IDENTICAL, 0},
      {"renamed class", base, "L", &shared.desc, KoRES_DIFFERENT, 0},
      {"added member", {{"a", 1, 0}, {"b", 2, 0}, {"c", 11, 0}, {"d", 2, 0}}, "K", &shared.desc, KoRES_CHANGED,
       KoCHG_LAYOUT},
      {"transient to persistent", {{"a", 1, 0}, {"b", 2, KoMOD_TRANSIENT}, {"c", 11, 0}}, "K", &shared.desc,
       KoRES_CHANGED, KoCHG_LAYOUT},
      {"dependent bit only", {{"a", 1, 0}, {"b", 2, KoMOD_DEPENDENT}, {"c", 11, 0}}, "K", &shared.desc,
       KoRES_CHANGED, KoCHG_ATTRIBUTE},
      {"indexed member changed", {{"a", 2, 0}, {"b", 2, 0}, {"c", 11, 0}}, "K", &shared.desc, KoRES_CHANGED,
       KoCHG_LAYOUT | KoCHG_INDEX},
      {"two members swapped", {{"b", 2, 0}, {"a", 1, 0}, {"c", 11, 0}}, "K", &shared.desc, KoRES_CHANGED,
       KoCHG_LAYOUT | KoCHG_INDEX},
      {"index made unique", base, "K", &unique.desc, KoRES_CHANGED, KoCHG_INDEX},
  };
  for (const Case& k : cases) {
    KoClassDict dict;
    KoMetaPersClass* mine = Make(dict, "K", base, {&shared.desc});
    KoMetaPersClass* theirs = Make(dict, k.otherName, k.other, {k.otherIndex});
    // Starts at zero for each case because SameDescription adds bits without clearing the word.
    uint16_t changes = 0;
    EXPECT_EQ(k.result, mine->SameDescription(theirs, changes)) << k.what;
    EXPECT_EQ(k.changes, changes) << k.what;
    // None of these classes has a base, so inheritance matches even under another name.
    EXPECT_EQ(KoRES_IDENTICAL, mine->SameInheritance(theirs)) << k.what;
  }
}

TEST(Compare, BitsAlreadyInTheWordAreKeptAndOnlyNewOnesChangeTheAnswer) {
  KoClassDict dict;
  KoMetaPersClass* a = Make(dict, "K", {{"a", 1, 0}});
  KoMetaPersClass* b = Make(dict, "K", {{"a", 1, 0}});
  KoMetaPersClass* c = Make(dict, "K", {{"a", 1, KoMOD_DEPENDENT}});
  uint16_t changes = KoCHG_REFNAME;
  EXPECT_EQ(KoRES_IDENTICAL, a->SameDescription(b, changes));
  EXPECT_EQ(KoCHG_REFNAME, changes);
  // KoCHG_REFNAME is still set on entry; the answer is changed because the dependent bit adds
  // KoCHG_ATTRIBUTE.
  EXPECT_EQ(KoRES_CHANGED, a->SameDescription(c, changes));
  EXPECT_EQ(KoCHG_REFNAME | KoCHG_ATTRIBUTE, changes);
}

TEST(Compare, InheritanceDiffersWhenTheBaseDoes) {
  SampleDict s;
  ASSERT_NE(nullptr, s.Prepared(kSampleD));
  KoPtr2SurrTuple* tuple = nullptr;
  KoMetaPersClass* other = new KoMetaPersClass(&s.dict, nullptr, tuple);
  other->typeName = "D";
  other->descid = KoClassId(kSampleD, 1);
  other->ctime = KoDateTime(2030, 1, 1, 0, 0, 0);
  KoInherit* in = new KoInherit();
  in->classname = "KoObject";
  in->attr = 1;
  other->AppendInherit(in);
  s.dict.AddClass(other);
  EXPECT_EQ(KoRES_CHANGED, s.d->SameInheritance(other));
  uint16_t changes = 0;
  EXPECT_EQ(KoRES_CHANGED, s.d->SameDescription(other, changes));
  // Only the layout bit is required here; other bits may be set too.
  EXPECT_NE(0, changes & KoCHG_LAYOUT);
}

TEST(Compare, IndexEntriesCompareBySignificanceUniquenessAndMember) {
  KoIdxMemberEntry a;
  a.membername = "x";
  KoIdxMemberEntry b;
  b.membername = "x";
  EXPECT_EQ(KoRES_IDENTICAL, a.SameDescription(&b));
  b.significance = 12;
  EXPECT_EQ(KoRES_IDENTICAL, a.SameDescription(&b));  // an open significance matches any
  a.significance = 10;
  EXPECT_EQ(KoRES_CHANGED, a.SameDescription(&b));
  // With both at 12 again, the member name is the only difference left.
  a.significance = 12;
  b.membername = "y";
  EXPECT_EQ(KoRES_CHANGED, a.SameDescription(&b));
  // Neither has entries, so the names alone decide, giving different rather than changed.
  KoIdxDesc d1, d2;
  d1.indexname = "I";
  d2.indexname = "J";
  EXPECT_EQ(KoRES_DIFFERENT, d1.SameDescription(&d2));
}

}  // namespace
