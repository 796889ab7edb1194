#pragma once
// The seek modes are part of the public set interface.
#include "kocore/kosetkinds.h"
