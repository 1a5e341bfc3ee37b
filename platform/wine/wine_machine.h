// A Wine prefix as the machine of a test (Windows build): the default
// folders' descriptors, planted descriptors, and whether the prefix's
// wineserver keeps descriptors at all. Debian's Wine 8.0 builds each one from
// the Unix owner and mode bits and drops what is set; the server that
// tools/wine/build-server makes stores them (tools/wine/server-stored-sd.patch).
#pragma once

#include <windows.h>

#include <string>

namespace qm_wine_machine {

// Owner, group and DACL of an existing entry (those the descriptor has),
// from SDDL or from a self-relative descriptor, through SetFileSecurityW: under Wine 8.0
// SetNamedSecurityInfoW ignores PROTECTED_DACL_SECURITY_INFORMATION and
// merges the parent's inheritable ACEs. Return 0 or the Windows error.
DWORD setSecurity(const std::wstring& path, const wchar_t* sddl);
DWORD setSecurityBytes(const std::wstring& path, const void* descriptor);

// Owner, group and DACL of an entry as SDDL.
DWORD getSecurity(const std::wstring& path, std::wstring& sddl);

// Makes the default folders where they are missing, gives each its
// descriptor and reads it back; a descriptor that does not read back as set
// fails with ERROR_INVALID_SECURITY_DESCR (a server that keeps nothing).
// `failedPath` names the folder of a failure.
DWORD layDownDefaultFolders(std::wstring& failedPath);

// True when a directory created with a descriptor reads back with its owner.
bool keepsSecurity();

// The proxy settings that WinHTTP's automatic proxy (access type 4) reads, in
// the prefix's registry, written as Windows' own tools write them. The
// machine's: WinHttpSettings under HKLM\...\Internet Settings\Connections,
// in the layout of `netsh winhttp set proxy PROXY BYPASS` on Windows 10
// (reset: `netsh winhttp reset proxy`, direct). The user's: ProxyEnable,
// ProxyServer and ProxyOverride under HKCU\...\Internet Settings, as the
// proxy page of Windows' settings sets them (reset turns ProxyEnable off and
// removes the other two, as qm-platform's does). An empty bypass writes none.
// Return 0 or the Windows error.
DWORD setMachineProxy(const std::wstring& proxy, const std::wstring& bypass);
DWORD resetMachineProxy();
DWORD setUserProxy(const std::wstring& proxy, const std::wstring& bypass);
DWORD resetUserProxy();

}  // namespace qm_wine_machine
