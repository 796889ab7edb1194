#pragma once
// The links that sets hold on the objects they hand out or keep loaded. Every set gives a link
// back through this one helper, so that the object's own link count is the only place that
// decides when an object leaves memory.
#include <cstdint>

class KoObject;

// Gives one link on the object back: the links that remain (0 for a null object, and while
// objects keep no link count of their own).
int32_t koObjectForget(KoObject* object);
