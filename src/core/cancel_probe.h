// The cancellation probe: throws the cancelled Failure (2, 1223) once the
// installer's event is signalled. Safe from any thread.
#pragma once

void throwIfCancelled();
