// Pins the Win32 constants and binary layouts the program relies on to the
// Windows SDK's values. The expected numbers are written out from the SDK's
// documentation, so the Linux stand-in's headers cannot drift unnoticed; on
// the Windows build the same rows check the toolchain's headers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/win32.h"

namespace {

// Compares constants, type sizes, field offsets and folder ids with numbers written out by hand.
// Macros turn a name into a table row holding its text, the value the headers give and the
// expected one, and a small loop per table kind checks the rows. The checks run as tests instead
// of stopping the build, so a mismatch is reported by name and the remaining rows are still
// compared. Nothing is shared between tests, and no order is needed.
struct Constant {
    const char* name;
    uint64_t actual;
    // Written as the unsigned 32-bit value, because the actual one passes through DWORD before it
    // is widened. INFINITE is thus 0xFFFFFFFF here, not 64 set bits.
    uint64_t expected;
};

// The value as the program sees it after conversion to the type it is stored
// in (DWORD for most flags), so a sign-extended define counts as a mismatch
// only where the stored bits differ.
#define QM_CONSTANT(name, expected) Constant{#name, static_cast<uint64_t>(static_cast<DWORD>(name)), (expected)}

// Uses EXPECT, not ASSERT, so one run lists all the wrong constants in a table and not just the
// first.
void expectConstants(const std::vector<Constant>& rows) {
    for (const Constant& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.actual, row.expected) << row.name;
    }
}

// Several masks are sums of others in the table, so one wrong bit can show up in more than one
// row. FILE_GENERIC_READ, 0x00120089, is SYNCHRONIZE 0x00100000, READ_CONTROL 0x00020000, and the
// file rights 0x80, 0x08 and 0x01. FILE_ALL_ACCESS is STANDARD_RIGHTS_REQUIRED, SYNCHRONIZE and
// the nine low file bits 0x1FF.
TEST(Win32Layout, AccessRights) {
    // Equal values in neighbouring rows are intended: bit 0x0001 means reading data on a file and
    // listing entries on a directory, and 0x0002, 0x0004 and 0x0020 are paired in the same way.
    expectConstants({
        QM_CONSTANT(DELETE, 0x00010000),
        QM_CONSTANT(READ_CONTROL, 0x00020000),
        QM_CONSTANT(WRITE_DAC, 0x00040000),
        QM_CONSTANT(WRITE_OWNER, 0x00080000),
        QM_CONSTANT(SYNCHRONIZE, 0x00100000),
        QM_CONSTANT(STANDARD_RIGHTS_REQUIRED, 0x000F0000),
        QM_CONSTANT(STANDARD_RIGHTS_READ, 0x00020000),
        QM_CONSTANT(STANDARD_RIGHTS_WRITE, 0x00020000),
        QM_CONSTANT(STANDARD_RIGHTS_EXECUTE, 0x00020000),
        QM_CONSTANT(STANDARD_RIGHTS_ALL, 0x001F0000),
        QM_CONSTANT(ACCESS_SYSTEM_SECURITY, 0x01000000),
        QM_CONSTANT(MAXIMUM_ALLOWED, 0x02000000),
        QM_CONSTANT(GENERIC_ALL, 0x10000000),
        QM_CONSTANT(GENERIC_EXECUTE, 0x20000000),
        QM_CONSTANT(GENERIC_WRITE, 0x40000000),
        QM_CONSTANT(GENERIC_READ, 0x80000000),
        QM_CONSTANT(FILE_READ_DATA, 0x0001),
        QM_CONSTANT(FILE_LIST_DIRECTORY, 0x0001),
        QM_CONSTANT(FILE_WRITE_DATA, 0x0002),
        QM_CONSTANT(FILE_ADD_FILE, 0x0002),
        QM_CONSTANT(FILE_APPEND_DATA, 0x0004),
        QM_CONSTANT(FILE_ADD_SUBDIRECTORY, 0x0004),
        QM_CONSTANT(FILE_READ_EA, 0x0008),
        QM_CONSTANT(FILE_WRITE_EA, 0x0010),
        QM_CONSTANT(FILE_EXECUTE, 0x0020),
        QM_CONSTANT(FILE_TRAVERSE, 0x0020),
        QM_CONSTANT(FILE_DELETE_CHILD, 0x0040),
        QM_CONSTANT(FILE_READ_ATTRIBUTES, 0x0080),
        QM_CONSTANT(FILE_WRITE_ATTRIBUTES, 0x0100),
        QM_CONSTANT(FILE_ALL_ACCESS, 0x001F01FF),
        QM_CONSTANT(FILE_GENERIC_READ, 0x00120089),
        QM_CONSTANT(FILE_GENERIC_WRITE, 0x00120116),
        QM_CONSTANT(FILE_GENERIC_EXECUTE, 0x001200A0),
        QM_CONSTANT(EVENT_MODIFY_STATE, 0x0002),
        QM_CONSTANT(EVENT_ALL_ACCESS, 0x001F0003),
    });
}

// Share modes, attributes and move flags are bits that can be combined, while the creation modes 1
// to 5 and the seek origins 0 to 2 are plain choices and must not be ORed together.
TEST(Win32Layout, FileOpenAndMoveFlags) {
    // INVALID_FILE_ATTRIBUTES has all its bits set, so it also appears to carry
    // FILE_ATTRIBUTE_DIRECTORY (0xFFFFFFFF & 0x10 is 0x10). Code has to compare with it before
    // testing single attributes. MAX_PATH counts the terminating NUL, which leaves 259 characters.
    expectConstants({
        QM_CONSTANT(FILE_SHARE_READ, 0x1),
        QM_CONSTANT(FILE_SHARE_WRITE, 0x2),
        QM_CONSTANT(FILE_SHARE_DELETE, 0x4),
        QM_CONSTANT(CREATE_NEW, 1),
        QM_CONSTANT(CREATE_ALWAYS, 2),
        QM_CONSTANT(OPEN_EXISTING, 3),
        QM_CONSTANT(OPEN_ALWAYS, 4),
        QM_CONSTANT(TRUNCATE_EXISTING, 5),
        QM_CONSTANT(FILE_ATTRIBUTE_READONLY, 0x1),
        QM_CONSTANT(FILE_ATTRIBUTE_HIDDEN, 0x2),
        QM_CONSTANT(FILE_ATTRIBUTE_SYSTEM, 0x4),
        QM_CONSTANT(FILE_ATTRIBUTE_DIRECTORY, 0x10),
        QM_CONSTANT(FILE_ATTRIBUTE_ARCHIVE, 0x20),
        QM_CONSTANT(FILE_ATTRIBUTE_NORMAL, 0x80),
        QM_CONSTANT(FILE_ATTRIBUTE_REPARSE_POINT, 0x400),
        QM_CONSTANT(INVALID_FILE_ATTRIBUTES, 0xFFFFFFFF),
        QM_CONSTANT(FILE_FLAG_WRITE_THROUGH, 0x80000000),
        QM_CONSTANT(FILE_FLAG_BACKUP_SEMANTICS, 0x02000000),
        QM_CONSTANT(FILE_FLAG_OPEN_REPARSE_POINT, 0x00200000),
        QM_CONSTANT(FILE_BEGIN, 0),
        QM_CONSTANT(FILE_CURRENT, 1),
        QM_CONSTANT(FILE_END, 2),
        QM_CONSTANT(MOVEFILE_REPLACE_EXISTING, 0x1),
        QM_CONSTANT(MOVEFILE_COPY_ALLOWED, 0x2),
        QM_CONSTANT(MOVEFILE_WRITE_THROUGH, 0x8),
        QM_CONSTANT(SYMBOLIC_LINK_FLAG_DIRECTORY, 0x1),
        QM_CONSTANT(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, 0x2),
        QM_CONSTANT(MAX_PATH, 260),
    });
}

// WAIT_FAILED and INFINITE share the value 0xFFFFFFFF without conflict, as one is a wait's result
// and the other a timeout passed in. WAIT_OBJECT_0 is 0, so a wait result cannot be tested as if
// it were a BOOL.
TEST(Win32Layout, DrivesWaitsAndProcessSetUp) {
    // STD_OUTPUT_HANDLE is -11 stored in a DWORD: 0x100000000 - 11 = 0xFFFFFFF5. S_OK is 0 too, so
    // success for an HRESULT is the value that means failure for a BOOL.
    expectConstants({
        QM_CONSTANT(DRIVE_UNKNOWN, 0),
        QM_CONSTANT(DRIVE_NO_ROOT_DIR, 1),
        QM_CONSTANT(DRIVE_REMOVABLE, 2),
        QM_CONSTANT(DRIVE_FIXED, 3),
        QM_CONSTANT(DRIVE_REMOTE, 4),
        QM_CONSTANT(DRIVE_CDROM, 5),
        QM_CONSTANT(DRIVE_RAMDISK, 6),
        QM_CONSTANT(WAIT_OBJECT_0, 0),
        QM_CONSTANT(WAIT_ABANDONED, 0x80),
        QM_CONSTANT(WAIT_TIMEOUT, 0x102),
        QM_CONSTANT(WAIT_FAILED, 0xFFFFFFFF),
        QM_CONSTANT(INFINITE, 0xFFFFFFFF),
        QM_CONSTANT(STD_OUTPUT_HANDLE, 0xFFFFFFF5),
        QM_CONSTANT(LOAD_LIBRARY_SEARCH_SYSTEM32, 0x800),
        QM_CONSTANT(SEM_FAILCRITICALERRORS, 0x1),
        QM_CONSTANT(SEM_NOGPFAULTERRORBOX, 0x2),
        QM_CONSTANT(CP_UTF8, 65001),
        QM_CONSTANT(S_OK, 0),
    });
}

// Some codes are close in meaning but differ in number, such as ERROR_FILE_EXISTS (80) and
// ERROR_ALREADY_EXISTS (183), or ERROR_NOT_ENOUGH_MEMORY (8) and ERROR_OUTOFMEMORY (14). Code that
// branches on one does not catch the other, so they are pinned separately.
TEST(Win32Layout, ErrorCodes) {
    // The URL policy tests compare against 87, 122, 12005 and 12006 by name. Those names are tied
    // to their numbers here, without which a wrong define could agree with itself on both sides of
    // such a test.
    expectConstants({
        QM_CONSTANT(ERROR_SUCCESS, 0),
        QM_CONSTANT(ERROR_INVALID_FUNCTION, 1),
        QM_CONSTANT(ERROR_FILE_NOT_FOUND, 2),
        QM_CONSTANT(ERROR_PATH_NOT_FOUND, 3),
        QM_CONSTANT(ERROR_TOO_MANY_OPEN_FILES, 4),
        QM_CONSTANT(ERROR_ACCESS_DENIED, 5),
        QM_CONSTANT(ERROR_INVALID_HANDLE, 6),
        QM_CONSTANT(ERROR_NOT_ENOUGH_MEMORY, 8),
        QM_CONSTANT(ERROR_INVALID_DATA, 13),
        QM_CONSTANT(ERROR_OUTOFMEMORY, 14),
        QM_CONSTANT(ERROR_NOT_SAME_DEVICE, 17),
        QM_CONSTANT(ERROR_WRITE_PROTECT, 19),
        QM_CONSTANT(ERROR_CRC, 23),
        QM_CONSTANT(ERROR_SHARING_VIOLATION, 32),
        QM_CONSTANT(ERROR_LOCK_VIOLATION, 33),
        QM_CONSTANT(ERROR_HANDLE_EOF, 38),
        QM_CONSTANT(ERROR_NOT_SUPPORTED, 50),
        QM_CONSTANT(ERROR_FILE_EXISTS, 80),
        QM_CONSTANT(ERROR_INVALID_PARAMETER, 87),
        QM_CONSTANT(ERROR_DISK_FULL, 112),
        QM_CONSTANT(ERROR_CALL_NOT_IMPLEMENTED, 120),
        QM_CONSTANT(ERROR_INSUFFICIENT_BUFFER, 122),
        QM_CONSTANT(ERROR_INVALID_NAME, 123),
        QM_CONSTANT(ERROR_DIR_NOT_EMPTY, 145),
        QM_CONSTANT(ERROR_BAD_PATHNAME, 161),
        QM_CONSTANT(ERROR_BUSY, 170),
        QM_CONSTANT(ERROR_ALREADY_EXISTS, 183),
        QM_CONSTANT(ERROR_FILENAME_EXCED_RANGE, 206),
        QM_CONSTANT(ERROR_DIRECTORY, 267),
        QM_CONSTANT(ERROR_CANCELLED, 1223),
        QM_CONSTANT(ERROR_PRIVILEGE_NOT_HELD, 1314),
        QM_CONSTANT(ERROR_NONE_MAPPED, 1332),
        QM_CONSTANT(ERROR_INVALID_ACL, 1336),
        QM_CONSTANT(ERROR_INVALID_SID, 1337),
        QM_CONSTANT(ERROR_INVALID_SECURITY_DESCR, 1338),
        QM_CONSTANT(ERROR_TIMEOUT, 1460),
        QM_CONSTANT(ERROR_CANT_RESOLVE_FILENAME, 1921),
        QM_CONSTANT(ERROR_WINHTTP_INVALID_URL, 12005),
        QM_CONSTANT(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 12006),
        QM_CONSTANT(ERROR_WINHTTP_INVALID_OPTION, 12009),
    });
}

// The ACE type decides how the bytes after the mask are read. Object types (5 to 8, 0xB and 0xC)
// have flags and optional GUIDs before the SID, while types 0, 1, 9 and 0xA have the SID right
// after the mask. A wrong type number would make a walker read a SID from the wrong place.
// SECURITY_MAX_SID_SIZE is 8 bytes of header plus 15 sub-authorities of 4 bytes, which is 68.
TEST(Win32Layout, SecurityConstants) {
    // Equal numbers here often belong to different fields: 0x10 is INHERITED_ACE in an ACE's flags
    // and SE_SACL_PRESENT in a descriptor's control word. The well-known SID types are positions
    // in an enum, and the rows jump from 4 to 17, so a header that lists only some members must
    // number them explicitly.
    expectConstants({
        QM_CONSTANT(SID_REVISION, 1),
        QM_CONSTANT(SECURITY_MAX_SID_SIZE, 68),
        QM_CONSTANT(ACL_REVISION, 2),
        QM_CONSTANT(ACL_REVISION_DS, 4),
        QM_CONSTANT(SECURITY_DESCRIPTOR_REVISION, 1),
        QM_CONSTANT(SDDL_REVISION_1, 1),
        QM_CONSTANT(ACCESS_ALLOWED_ACE_TYPE, 0x0),
        QM_CONSTANT(ACCESS_DENIED_ACE_TYPE, 0x1),
        QM_CONSTANT(SYSTEM_AUDIT_ACE_TYPE, 0x2),
        QM_CONSTANT(SYSTEM_ALARM_ACE_TYPE, 0x3),
        QM_CONSTANT(ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0x4),
        QM_CONSTANT(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0x5),
        QM_CONSTANT(ACCESS_DENIED_OBJECT_ACE_TYPE, 0x6),
        QM_CONSTANT(SYSTEM_AUDIT_OBJECT_ACE_TYPE, 0x7),
        QM_CONSTANT(SYSTEM_ALARM_OBJECT_ACE_TYPE, 0x8),
        QM_CONSTANT(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0x9),
        QM_CONSTANT(ACCESS_DENIED_CALLBACK_ACE_TYPE, 0xA),
        QM_CONSTANT(ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, 0xB),
        QM_CONSTANT(ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE, 0xC),
        QM_CONSTANT(OBJECT_INHERIT_ACE, 0x01),
        QM_CONSTANT(CONTAINER_INHERIT_ACE, 0x02),
        QM_CONSTANT(NO_PROPAGATE_INHERIT_ACE, 0x04),
        QM_CONSTANT(INHERIT_ONLY_ACE, 0x08),
        QM_CONSTANT(INHERITED_ACE, 0x10),
        QM_CONSTANT(SUCCESSFUL_ACCESS_ACE_FLAG, 0x40),
        QM_CONSTANT(FAILED_ACCESS_ACE_FLAG, 0x80),
        QM_CONSTANT(ACE_OBJECT_TYPE_PRESENT, 0x1),
        QM_CONSTANT(ACE_INHERITED_OBJECT_TYPE_PRESENT, 0x2),
        QM_CONSTANT(SE_OWNER_DEFAULTED, 0x0001),
        QM_CONSTANT(SE_GROUP_DEFAULTED, 0x0002),
        QM_CONSTANT(SE_DACL_PRESENT, 0x0004),
        QM_CONSTANT(SE_DACL_DEFAULTED, 0x0008),
        QM_CONSTANT(SE_SACL_PRESENT, 0x0010),
        QM_CONSTANT(SE_SACL_DEFAULTED, 0x0020),
        QM_CONSTANT(SE_DACL_AUTO_INHERITED, 0x0400),
        QM_CONSTANT(SE_SACL_AUTO_INHERITED, 0x0800),
        QM_CONSTANT(SE_DACL_PROTECTED, 0x1000),
        QM_CONSTANT(SE_SACL_PROTECTED, 0x2000),
        QM_CONSTANT(SE_SELF_RELATIVE, 0x8000),
        QM_CONSTANT(OWNER_SECURITY_INFORMATION, 0x1),
        QM_CONSTANT(GROUP_SECURITY_INFORMATION, 0x2),
        QM_CONSTANT(DACL_SECURITY_INFORMATION, 0x4),
        QM_CONSTANT(SACL_SECURITY_INFORMATION, 0x8),
        QM_CONSTANT(SE_UNKNOWN_OBJECT_TYPE, 0),
        QM_CONSTANT(SE_FILE_OBJECT, 1),
        QM_CONSTANT(WinNullSid, 0),
        QM_CONSTANT(WinWorldSid, 1),
        QM_CONSTANT(WinLocalSid, 2),
        QM_CONSTANT(WinCreatorOwnerSid, 3),
        QM_CONSTANT(WinCreatorGroupSid, 4),
        QM_CONSTANT(WinAuthenticatedUserSid, 17),
        QM_CONSTANT(WinLocalSystemSid, 22),
        QM_CONSTANT(WinLocalServiceSid, 23),
        QM_CONSTANT(WinNetworkServiceSid, 24),
        QM_CONSTANT(WinBuiltinDomainSid, 25),
        QM_CONSTANT(WinBuiltinAdministratorsSid, 26),
        QM_CONSTANT(WinBuiltinUsersSid, 27),
    });
}

// The schemes are enum values and the ports are what a URL without a written port gets, as the
// rows with 80 and 443 in the URL splitting test expect.
TEST(Win32Layout, WinHttpConstants) {
    expectConstants({
        QM_CONSTANT(INTERNET_SCHEME_HTTP, 1),
        QM_CONSTANT(INTERNET_SCHEME_HTTPS, 2),
        QM_CONSTANT(INTERNET_DEFAULT_HTTP_PORT, 80),
        QM_CONSTANT(INTERNET_DEFAULT_HTTPS_PORT, 443),
    });
}

// A null handle would be a valid value for some calls; the program's "no
// handle" must be all bits set, as INVALID_HANDLE_VALUE is on Windows.
TEST(Win32Layout, InvalidHandleIsAllBitsSet) {
    // Compared at full pointer width, since QM_CONSTANT goes through DWORD and would look at 32
    // bits only. A handle of 0x00000000FFFFFFFF must fail here.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE), UINTPTR_MAX);
}

// One size or offset to check. The actual value comes from sizeof or offsetof in this build, so it
// reflects the compiler's padding as well as the declared fields.
struct Layout {
    const char* name;
    size_t actual;
    size_t expected;
};

// Both macros take the type's name as it is spelled, so a failure reads "sizeof(BOOL)" even where
// the name is an alias for another type.
#define QM_SIZE(type, expected) Layout{"sizeof(" #type ")", sizeof(type), (expected)}
// The field must be a direct member or one reached through an anonymous struct or union, as
// LowPart in LARGE_INTEGER is.
#define QM_OFFSET(type, field, expected) Layout{"offsetof(" #type ", " #field ")", offsetof(type, field), (expected)}

// Does for sizes and offsets what expectConstants does for values. Seeing the whole list helps
// here, because one wrong field size usually shifts the offsets of the fields behind it.
void expectLayouts(const std::vector<Layout>& rows) {
    for (const Layout& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.actual, row.expected) << row.name;
    }
}

TEST(Win32Layout, ScalarTypes) {
    // Fails the build outright, because the pointer-sized rows and the structures that hold
    // pointers have other sizes on a 32-bit target and would give a long list of misleading
    // mismatches.
    static_assert(sizeof(void*) == 8, "both builds are 64-bit");
    // LONG and ULONG must be 4 bytes even where the compiler's own long is 8, as on 64-bit Linux.
    // A plain typedef to long there would fail these rows and widen every structure that uses it.
    expectLayouts({
        QM_SIZE(BYTE, 1),
        QM_SIZE(WORD, 2),
        QM_SIZE(DWORD, 4),
        QM_SIZE(LONG, 4),
        QM_SIZE(ULONG, 4),
        QM_SIZE(BOOL, 4),
        QM_SIZE(LONGLONG, 8),
        QM_SIZE(ULONGLONG, 8),
        QM_SIZE(DWORD_PTR, 8),
        QM_SIZE(HANDLE, 8),
        QM_SIZE(ACCESS_MASK, 4),
        QM_SIZE(SECURITY_DESCRIPTOR_CONTROL, 2),
        QM_SIZE(SECURITY_INFORMATION, 4),
        QM_SIZE(INTERNET_PORT, 2),
        QM_SIZE(INTERNET_SCHEME, 4),
        QM_SIZE(HRESULT, 4),
    });
    // FAILED() and signed arithmetic on LONG depend on these being signed.
    EXPECT_TRUE(std::is_signed_v<LONG>);
    // A failing HRESULT has its top bit set, so it is negative; in an unsigned type the test for a
    // value below zero could not succeed.
    EXPECT_TRUE(std::is_signed_v<HRESULT>);
    // Were DWORD signed, 0xFFFFFFFF would widen to 64 set bits, and rows such as INFINITE would no
    // longer match their expected value.
    EXPECT_TRUE(std::is_unsigned_v<DWORD>);
    EXPECT_TRUE(std::is_unsigned_v<WORD>);
    EXPECT_TRUE(std::is_unsigned_v<BYTE>);
}

// The product walks SIDs, ACLs and ACEs in place, so their byte layout is the
// contract with the security calls.
TEST(Win32Layout, SecurityStructures) {
    // SID and the ACE structures end in a placeholder for data of varying length, so sizeof is not
    // the real size. A SID with n sub-authorities takes 8 + 4n bytes: 12 for one, as in
    // sizeof(SID), and 16 for two. An allow ACE holding the latter is 8 + 16 = 24 bytes. In an
    // object ACE the SID is at 44 only when both GUIDs are present; each absent one moves it 16
    // bytes forward, to 28 or 12. The relative descriptor stores 4-byte offsets, not pointers,
    // hence 20 bytes.
    expectLayouts({
        QM_SIZE(SID_IDENTIFIER_AUTHORITY, 6),
        QM_SIZE(SID, 12),
        QM_OFFSET(SID, Revision, 0),
        QM_OFFSET(SID, SubAuthorityCount, 1),
        QM_OFFSET(SID, IdentifierAuthority, 2),
        QM_OFFSET(SID, SubAuthority, 8),
        QM_SIZE(ACL, 8),
        QM_OFFSET(ACL, AclRevision, 0),
        QM_OFFSET(ACL, Sbz1, 1),
        QM_OFFSET(ACL, AclSize, 2),
        QM_OFFSET(ACL, AceCount, 4),
        QM_OFFSET(ACL, Sbz2, 6),
        QM_SIZE(ACE_HEADER, 4),
        QM_OFFSET(ACE_HEADER, AceType, 0),
        QM_OFFSET(ACE_HEADER, AceFlags, 1),
        QM_OFFSET(ACE_HEADER, AceSize, 2),
        QM_SIZE(ACCESS_ALLOWED_ACE, 12),
        QM_OFFSET(ACCESS_ALLOWED_ACE, Header, 0),
        QM_OFFSET(ACCESS_ALLOWED_ACE, Mask, 4),
        QM_OFFSET(ACCESS_ALLOWED_ACE, SidStart, 8),
        QM_SIZE(ACCESS_DENIED_ACE, 12),
        QM_OFFSET(ACCESS_DENIED_ACE, Mask, 4),
        QM_OFFSET(ACCESS_DENIED_ACE, SidStart, 8),
        QM_SIZE(ACCESS_ALLOWED_CALLBACK_ACE, 12),
        QM_OFFSET(ACCESS_ALLOWED_CALLBACK_ACE, Mask, 4),
        QM_OFFSET(ACCESS_ALLOWED_CALLBACK_ACE, SidStart, 8),
        QM_SIZE(GUID, 16),
        QM_SIZE(ACCESS_ALLOWED_OBJECT_ACE, 48),
        QM_OFFSET(ACCESS_ALLOWED_OBJECT_ACE, Header, 0),
        QM_OFFSET(ACCESS_ALLOWED_OBJECT_ACE, Mask, 4),
        QM_OFFSET(ACCESS_ALLOWED_OBJECT_ACE, Flags, 8),
        QM_OFFSET(ACCESS_ALLOWED_OBJECT_ACE, ObjectType, 12),
        QM_OFFSET(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType, 28),
        QM_OFFSET(ACCESS_ALLOWED_OBJECT_ACE, SidStart, 44),
        QM_SIZE(SECURITY_DESCRIPTOR_RELATIVE, 20),
        QM_OFFSET(SECURITY_DESCRIPTOR_RELATIVE, Revision, 0),
        QM_OFFSET(SECURITY_DESCRIPTOR_RELATIVE, Sbz1, 1),
        QM_OFFSET(SECURITY_DESCRIPTOR_RELATIVE, Control, 2),
        QM_OFFSET(SECURITY_DESCRIPTOR_RELATIVE, Owner, 4),
        QM_OFFSET(SECURITY_DESCRIPTOR_RELATIVE, Group, 8),
        QM_OFFSET(SECURITY_DESCRIPTOR_RELATIVE, Sacl, 12),
        QM_OFFSET(SECURITY_DESCRIPTOR_RELATIVE, Dacl, 16),
    });
}

// Callers and the system exchange these structures as raw memory, so a shifted field would give
// wrong values without an error. The size matters by itself for URL_COMPONENTS, because
// WinHttpCrackUrl refuses a dwStructSize it does not know.
TEST(Win32Layout, FileAndCallStructures) {
    // FILETIME is two DWORDs and needs only 4-byte alignment, so ftCreationTime sits at 4; a
    // 64-bit integer in its place would move to 8. The file information is then 4 + 3 * 8 + 6 * 4
    // = 52 bytes. In URL_COMPONENTS, pointers are aligned to 8: dwStructSize is followed by 4
    // bytes of padding, and the last length ends at 100, padded to 104.
    expectLayouts({
        QM_SIZE(FILETIME, 8),
        QM_SIZE(BY_HANDLE_FILE_INFORMATION, 52),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, dwFileAttributes, 0),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, ftCreationTime, 4),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, ftLastAccessTime, 12),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, ftLastWriteTime, 20),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber, 28),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, nFileSizeHigh, 32),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, nFileSizeLow, 36),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, nNumberOfLinks, 40),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, nFileIndexHigh, 44),
        QM_OFFSET(BY_HANDLE_FILE_INFORMATION, nFileIndexLow, 48),
        QM_SIZE(LARGE_INTEGER, 8),
        QM_OFFSET(LARGE_INTEGER, LowPart, 0),
        QM_OFFSET(LARGE_INTEGER, HighPart, 4),
        QM_OFFSET(LARGE_INTEGER, QuadPart, 0),
        QM_SIZE(SECURITY_ATTRIBUTES, 24),
        QM_OFFSET(SECURITY_ATTRIBUTES, nLength, 0),
        QM_OFFSET(SECURITY_ATTRIBUTES, lpSecurityDescriptor, 8),
        QM_OFFSET(SECURITY_ATTRIBUTES, bInheritHandle, 16),
        QM_SIZE(OVERLAPPED, 32),
        QM_SIZE(URL_COMPONENTS, 104),
        QM_OFFSET(URL_COMPONENTS, dwStructSize, 0),
        QM_OFFSET(URL_COMPONENTS, lpszScheme, 8),
        QM_OFFSET(URL_COMPONENTS, dwSchemeLength, 16),
        QM_OFFSET(URL_COMPONENTS, nScheme, 20),
        QM_OFFSET(URL_COMPONENTS, lpszHostName, 24),
        QM_OFFSET(URL_COMPONENTS, dwHostNameLength, 32),
        QM_OFFSET(URL_COMPONENTS, nPort, 36),
        QM_OFFSET(URL_COMPONENTS, lpszUserName, 40),
        QM_OFFSET(URL_COMPONENTS, dwUserNameLength, 48),
        QM_OFFSET(URL_COMPONENTS, lpszPassword, 56),
        QM_OFFSET(URL_COMPONENTS, dwPasswordLength, 64),
        QM_OFFSET(URL_COMPONENTS, lpszUrlPath, 72),
        QM_OFFSET(URL_COMPONENTS, dwUrlPathLength, 80),
        QM_OFFSET(URL_COMPONENTS, lpszExtraInfo, 88),
        QM_OFFSET(URL_COMPONENTS, dwExtraInfoLength, 96),
    });
}

// Pairs a folder id from the headers or libraries with the GUID spelled out in the test.
struct KnownFolder {
    const char* name;
    // A reference, so the id must outlive the row; the FOLDERID constants exist for the whole run.
    // It also means rows can be copied but not assigned, which rules out sorting or erasing in the
    // vector.
    const KNOWNFOLDERID& id;
    GUID expected;
};

// Compares member by member, as GUID is a plain C structure. The first three members hold 8 of the
// 16 bytes.
bool sameGuid(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    // Data4 holds the other 8 bytes. Its elements are compared one at a time because == on two
    // arrays would compare their addresses.
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

TEST(Win32Layout, KnownFolderIds) {
    // The nested braces follow the GUID members: a 32-bit number, two 16-bit numbers, then eight
    // single bytes in the order they are written in the id's text form. A single wrong digit would
    // name a different folder or none.
    const std::vector<KnownFolder> rows = {
        {"FOLDERID_ProgramData", FOLDERID_ProgramData,
         {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}}},
        {"FOLDERID_ProgramFilesX64", FOLDERID_ProgramFilesX64,
         {0x6D809377, 0x6AF0, 0x444B, {0x89, 0x57, 0xA3, 0x77, 0x3F, 0x02, 0x20, 0x0E}}},
        {"FOLDERID_ProgramFilesX86", FOLDERID_ProgramFilesX86,
         {0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}}},
    };
    for (const KnownFolder& row : rows) {
        SCOPED_TRACE(row.name);
        // The check yields only true or false, so the folder's name is added to make a failure
        // readable.
        EXPECT_TRUE(sameGuid(row.id, row.expected)) << row.name;
    }
}

}  // namespace
