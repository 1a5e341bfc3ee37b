// The payload over four parallel ranged connections, assembled into
// "payload.part". True when the file holds the assembled payload; false when
// the segmented path cannot be used here (the caller then runs the single
// stream in the same attempt); throws Failure otherwise.
#pragma once

#include "core/job_config.h"
#include "report/progress.h"
#include "storage/cache_paths.h"

bool downloadSegmented(const JobConfig& config, const CachePaths& paths, ProgressReporter& progress);
