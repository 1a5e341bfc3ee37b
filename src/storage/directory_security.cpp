/*
 * Decides whether a directory's owner and DACL keep control of it in trusted hands.
 * verifyDirectorySecurity reads both and turns a refusal into an exception, while
 * isAcceptableSecurity judges them without touching the file system and stops at the first entry
 * that breaks a rule. The DirectoryTrust argument sets who is trusted, which rights matter and
 * whether inherit-only entries count.
 */
#include "storage/directory_security.h"

#include <cstddef>

#include "core/failure.h"
#include "core/owner.h"

namespace {

// Kept as text because CreateWellKnownSid has no type for this account.
constexpr const wchar_t* trustedInstallerSid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// SECURITY_MAX_SID_SIZE has room for the largest SID, so no size query is needed; the alignment
// suits the DWORD fields inside a SID.
struct WellKnownSid {
    alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
    PSID get() { return bytes; }
};

void buildWellKnownSid(WELL_KNOWN_SID_TYPE type, WellKnownSid& sid) {
    DWORD size = sizeof(sid.bytes);
    if (!CreateWellKnownSid(type, nullptr, sid.get(), &size)) raiseLastError();
}

// The SID of an allow ACE, or null when the ACE is too short to hold a valid
// one: a malformed ACE must not be read past its end.
PSID sidOfAllowedAce(const ACE_HEADER* header) {
    constexpr size_t sidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
    // The fixed head of a SID takes 8 bytes and holds its sub-authority count, which the calls
    // below read; it must lie inside the ACE first.
    if (header->AceSize < sidOffset + 8) return nullptr;
    auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    // With AceSize 20, 12 bytes remain after the offset: a SID with one sub-authority (12 bytes)
    // fits, one with two (16) is refused. GetLengthSid means something only for a valid SID, hence
    // the order.
    if (!IsValidSid(sid) || GetLengthSid(sid) > header->AceSize - sidOffset) return nullptr;
    return sid;
}

}  // namespace

bool isAcceptableSecurity(PSID owner, PACL dacl, DirectoryTrust trust) {
    WellKnownSid administrators, localSystem;
    buildWellKnownSid(WinBuiltinAdministratorsSid, administrators);
    buildWellKnownSid(WinLocalSystemSid, localSystem);
    LocalMemory<PSID> trustedInstaller;
    if (trust.trustTrustedInstaller && !ConvertStringSidToSidW(trustedInstallerSid, trustedInstaller.put())) {
        raiseLastError();
    }
    auto trusted = [&](PSID sid) {
        return EqualSid(sid, administrators.get()) || EqualSid(sid, localSystem.get()) ||
               (trustedInstaller.valid() && EqualSid(sid, trustedInstaller.get()));
    };

    // A missing (null) DACL grants everyone everything.
    if (owner == nullptr || dacl == nullptr || !trusted(owner)) return false;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, index, &ace)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Skipped before the type is looked at, so under this setting even an inherit-only ACE of
        // a refused type does no harm to the verdict.
        if (trust.ignoreInheritOnly && (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE: {
            PSID sid = sidOfAllowedAce(header);
            if (sid == nullptr) return false;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            // An ACE letting Users create files (bit 0x2) fails under writeLikeRights, but passes
            // under ancestorGuardedRights, which lacks that bit.
            if ((allowed->Mask & trust.guardedRights) != 0 && !trusted(sid)) return false;
            break;
        }
        // Conditions and object types are beyond this check: refuse them.
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            return false;
        default:
            break;  // deny and audit ACEs take nothing away from the check
        }
    }
    // An empty DACL also ends here: unlike a null one, it grants nobody anything.
    return true;
}

void verifyDirectorySecurity(const std::wstring& path, DirectoryTrust trust) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    // owner and dacl point into this block, so it has to live until the judging is done.
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                               nullptr, &dacl, nullptr, descriptor.put());
    if (status != ERROR_SUCCESS) raiseSystemFailure(status);
    if (!isAcceptableSecurity(owner, dacl, trust)) raiseSystemFailure(ERROR_ACCESS_DENIED);
}
