// SDDL conversions of advapi32.
#pragma once
#include <windows.h>

#define SDDL_REVISION_1 1

extern "C" {
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor, PULONG size);

// Called by the tests and qm-platform only, never by the program (see the
// same section of windows.h).
BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                                 SECURITY_INFORMATION information, LPWSTR* text,
                                                                 PULONG length);
}
