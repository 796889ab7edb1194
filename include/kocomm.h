#pragma once
// Umbrella header of libkocomm.
#include "kocomm/kohostlock.h"
#include "kocomm/kopipe.h"
#include "kocomm/koserver.h"
#include "kocomm/kosocket.h"
#include "kocomm/kostpipe.h"
#include "kocomm/kosuproc.h"
