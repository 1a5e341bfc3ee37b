#include "segmented/segmented_download.h"

// Not built yet: declining sends every payload through the single stream.
bool downloadSegmented() {
    return false;
}
