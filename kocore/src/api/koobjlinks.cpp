/*
 * The helper ignores its argument and answers 0, so no object's link count changes.
 */
#include "api/koobjlinks.h"

#include "kocore/koobject.h"

int32_t koObjectForget(KoObject* /*object*/) { return 0; }
