#pragma once
// Umbrella header of libkocore.
#include "kocore/bytecopy.h"
#include "kocore/clist.h"
#include "kocore/kobase.h"
#include "kocore/koconfig.h"
#include "kocore/kocritsect.h"
#include "kocore/koerror.h"
#include "kocore/komemory.h"
#include "kocore/koroot.h"
#include "kocore/koversion.h"
#include "kocore/llist.h"
#include "kocore/rle.h"
#include "kocore/vio.h"
