#pragma once
// The depth modes are part of the public lock and watch specifications.
#include "kocore/kodepthmode.h"
