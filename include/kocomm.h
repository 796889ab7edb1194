#pragma once
// Umbrella header of libkocomm.
#include "kocomm/kohostlock.h"
