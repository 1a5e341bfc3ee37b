// The release URL policy: JobState.sourceUrl must be the compiled-in release
// URL. Throws a configuration Failure otherwise; touches no file or network.
#pragma once

void validateSourceUrl();
