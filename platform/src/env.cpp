/*
 * Looks up environment variables; a null name answers null, like an unset one.
 */
#include "kopf/env.h"

#include <cstdlib>

namespace kopf {

const char* envValue(const char* name) { return name ? std::getenv(name) : nullptr; }

}  // namespace kopf
