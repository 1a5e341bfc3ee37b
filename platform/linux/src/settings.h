// The stand-in's own settings: the QM_PLATFORM_* environment variables that
// tests use to build a machine. This is the one place that reads them; each
// call reads afresh, since tests change them between cases.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm_platform {

// QM_PLATFORM_DRIVE_C: the Linux directory that is drive C:, without
// trailing slashes; empty if unset.
std::string driveCDirectory();

// QM_PLATFORM_EVENT_DIR: where named events live; empty if unset.
std::string eventDirectory();

// QM_PLATFORM_DRIVE_TYPES ("D=removable,E=remote,F=cdrom,G=none"): the
// GetDriveTypeW answer set for a drive letter, if any. Kinds are fixed,
// removable, remote, cdrom, ramdisk and none; another word is DRIVE_UNKNOWN.
std::optional<UINT> driveTypeSetting(wchar_t letter);

// QM_PLATFORM_FAIL_KNOWN_FOLDERS ("ProgramData,ProgramFilesX86"): whether the
// lookup of that known folder is to fail.
bool knownFolderFails(std::string_view name);

// QM_PLATFORM_CONNECT_TO ("HOST:443:127.0.0.1:PORT", as libcurl's
// connect-to); empty if unset.
std::string connectTo();

// QM_PLATFORM_DISK_FREE_BYTES: a cap on the free space GetDiskFreeSpaceExW
// reports for every volume, as a nearly full disk would show it; none if
// unset. Writes are not limited by it.
std::optional<unsigned long long> diskFreeBytesSetting();

// QM_PLATFORM_DISK_FULL_AFTER: the disk fills once that many more bytes have
// been written to files (resource_faults.h); none if unset or not a plain
// decimal number.
std::optional<unsigned long long> diskFullAfterSetting();

// QM_PLATFORM_OUT_OF_HANDLES_AFTER: the process runs out of handles once
// that many bytes have been written to files (resource_faults.h); none if
// unset or not a plain decimal number.
std::optional<unsigned long long> outOfHandlesAfterSetting();

// QM_PLATFORM_FAIL_FLUSH ("payload.part,segment-2.part"): whether
// FlushFileBuffers fails on a file of that name (its last path component,
// exactly as the program names it).
bool flushFailsForName(std::string_view name);

// QM_PLATFORM_POWER_CUT ("FlushFileBuffers:payload.part:2"): the call, the
// file's name (its last path component) and which of those calls, from 1,
// cuts the power (power_cut.h); none if unset or not of that form.
struct PowerCutSetting {
    std::string call;
    std::string name;
    unsigned long long number = 0;
    std::string text;  // the whole setting, which the count belongs to
};
std::optional<PowerCutSetting> powerCutSetting();

// QM_PLATFORM_SLOW_READS ("payload.7z,segment-0.part:50"): the ms that each
// ReadFile of a file of one of those names (its last path component) waits
// first; 0 for any other file, or when the setting is not names, a colon and
// a plain decimal number.
unsigned readDelayMsForName(std::string_view name);

// QM_PLATFORM_FAIL_ALLOCATION_OF: the size in bytes of the allocations that
// fail (resource_faults.h); 0 if unset or not a plain decimal number. Unlike
// the others, read once, by the first operator new, and without allocating.
size_t failingAllocationSizeSetting();

// QM_PLATFORM_NO_POOLING_OPTION: "1" makes WinHTTP option 195 unknown
// (12009); "87" has it refused as an invalid parameter (87). Both are ways
// in which a WinHTTP can say that it has no private connection pools.
bool noPoolingOption();
bool poolingOptionInvalidParameter();

// QM_PLATFORM_REGISTRY: the directory of the emulated machine's registry
// store (proxy_settings.h), without trailing slashes; empty if unset: the
// machine has no proxy settings.
std::string registryDirectory();

// SSL_CERT_FILE: the only CA bundle WinHTTP trusts when set; else the
// system's store. Empty if unset.
std::string caFile();

// WinHTTP's default receive-response timeout, the bound on the wait for a
// whole response head: 90 s, or QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS (a
// positive number of ms) so that a test need not wait that long.
inline constexpr DWORD defaultReceiveResponseTimeoutMs = 90000;
DWORD receiveResponseTimeoutMs();

// What one WinHTTP session works with, read afresh by each WinHttpOpen so
// that a test can change the settings between sessions.
struct NetworkSettings {
    std::string connectTo;
    bool noPoolingOption = false;
    bool poolingOptionInvalidParameter = false;
    std::string caFile;
    DWORD receiveResponseTimeoutMs = defaultReceiveResponseTimeoutMs;
};
NetworkSettings readNetworkSettings();

}  // namespace qm_platform
