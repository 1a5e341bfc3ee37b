/*
 * Defines the shared record, initialised with the compiled-in release's size, digest and URL.
 */
#include "core/job_state.h"

JobState jobState;
