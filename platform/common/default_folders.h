// The folders of a default Windows installation on drive C: and the security
// descriptors Windows gives them. Both emulated machines lay them down: the
// stand-in's (qm-platform machine init) and a Wine prefix whose wineserver
// keeps descriptors (qm-wine-machine machine init), so that what the program
// trusts there does not depend on the Linux user who runs the tests.
#pragma once

#define QM_TRUSTED_INSTALLER_SID L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

namespace qm_default_folders {

struct DefaultFolder {
    const wchar_t* path;
    const wchar_t* sddl;
};

// Authenticated Users may add folders to the root (0x4, container inherit)
// and modify what lies below them (inherit-only); Users may create files and
// folders in ProgramData (0x116); Program Files is TrustedInstaller's.
inline constexpr const wchar_t* rootSddl =
    L"O:" QM_TRUSTED_INSTALLER_SID L"G:" QM_TRUSTED_INSTALLER_SID
    L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;CI;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)";
inline constexpr const wchar_t* programDataSddl =
    L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
inline constexpr const wchar_t* programFilesSddl =
    L"O:" QM_TRUSTED_INSTALLER_SID L"G:" QM_TRUSTED_INSTALLER_SID L"D:P(A;;FA;;;" QM_TRUSTED_INSTALLER_SID
    L")(A;CIIO;GA;;;" QM_TRUSTED_INSTALLER_SID
    L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)";

// Parents before children.
inline constexpr DefaultFolder defaultFolders[] = {
    {L"C:\\", rootSddl},
    {L"C:\\ProgramData", programDataSddl},
    {L"C:\\Program Files", programFilesSddl},
    {L"C:\\Program Files (x86)", programFilesSddl},
};

}  // namespace qm_default_folders
