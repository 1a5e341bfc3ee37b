// SIDs, ACLs and security descriptors in Windows' binary layout, shared by the
// advapi32 calls (security.cpp), SDDL (sddl.cpp) and the planting tool. Everything here works on byte vectors the caller owns.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace qm_platform {

using Bytes = std::vector<BYTE>;

inline constexpr size_t sidHeaderSize = 8;  // revision, count, 6-byte authority
inline constexpr BYTE maxSubAuthorities = 15;
inline constexpr size_t relativeHeaderSize = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
inline constexpr size_t guidSize = sizeof(GUID);

Bytes makeSid(uint64_t authority, std::initializer_list<DWORD> subAuthorities);
// A well-formed SID lying within the first `available` bytes.
bool validSidIn(const BYTE* sid, size_t available);
size_t sidLength(const BYTE* sid);
bool sameSid(const BYTE* first, const BYTE* second);

bool isObjectAceType(BYTE type);
bool isCallbackAceType(BYTE type);
// Types whose body is a mask and a SID (plus GUIDs for object types, and
// application data after the SID for callback types).
bool aceTypeHasSid(BYTE type);

// One ACE, read out of a validated ACL. Pointers point into the ACL.
struct AceView {
    BYTE type = 0;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    DWORD objectFlags = 0;  // object types only
    const BYTE* objectType = nullptr;
    const BYTE* inheritedObjectType = nullptr;
    const BYTE* sid = nullptr;
    const BYTE* applicationData = nullptr;  // what follows the SID up to AceSize
    size_t applicationDataSize = 0;
};
// False for a type without a SID; `ace` must lie in a validated ACL.
bool readAce(const BYTE* ace, AceView& view);

// ACL of Windows' layout: revision ACL_REVISION, or ACL_REVISION_DS once an
// object ACE is added, sized exactly to its ACEs.
class AclBuilder {
public:
    void add(BYTE type, BYTE flags, ACCESS_MASK mask, const Bytes& sid, const GUID* objectType = nullptr,
             const GUID* inheritedObjectType = nullptr, const Bytes& applicationData = {});
    Bytes finish() const;
    // Sizes and counts are 16-bit fields.
    bool tooLarge() const { return aceTooLarge_ || aces_.size() + sizeof(ACL) > 0xFFFF || count_ > 0xFFFF; }

private:
    Bytes aces_;
    size_t count_ = 0;
    bool aceTooLarge_ = false;
    BYTE revision_ = ACL_REVISION;
};

// A well-formed ACL (revision, size, every ACE and the SIDs inside them)
// lying within the first `available` bytes.
bool validAclIn(const BYTE* acl, size_t available);

// The parts of a descriptor; pointers point into memory the caller keeps.
// A DACL or SACL flagged present with a null pointer is a null ACL.
struct SecurityParts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    const BYTE* owner = nullptr;
    const BYTE* group = nullptr;
    const BYTE* sacl = nullptr;
    const BYTE* dacl = nullptr;
};

// Reads and validates a self-relative descriptor of `size` bytes.
bool readSelfRelative(const BYTE* descriptor, size_t size, SecurityParts& parts);
// Reads and validates a descriptor of either form whose size is not known.
bool readAnyDescriptor(const void* descriptor, SecurityParts& parts);
// Self-relative bytes, laid out as Windows does: header, SACL, DACL, owner, group.
Bytes selfRelativeDescriptor(const SecurityParts& parts);
// Offsets of the parts inside a descriptor made by selfRelativeDescriptor.
const SECURITY_DESCRIPTOR_RELATIVE& relativeHeader(const Bytes& descriptor);

// A malloc'd copy, so that LocalFree releases it; null when out of memory.
void* mallocCopy(const void* bytes, size_t size);

// The descriptor of an entry without a stored one, from its POSIX owner,
// group and mode bits: uid 0 is Administrators, gid 0 LocalSystem, other ids
// S-1-5-21-0-0-0-id; allow ACEs for owner, group and Everyone from rwx.
Bytes derivedSecurityDescriptor(uid_t owner, gid_t group, mode_t mode);
// The descriptor of an entry, stored or derived, following a symbolic link at
// the end as GetNamedSecurityInfoW does. Returns a Windows error code.
DWORD loadSecurityDescriptor(const std::string& linuxPath, Bytes& descriptor);

// SDDL (sddl.cpp). Text parsers return false for malformed text.
bool sidFromText(std::wstring_view text, Bytes& sid);
std::wstring sidText(const BYTE* sid);            // S-1-...
std::wstring sidAliasOrText(const BYTE* sid);     // "BA", or S-1-... for SIDs without an abbreviation
// False with ERROR_INVALID_PARAMETER for malformed text, and with
// ERROR_NOT_SUPPORTED for a conditional expression: callback ACEs come
// without one, or are planted as bytes (qm-platform sd set-hex).
bool descriptorFromSddl(std::wstring_view text, Bytes& descriptor, DWORD& error);
// False (with a Windows error) for an ACE that SDDL cannot express, and with
// ERROR_NOT_SUPPORTED for a callback ACE that carries application data.
bool descriptorToSddl(const SecurityParts& parts, SECURITY_INFORMATION information, std::wstring& text,
                      DWORD& error);

}  // namespace qm_platform
