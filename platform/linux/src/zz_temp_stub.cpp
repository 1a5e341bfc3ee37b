/*
 * Storing a descriptor fails here with error 50, whatever the input.
 */
#include "internal.h"
namespace qm_platform {
bool storeSecurityDescriptor(const std::string&, PSECURITY_DESCRIPTOR, DWORD& error) { error = 50; return false; }
}
