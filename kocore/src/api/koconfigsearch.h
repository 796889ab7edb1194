#pragma once
// How the configuration file's candidate paths are made from a list of places.
#include <string>
#include <vector>

// The candidate for name in place: the bare name for an empty place; inside place when it is
// a folder (one trailing separator dropped); otherwise beside it, in the part of place before
// its last '/' or '\'.
std::string koConfigCandidate(const std::string& place, const std::string& name);
// A list value (KOPATH, PATH) split at every ':'; empty elements count.
std::vector<std::string> koConfigSplitList(const char* list);
