#pragma once
// Umbrella header of libkotypes.
#include "kotypes/kotypeentry.h"
#include "kotypes/komagic.h"
#include "kotypes/memfile.h"
