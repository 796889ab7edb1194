#pragma once
// The process environment.
namespace kopf {

// The value of the environment variable, or null when it is not set. The text belongs to the
// environment: it stays valid until the variable is set again.
const char* envValue(const char* name);

}  // namespace kopf
