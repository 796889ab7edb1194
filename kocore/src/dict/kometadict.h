#pragma once
// The dictionary's own classes: the factories of the meta classes (which also make the members
// of compiled descriptions), their KoOffsets functions, and the compiled table from which a
// dictionary builds the descriptions of its meta classes, so that descriptions are stored and
// loaded by the same member-wise machinery as every other object.
#include "kocore/kostaticdesc.h"

class KoClassDict;

// The factories that compiled descriptions of application classes name are declared with the
// static descriptions; the dictionary's own parts follow.
void* KoMetaTypeSetFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
void* KoMetaContainerSetFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
void* KoInheritFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
void* KoIdxMemberEntryFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
void* KoIdxClassEntryFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
void* KoIdxCompoundEntryFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
void* KoIdxDescFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
void* KoIndexDescFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);

// KoOffsets functions of the meta classes.
int KoMetaTypeOffsets(KoClassId& cls, int i);
int KoMetaClassOffsets(KoClassId& cls, int i);
int KoMetaPersClassOffsets(KoClassId& cls, int i);
int KoMetaOnDemandOffsets(KoClassId& cls, int i);
int KoMemberOffsets(KoClassId& cls, int i);
int KoInheritOffsets(KoClassId& cls, int i);

// The compiled table, in bootstrap order, ended by a null entry.
const KoStaticSystemClass* const* KoMetaClassTable();
// Builds the meta classes' descriptions into the dictionary's meta-class table, with the set
// descriptions of the dictionary sets; 0 or the first failure.
int KoBootstrapMetaClasses(KoClassDict* dict);
