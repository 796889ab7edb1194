#pragma once
// Plain bodies: a class whose stored members are all values (type members held in the object)
// has its body written and read in one piece straight into the record buffer, with the same
// bytes as the member-by-member passes: the offset table, the fixed part and the variable part
// (see memberstream.h). Basic values are copied in the record's byte order; every other type
// goes through the type manager.
#include "dict/kometatype.h"

class KoRecStream;

// Builds the plan once the layout is known; the class stays on the general path when a member
// is not a value.
void KoBuildPlainPlan(KoMetaClass* cls);
// 1 when the body was handled (the result in rc), 0 when the general path must run.
int KoStorePlainBody(KoMetaClass* cls, void* image, KoRecStream* stream, int& rc);
int KoLoadPlainBody(KoMetaClass* cls, void* image, KoRecStream* stream, int& rc);
