#pragma once
// The class read check every query entry starts with (extent and sub-queries, filters, index
// searches). A query can select objects on their index keys alone or by a tree that is TRUE,
// without loading a record, so the per-object checks of the load path would never run: the
// class right is checked here, once, before anything is selected.
//
// Classes whose users hold attribute rights (rights that depend on member values) cannot be
// decided on keys: the caller then loads every candidate with the access check on and matches
// it, so that the object's own rights decide.
#include "kotypes/koclassid.h"

class KoBase;
class KoLockSite;
class KoMetaType;

constexpr int KoERR_Q_NO_RIGHT = -2310;  // the user may not read objects of the class

// 0, or the refusal of the class read right (-2310) when the database enforces rights; the
// dictionary's error when the class is unknown then. fullMatch is 1 when every candidate must be
// loaded and matched (no key-only decision, no shortcut for a TRUE tree), else 0. Without
// authorization the answer is 0 with fullMatch 0, and the dictionary is not asked.
int KoQueryReadCheck(KoBase* base, const KoClassId& queryClass, int& fullMatch);
// The same on the lock model's view of the database, for a class description at hand.
int KoQueryReadCheck(KoLockSite* site, KoMetaType* classDesc, int& fullMatch);
