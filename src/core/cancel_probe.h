// The cancellation probe. The installer's event is the one process-wide
// handle the product keeps: every loop on every thread asks it, and it stays
// open until the process ends.
#pragma once

#include "core/owner.h"

// Hands the opened event to the probe; an empty owner means "no event".
void installCancelEvent(EventHandle event);
// The event the probe asks (null when none), for a test to look at.
HANDLE cancelEventHandle();

// Throws cancelled 1223 once the installer's event is signalled.
void throwIfCancelled();
