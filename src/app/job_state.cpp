/*
 * Gives the run record static storage, so its owners release at process exit.
 */
#include "app/job_state.h"

JobState jobState;
