// The metric library in one include: variables and their registry, reducers, recorders, passive
// values, status values, windows, rates and latency recorders.

#pragma once

#include "zvar/latency_recorder.h"
#include "zvar/passive_status.h"
#include "zvar/recorder.h"
#include "zvar/reducer.h"
#include "zvar/status.h"
#include "zvar/variable.h"
#include "zvar/vector.h"
#include "zvar/window.h"
