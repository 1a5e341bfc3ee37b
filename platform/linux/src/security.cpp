// SIDs, ACLs and self-relative security descriptors with Windows' layout, and
// their storage with files: an extended attribute holding the self-relative
// bytes, or, without one, a descriptor derived from the POSIX owner and mode.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <bit>
#include <cstring>

#include <aclapi.h>

#include "security.h"

namespace qm_platform {
namespace {

// Windows' absolute SECURITY_DESCRIPTOR (40 bytes on x64); only read here.
struct AbsoluteDescriptor {
    // The first three fields match the self-relative header, so Control can be read at the same
    // offset before the form is known. Padding then aligns the pointers to byte 8, and four of
    // them make up the 40 bytes.
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};

// Copies the value out, because a structure may start at any byte of the buffer and a direct cast
// could be misaligned.
template <typename T>
T readAt(const BYTE* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

template <typename T>
void append(Bytes& out, const T& value) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Trusts the header, so the ACL must have passed validAclIn(). The size covers the ACL header and
// its ACEs.
size_t aclSize(const BYTE* acl) {
    return readAt<ACL>(acl).AclSize;
}

// Offset of the SID inside an ACE of a type that has one.
size_t sidOffset(const BYTE* ace) {
    if (!isObjectAceType(ace[0])) return offsetof(ACCESS_ALLOWED_ACE, SidStart);
    const DWORD flags = readAt<DWORD>(ace + offsetof(ACCESS_ALLOWED_OBJECT_ACE, Flags));
    // Each GUID is stored only if its flag is set, so the SID of an object ACE starts at byte 12,
    // 28 or 44.
    const int guids = std::popcount(flags & (ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT));
    return offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType) + static_cast<size_t>(guids) * guidSize;
}

bool validAceIn(const BYTE* ace, size_t aceSize) {
    // An ACE of another layout is accepted without a look inside; validAclIn() has checked its
    // size by then.
    if (!aceTypeHasSid(ace[0])) return true;
    const size_t fixed = isObjectAceType(ace[0]) ? offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType)
                                                 : offsetof(ACCESS_ALLOWED_ACE, SidStart);
    // Must precede sidOffset(), which reads the Flags field of an object ACE from this fixed part.
    if (aceSize < fixed) return false;
    const size_t offset = sidOffset(ace);
    return offset <= aceSize && validSidIn(ace + offset, aceSize - offset);
}

// Both forms share revision and control; the rest is offsets or pointers.
bool readDescriptor(const BYTE* descriptor, size_t size, bool sizeKnown, SecurityParts& parts) {
    if (descriptor == nullptr || size < relativeHeaderSize) return false;
    const BYTE revision = descriptor[0];
    if (revision != SECURITY_DESCRIPTOR_REVISION) return false;
    parts = {};
    parts.control = readAt<SECURITY_DESCRIPTOR_CONTROL>(descriptor + offsetof(SECURITY_DESCRIPTOR_RELATIVE, Control));
    const BYTE *owner = nullptr, *group = nullptr, *sacl = nullptr, *dacl = nullptr;
    // SIZE_MAX stands for an unknown limit. The checks below then depend on the lengths the parts
    // themselves declare.
    size_t ownerRoom = SIZE_MAX, groupRoom = SIZE_MAX, saclRoom = SIZE_MAX, daclRoom = SIZE_MAX;
    if (parts.control & SE_SELF_RELATIVE) {
        const auto header = readAt<SECURITY_DESCRIPTOR_RELATIVE>(descriptor);
        auto locate = [&](DWORD offset, const BYTE*& part, size_t& room) {
            // Offset 0 means the part is absent. That is no error and leaves the pointer null.
            if (offset == 0) return true;
            // A part may not begin inside the header, nor at or behind the end of the buffer.
            if (offset < relativeHeaderSize || (sizeKnown && offset >= size)) return false;
            part = descriptor + offset;
            room = sizeKnown ? size - offset : SIZE_MAX;
            return true;
        };
        if (!locate(header.Owner, owner, ownerRoom) || !locate(header.Group, group, groupRoom)) return false;
        // An ACL offset counts only if the matching present bit is set; otherwise it is ignored
        // and the part stays null.
        if ((parts.control & SE_SACL_PRESENT) && !locate(header.Sacl, sacl, saclRoom)) return false;
        if ((parts.control & SE_DACL_PRESENT) && !locate(header.Dacl, dacl, daclRoom)) return false;
    } else {
        if (sizeKnown) return false;  // stored descriptors are always self-relative
        const auto header = readAt<AbsoluteDescriptor>(descriptor);
        owner = static_cast<const BYTE*>(header.Owner);
        group = static_cast<const BYTE*>(header.Group);
        if (parts.control & SE_SACL_PRESENT) sacl = reinterpret_cast<const BYTE*>(header.Sacl);
        if (parts.control & SE_DACL_PRESENT) dacl = reinterpret_cast<const BYTE*>(header.Dacl);
    }
    if (owner != nullptr && !validSidIn(owner, ownerRoom)) return false;
    if (group != nullptr && !validSidIn(group, groupRoom)) return false;
    if (sacl != nullptr && !validAclIn(sacl, saclRoom)) return false;
    if (dacl != nullptr && !validAclIn(dacl, daclRoom)) return false;
    // These point into the descriptor and are usable only as long as its memory is. They are
    // filled in after all four checks; on failure the caller should use nothing from parts.
    parts.owner = owner;
    parts.group = group;
    parts.sacl = sacl;
    parts.dacl = dacl;
    return true;
}

// Id 1000 becomes S-1-5-21-0-0-0-1000. Id 0 has no number of its own and becomes the SID the
// caller passes.
Bytes sidOfId(uint32_t id, const Bytes& forZero) {
    return id == 0 ? forZero : makeSid(5, {21, 0, 0, 0, id});
}

// Takes one digit of the mode, 0 to 7. For 6 the result is read and write access plus the right to
// delete the object and its children; 0 gives an empty mask.
ACCESS_MASK rightsOfModeBits(mode_t bits) {
    ACCESS_MASK mask = 0;
    if (bits & 4) mask |= FILE_GENERIC_READ;
    if (bits & 2) mask |= FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD;
    if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
    return mask;
}

struct WellKnownSid {
    int type;  // WELL_KNOWN_SID_TYPE; the header names only those the program uses
    const wchar_t* text;
};

const WellKnownSid wellKnownSids[] = {
    {WinNullSid, L"S-1-0-0"},
    {WinWorldSid, L"S-1-1-0"},
    {WinLocalSid, L"S-1-2-0"},
    {WinCreatorOwnerSid, L"S-1-3-0"},
    {WinCreatorGroupSid, L"S-1-3-1"},
    {5, L"S-1-3-2"},    // WinCreatorOwnerServerSid
    {6, L"S-1-3-3"},    // WinCreatorGroupServerSid
    {7, L"S-1-5"},      // WinNtAuthoritySid
    {8, L"S-1-5-1"},    // WinDialupSid
    {9, L"S-1-5-2"},    // WinNetworkSid
    {10, L"S-1-5-3"},   // WinBatchSid
    {11, L"S-1-5-4"},   // WinInteractiveSid
    {12, L"S-1-5-6"},   // WinServiceSid
    {13, L"S-1-5-7"},   // WinAnonymousSid
    {14, L"S-1-5-8"},   // WinProxySid
    {15, L"S-1-5-9"},   // WinEnterpriseControllersSid
    {16, L"S-1-5-10"},  // WinSelfSid
    {WinAuthenticatedUserSid, L"S-1-5-11"},
    {18, L"S-1-5-12"},  // WinRestrictedCodeSid
    {19, L"S-1-5-13"},  // WinTerminalServerSid
    {20, L"S-1-5-14"},  // WinRemoteLogonIdSid
    {WinLocalSystemSid, L"S-1-5-18"},
    {WinLocalServiceSid, L"S-1-5-19"},
    {WinNetworkServiceSid, L"S-1-5-20"},
    {WinBuiltinDomainSid, L"S-1-5-32"},
    {WinBuiltinAdministratorsSid, L"S-1-5-32-544"},
    {WinBuiltinUsersSid, L"S-1-5-32-545"},
    {28, L"S-1-5-32-546"},  // WinBuiltinGuestsSid
    {29, L"S-1-5-32-547"},  // WinBuiltinPowerUsersSid
    {30, L"S-1-5-32-548"},  // WinBuiltinAccountOperatorsSid
    {31, L"S-1-5-32-549"},  // WinBuiltinSystemOperatorsSid
    {32, L"S-1-5-32-550"},  // WinBuiltinPrintOperatorsSid
    {33, L"S-1-5-32-551"},  // WinBuiltinBackupOperatorsSid
    {34, L"S-1-5-32-552"},  // WinBuiltinReplicatorSid
};

}  // namespace

// The authority is stored in six bytes with the highest first, the subauthorities in host order.
// makeSid(5, {32, 544}) gives 01 02, 00 00 00 00 00 05, 20 00 00 00, 20 02 00 00: 16 bytes for
// S-1-5-32-544.
Bytes makeSid(uint64_t authority, std::initializer_list<DWORD> subAuthorities) {
    Bytes sid;
    sid.push_back(SID_REVISION);
    sid.push_back(static_cast<BYTE>(subAuthorities.size()));
    for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<BYTE>(authority >> shift));
    for (DWORD sub : subAuthorities) append(sid, sub);
    return sid;
}

// The header must fit before revision and count are read, and the count is limited before a length
// is derived from it. With SIZE_MAX as the room only null, revision and count can fail.
bool validSidIn(const BYTE* sid, size_t available) {
    if (sid == nullptr || available < sidHeaderSize) return false;
    if (sid[0] != SID_REVISION || sid[1] > maxSubAuthorities) return false;
    return sidLength(sid) <= available;
}

// Computed from the count in byte 1 without a check, so run validSidIn() first on bytes of unknown
// origin.
size_t sidLength(const BYTE* sid) {
    return sidHeaderSize + sizeof(DWORD) * sid[1];
}

bool sameSid(const BYTE* first, const BYTE* second) {
    // Equal lengths come first so that memcmp stays inside both SIDs.
    return sidLength(first) == sidLength(second) && std::memcmp(first, second, sidLength(first)) == 0;
}

bool isObjectAceType(BYTE type) {
    switch (type) {
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
    case 0xF:   // SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE
    case 0x10:  // SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE
        return true;
    default: return false;
    }
}

// One range covers the plain and the object callback types, since their numbers are adjacent.
bool isCallbackAceType(BYTE type) {
    return type >= ACCESS_ALLOWED_CALLBACK_ACE_TYPE && type <= 0x10;
}

bool aceTypeHasSid(BYTE type) {
    // Compound ACEs (4) have their own layout; 0x12 and later carry more
    // than a SID and are not made here.
    return type <= SYSTEM_MANDATORY_LABEL_ACE_TYPE && type != ACCESS_ALLOWED_COMPOUND_ACE_TYPE;
}

// Reads without bounds checks, so the ACE must belong to an ACL that validAclIn() accepted. The
// view points into the ACE and owns nothing. For a type without the usual SID it returns false and
// leaves the view as it was.
bool readAce(const BYTE* ace, AceView& view) {
    const auto header = readAt<ACE_HEADER>(ace);
    if (!aceTypeHasSid(header.AceType)) return false;
    view = {};
    view.type = header.AceType;
    view.flags = header.AceFlags;
    view.mask = readAt<ACCESS_MASK>(ace + offsetof(ACCESS_ALLOWED_ACE, Mask));
    if (isObjectAceType(view.type)) {
        view.objectFlags = readAt<DWORD>(ace + offsetof(ACCESS_ALLOWED_OBJECT_ACE, Flags));
        const BYTE* guid = ace + offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
        if (view.objectFlags & ACE_OBJECT_TYPE_PRESENT) {
            view.objectType = guid;
            // Advances only past a GUID that is there: with the inherited type alone, that GUID
            // sits in the first place.
            guid += guidSize;
        }
        if (view.objectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT) view.inheritedObjectType = guid;
    }
    view.sid = ace + sidOffset(ace);
    const size_t used = sidOffset(ace) + sidLength(view.sid);
    view.applicationData = ace + used;
    // Everything between the SID and AceSize, padding included. In a callback ACE this is the data
    // conditionText() reads. The comparison keeps the subtraction from wrapping.
    view.applicationDataSize = header.AceSize > used ? header.AceSize - used : 0;
    return true;
}

void AclBuilder::add(BYTE type, BYTE flags, ACCESS_MASK mask, const Bytes& sid, const GUID* objectType,
                     const GUID* inheritedObjectType, const Bytes& applicationData) {
    // Reserves room for the header, which is filled in at the end because AceSize is known only
    // after padding.
    Bytes ace(sizeof(ACE_HEADER));
    append(ace, mask);
    if (isObjectAceType(type)) {
        // A single object ACE raises the revision of the whole list, and later plain ACEs do not
        // lower it again.
        revision_ = ACL_REVISION_DS;
        DWORD objectFlags = 0;
        if (objectType != nullptr) objectFlags |= ACE_OBJECT_TYPE_PRESENT;
        if (inheritedObjectType != nullptr) objectFlags |= ACE_INHERITED_OBJECT_TYPE_PRESENT;
        append(ace, objectFlags);
        if (objectType != nullptr) append(ace, *objectType);
        if (inheritedObjectType != nullptr) append(ace, *inheritedObjectType);
    }
    ace.insert(ace.end(), sid.begin(), sid.end());
    ace.insert(ace.end(), applicationData.begin(), applicationData.end());
    // validAclIn() requires ACE sizes divisible by 4. Eight fixed bytes, a 12-byte SID and 5 bytes
    // of data make 25 and are padded to 28.
    ace.resize((ace.size() + 3) & ~size_t{3}, 0);
    // AceSize is 16 bits wide, so 0x10000 would be stored as 0. The flag records that the size did
    // not fit.
    if (ace.size() > 0xFFFF) aceTooLarge_ = true;
    const ACE_HEADER header{type, flags, static_cast<WORD>(ace.size())};
    std::memcpy(ace.data(), &header, sizeof(header));
    aces_.insert(aces_.end(), ace.begin(), ace.end());
    ++count_;
}

// Without ACEs the result is just the ACL header: an empty list, which grants nobody access,
// unlike a null DACL, which restricts nobody.
Bytes AclBuilder::finish() const {
    Bytes acl;
    const ACL header{revision_, 0, static_cast<WORD>(sizeof(ACL) + aces_.size()), static_cast<WORD>(count_), 0};
    append(acl, header);
    acl.insert(acl.end(), aces_.begin(), aces_.end());
    return acl;
}

// Walks exactly AceCount entries, and each must lie inside AclSize. Unused bytes between the last
// ACE and AclSize are allowed.
bool validAclIn(const BYTE* acl, size_t available) {
    if (acl == nullptr || available < sizeof(ACL)) return false;
    const auto header = readAt<ACL>(acl);
    if (header.AclRevision < ACL_REVISION || header.AclRevision > ACL_REVISION_DS) return false;
    if (header.AclSize < sizeof(ACL) || header.AclSize > available || header.AclSize % 4 != 0) return false;
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < header.AceCount; ++i) {
        if (offset + sizeof(ACE_HEADER) > header.AclSize) return false;
        const auto ace = readAt<ACE_HEADER>(acl + offset);
        // The minimum size also guarantees progress; an ACE of size 0 would leave the offset where
        // it is.
        if (ace.AceSize < sizeof(ACE_HEADER) || ace.AceSize % 4 != 0 || offset + ace.AceSize > header.AclSize) {
            return false;
        }
        if (!validAceIn(acl + offset, ace.AceSize)) return false;
        offset += ace.AceSize;
    }
    return true;
}

// For bytes with a known length, such as a stored attribute: offsets and part lengths are checked
// against size. The parts point into the buffer, which must outlive them.
bool readSelfRelative(const BYTE* descriptor, size_t size, SecurityParts& parts) {
    return readDescriptor(descriptor, size, true, parts) && (parts.control & SE_SELF_RELATIVE);
}

// For descriptors in memory, whose length is not passed along. Both forms are accepted, and the
// caller answers for the memory behind the pointer.
bool readAnyDescriptor(const void* descriptor, SecurityParts& parts) {
    return readDescriptor(static_cast<const BYTE*>(descriptor), SIZE_MAX, false, parts);
}

// Part lengths come from the parts themselves, so these must be valid already. The body is built
// separately because the header can be written only once its offsets are known. With no SACL and a
// 28-byte DACL, Dacl is 20 and Owner 48.
Bytes selfRelativeDescriptor(const SecurityParts& parts) {
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    // Resource-manager bits (Sbz1) are not kept.
    header.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((parts.control & ~0x4000) | SE_SELF_RELATIVE);
    Bytes body;
    auto place = [&](const BYTE* part, size_t length, DWORD& offset) {
        // A null part keeps offset 0. If the present bit is set as well, that combination records
        // a null DACL, which differs from having none.
        if (part == nullptr) return;
        offset = static_cast<DWORD>(relativeHeaderSize + body.size());
        body.insert(body.end(), part, part + length);
    };
    if (parts.control & SE_SACL_PRESENT) place(parts.sacl, parts.sacl ? aclSize(parts.sacl) : 0, header.Sacl);
    if (parts.control & SE_DACL_PRESENT) place(parts.dacl, parts.dacl ? aclSize(parts.dacl) : 0, header.Dacl);
    place(parts.owner, parts.owner ? sidLength(parts.owner) : 0, header.Owner);
    place(parts.group, parts.group ? sidLength(parts.group) : 0, header.Group);
    Bytes descriptor;
    append(descriptor, header);
    descriptor.insert(descriptor.end(), body.begin(), body.end());
    return descriptor;
}

// Refers to the vector's own bytes, so it holds only until the vector changes or goes away. The
// vector must contain at least a full header.
const SECURITY_DESCRIPTOR_RELATIVE& relativeHeader(const Bytes& descriptor) {
    return *reinterpret_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor.data());
}

void* mallocCopy(const void* bytes, size_t size) {
    // One byte for an empty request, so that null can only mean that memory ran out.
    void* copy = malloc(size == 0 ? 1 : size);
    if (copy != nullptr && size > 0) std::memcpy(copy, bytes, size);
    return copy;
}

Bytes derivedSecurityDescriptor(uid_t owner, gid_t group, mode_t mode) {
    // User 0 is shown as the Administrators group S-1-5-32-544, and group 0 below as Local System,
    // S-1-5-18.
    const Bytes ownerSid = sidOfId(owner, makeSid(5, {32, 544}));
    const Bytes groupSid = sidOfId(group, makeSid(5, {18}));
    const Bytes everyone = makeSid(1, {0});
    AclBuilder acl;
    const std::pair<const Bytes*, mode_t> entries[] = {
        {&ownerSid, (mode >> 6) & 7}, {&groupSid, (mode >> 3) & 7}, {&everyone, mode & 7}};
    for (const auto& [sid, bits] : entries) {
        const ACCESS_MASK mask = rightsOfModeBits(bits);
        // Digits without rights get no ACE. Mode 0640 yields one entry for the owner and one for
        // the group; mode 0 yields a DACL that is present but empty.
        if (mask != 0) acl.add(ACCESS_ALLOWED_ACE_TYPE, 0, mask, *sid);
    }
    const Bytes dacl = acl.finish();
    // parts only borrows the vectors above, which therefore have to live until
    // selfRelativeDescriptor() has copied them.
    SecurityParts parts;
    parts.control = SE_DACL_PRESENT;
    parts.owner = ownerSid.data();
    parts.group = groupSid.data();
    parts.dacl = dacl.data();
    return selfRelativeDescriptor(parts);
}

DWORD loadSecurityDescriptor(const std::string& linuxPath, Bytes& descriptor) {
    struct stat info{};
    if (stat(linuxPath.c_str(), &info) != 0) return errorForPath(errno, linuxPath);
    Bytes stored;
    for (;;) {
        // With a zero size getxattr only reports the length. The attribute can change before the
        // second call, hence the loop.
        const ssize_t size = getxattr(linuxPath.c_str(), securityAttributeName, nullptr, 0);
        if (size < 0) {
            // No stored descriptor, or a file system without such attributes: both fall back to
            // owner and mode and count as success.
            if (errno == ENODATA || errno == ENOTSUP) {
                descriptor = derivedSecurityDescriptor(info.st_uid, info.st_gid, info.st_mode);
                return ERROR_SUCCESS;
            }
            return errorForPath(errno, linuxPath);
        }
        stored.resize(static_cast<size_t>(size));
        const ssize_t read = getxattr(linuxPath.c_str(), securityAttributeName, stored.data(), stored.size());
        if (read >= 0) {
            // The attribute may have shrunk since its size was asked for.
            stored.resize(static_cast<size_t>(read));
            break;
        }
        if (errno != ERANGE) return errorForPath(errno, linuxPath);  // grown in between: ask again
    }
    SecurityParts parts;
    if (!readSelfRelative(stored.data(), stored.size(), parts)) return ERROR_INVALID_SECURITY_DESCR;
    // Rebuilt rather than returned as stored, so callers get a uniform layout without gaps. The
    // parts still point into stored at this moment.
    descriptor = selfRelativeDescriptor(parts);
    return ERROR_SUCCESS;
}

// Replaces the whole attribute. Parts missing from the given descriptor are not carried over from
// the old one, so a caller changing one part must pass the others along. Either form may be given;
// what is written is self-relative, the form loadSecurityDescriptor() requires.
bool storeSecurityDescriptor(const std::string& linuxPath, PSECURITY_DESCRIPTOR descriptor, DWORD& error) {
    SecurityParts parts;
    if (!readAnyDescriptor(descriptor, parts)) {
        error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    const Bytes bytes = selfRelativeDescriptor(parts);
    // Linux refuses user attributes on a symbolic link itself (EPERM, so 5).
    if (lsetxattr(linuxPath.c_str(), securityAttributeName, bytes.data(), bytes.size(), 0) != 0) {
        error = errorForPath(errno, linuxPath);
        return false;
    }
    return true;
}

}  // namespace qm_platform

using namespace qm_platform;

// The second parameter, a domain SID, is ignored: the table holds complete SIDs that need no
// domain.
extern "C" BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* sidSize) {
    if (sidSize == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    for (const WellKnownSid& known : wellKnownSids) {
        if (known.type != type) continue;
        Bytes bytes;
        sidFromText(known.text, bytes);
        // Tested before the null buffer, so that a caller can pass null with a size of 0 and learn
        // the size needed.
        if (*sidSize < bytes.size()) {
            *sidSize = static_cast<DWORD>(bytes.size());
            return failWith(ERROR_INSUFFICIENT_BUFFER);
        }
        if (sid == nullptr) return failWith(ERROR_INVALID_PARAMETER);
        std::memcpy(sid, bytes.data(), bytes.size());
        *sidSize = static_cast<DWORD>(bytes.size());
        return TRUE;
    }
    return failWith(ERROR_INVALID_PARAMETER);
}

// Null gives FALSE. The length of the memory is unknown, so only the SID's own header can be
// judged.
extern "C" BOOL WINAPI IsValidSid(PSID sid) {
    return validSidIn(static_cast<const BYTE*>(sid), SIZE_MAX) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI EqualSid(PSID first, PSID second) {
    if (!IsValidSid(first) || !IsValidSid(second)) return failWith(ERROR_INVALID_SID);
    // FALSE has two meanings here, unequal and invalid. Clearing the last error lets the caller
    // tell them apart.
    SetLastError(ERROR_SUCCESS);
    return sameSid(static_cast<const BYTE*>(first), static_cast<const BYTE*>(second)) ? TRUE : FALSE;
}

// Apart from null nothing is checked; the length follows from the subauthority count.
extern "C" DWORD WINAPI GetLengthSid(PSID sid) {
    if (sid == nullptr) return 0;
    return static_cast<DWORD>(sidLength(static_cast<const BYTE*>(sid)));
}

// ACEs differ in size, so the one wanted is found by stepping over those before it. The pointer
// handed out lies inside the caller's ACL and is not a copy.
extern "C" BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (acl == nullptr || ace == nullptr || index >= acl->AceCount) return failWith(ERROR_INVALID_PARAMETER);
    BYTE* bytes = reinterpret_cast<BYTE*>(acl);
    size_t offset = sizeof(ACL);
    for (DWORD i = 0;; ++i) {
        // Each header and size is tested again on the way, because the ACL need not have been
        // validated before. A size below the header would also stall the walk.
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) break;
        const WORD size = reinterpret_cast<const ACE_HEADER*>(bytes + offset)->AceSize;
        if (size < sizeof(ACE_HEADER) || offset + size > acl->AclSize) break;
        if (i == index) {
            *ace = bytes + offset;
            return TRUE;
        }
        offset += size;
    }
    SetLastError(ERROR_INVALID_PARAMETER);  // the ACL is shorter than its count
    return FALSE;
}

extern "C" BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    SecurityParts parts;
    if (!readAnyDescriptor(descriptor, parts)) return failWith(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

// Header plus parts: an absolute descriptor with a 16-byte owner and nothing else counts 40 + 16 =
// 56. An invalid descriptor gives 0.
extern "C" DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
    SecurityParts parts;
    if (!readAnyDescriptor(descriptor, parts)) return 0;
    size_t length = (parts.control & SE_SELF_RELATIVE) ? relativeHeaderSize : sizeof(AbsoluteDescriptor);
    if (parts.owner != nullptr) length += sidLength(parts.owner);
    if (parts.group != nullptr) length += sidLength(parts.group);
    if (parts.sacl != nullptr) length += aclSize(parts.sacl);
    if (parts.dacl != nullptr) length += aclSize(parts.dacl);
    return static_cast<DWORD>(length);
}

namespace {

// The owner or DACL field of a descriptor of either form, located as Windows
// locates it: an offset (0 for none) in the self-relative form, a pointer in
// the absolute one. False for a revision other than 1.
bool locatePart(PSECURITY_DESCRIPTOR descriptor, bool dacl, SECURITY_DESCRIPTOR_CONTROL& control, BYTE*& part) {
    BYTE* bytes = static_cast<BYTE*>(descriptor);
    if (bytes == nullptr || bytes[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    control = readAt<SECURITY_DESCRIPTOR_CONTROL>(bytes + offsetof(SECURITY_DESCRIPTOR_RELATIVE, Control));
    if (control & SE_SELF_RELATIVE) {
        const auto header = readAt<SECURITY_DESCRIPTOR_RELATIVE>(bytes);
        const DWORD offset = dacl ? header.Dacl : header.Owner;
        // Only the field is read; the SID or ACL it leads to is not checked here.
        part = offset == 0 ? nullptr : bytes + offset;
    } else {
        const auto header = readAt<AbsoluteDescriptor>(bytes);
        part = static_cast<BYTE*>(dacl ? static_cast<void*>(header.Dacl) : header.Owner);
    }
    return true;
}

}  // namespace

// The owner returned points into the descriptor, or is null if it has none; a missing owner still
// counts as success.
extern "C" BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                                  LPBOOL ownerDefaulted) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    BYTE* part = nullptr;
    if (owner == nullptr || ownerDefaulted == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    if (!locatePart(descriptor, false, control, part)) return failWith(ERROR_UNKNOWN_REVISION);
    *owner = part;
    *ownerDefaulted = (control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

extern "C" BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl,
                                                 LPBOOL daclDefaulted) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    BYTE* part = nullptr;
    if (daclPresent == nullptr || dacl == nullptr || daclDefaulted == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    if (!locatePart(descriptor, true, control, part)) return failWith(ERROR_UNKNOWN_REVISION);
    // Without a DACL the other two outputs are left as they were.
    *daclPresent = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
    // Present with a null pointer means a null DACL, so callers have to look at both outputs
    // before they conclude that there is no DACL.
    if (*daclPresent) {
        *dacl = reinterpret_cast<PACL>(part);
        *daclDefaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    }
    return TRUE;
}

extern "C" DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                                              PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                              PSECURITY_DESCRIPTOR* descriptor) {
    const bool partWanted = owner != nullptr || group != nullptr || dacl != nullptr || sacl != nullptr;
    // The parts point into the descriptor, which only the caller can free.
    if (name == nullptr || type != SE_FILE_OBJECT || (descriptor == nullptr && partWanted)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string path;
    DWORD error = ERROR_SUCCESS;
    if (!linuxPathOf(name, path, error)) return error;
    Bytes whole;
    error = loadSecurityDescriptor(path, whole);
    if (error != ERROR_SUCCESS) return error;
    SecurityParts all;
    // Only locates the parts: loadSecurityDescriptor() has just built these bytes in the
    // self-relative form. The pointers in all refer to whole.
    readSelfRelative(whole.data(), whole.size(), all);

    // Only what was asked for, as Windows returns it.
    SecurityParts wanted;
    // The control bits that describe an ACL travel with it, so that a descriptor without the DACL
    // does not claim one is present.
    const SECURITY_DESCRIPTOR_CONTROL daclBits =
        SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;
    const SECURITY_DESCRIPTOR_CONTROL saclBits =
        SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED;
    if (information & OWNER_SECURITY_INFORMATION) {
        wanted.owner = all.owner;
        wanted.control |= all.control & SE_OWNER_DEFAULTED;
    }
    if (information & GROUP_SECURITY_INFORMATION) {
        wanted.group = all.group;
        wanted.control |= all.control & SE_GROUP_DEFAULTED;
    }
    if (information & DACL_SECURITY_INFORMATION) {
        wanted.dacl = all.dacl;
        wanted.control |= all.control & daclBits;
    }
    if (information & SACL_SECURITY_INFORMATION) {
        wanted.sacl = all.sacl;
        wanted.control |= all.control & saclBits;
    }
    // The check at the top has ruled out wanted parts in this case, so such a call merely tells
    // whether the descriptor can be loaded.
    if (descriptor == nullptr) return ERROR_SUCCESS;
    // Copies the chosen parts while whole, which they point into, is still alive.
    const Bytes result = selfRelativeDescriptor(wanted);
    BYTE* copy = static_cast<BYTE*>(mallocCopy(result.data(), result.size()));
    if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // Offsets in result hold for copy too, as the bytes are identical. All parts lie in that one
    // block, so freeing the descriptor ends the life of the other pointers as well.
    const SECURITY_DESCRIPTOR_RELATIVE& header = relativeHeader(result);
    // A part that was not asked for, or that the file does not have, has offset 0 and comes back
    // as null.
    auto at = [&](DWORD offset) -> BYTE* { return offset == 0 ? nullptr : copy + offset; };
    if (owner != nullptr) *owner = at(header.Owner);
    if (group != nullptr) *group = at(header.Group);
    if (dacl != nullptr) *dacl = reinterpret_cast<PACL>(at(header.Dacl));
    if (sacl != nullptr) *sacl = reinterpret_cast<PACL>(at(header.Sacl));
    *descriptor = copy;
    return ERROR_SUCCESS;
}
