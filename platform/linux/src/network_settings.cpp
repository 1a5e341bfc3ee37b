// The one reader of the network settings (see network_settings.h), kept apart
// so that it can move into the stand-in's settings module as a whole.
#include "network_settings.h"

#include <cstdlib>
#include <cstring>

namespace qm_platform {

NetworkSettings readNetworkSettings() {
    NetworkSettings settings;
    if (const char* value = std::getenv("QM_PLATFORM_CONNECT_TO")) settings.connectTo = value;
    if (const char* value = std::getenv("QM_PLATFORM_NO_POOLING_OPTION")) {
        settings.noPoolingOption = std::strcmp(value, "1") == 0;
    }
    if (const char* value = std::getenv("SSL_CERT_FILE")) settings.caFile = value;
    return settings;
}

}  // namespace qm_platform
