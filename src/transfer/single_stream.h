// Fetches the payload, or its missing tail, over one HTTPS request into
// "payload.part", resuming from the file's size when "validator.txt" holds
// the validator of the earlier transfer. Returns only when the file holds
// the payload's size in bytes, flushed; throws Failure otherwise.
#pragma once

#include "core/job_config.h"
#include "report/progress.h"
#include "storage/cache_paths.h"

void downloadSingleStream(const JobConfig& config, const CachePaths& paths, ProgressReporter& progress);
