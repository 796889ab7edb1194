#pragma once
// Umbrella header of libkotypes.
#include "kotypes/kotypeentry.h"
#include "kotypes/komagic.h"
#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"
#include "kotypes/memfile.h"
