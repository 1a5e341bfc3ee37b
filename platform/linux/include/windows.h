// The Win32 subset that quellmark-download calls, for the Linux build.
// Names, values and binary layouts are those of the Windows SDK; the
// behaviour each call offers is the one the program relies on (see DESIGN.md).
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define CONST const
#define VOID void
#define EXTERN_C extern "C"

typedef int BOOL;
typedef unsigned char BYTE;
// One byte wide, unlike the four-byte BOOL, so the two cannot stand in for each other behind a
// pointer.
typedef BYTE BOOLEAN;
typedef uint16_t WORD;
// Built on fixed-width types because long has 64 bits on 64-bit Linux, while Windows keeps DWORD,
// LONG and ULONG at 32. The structure layouts below depend on this.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t SIZE_T;
// On Linux wchar_t normally has four bytes, not two. Byte counts of wide text must therefore come
// from sizeof(WCHAR).
typedef wchar_t WCHAR;
typedef char CHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// Handles and memory pointers are all void*, so the compiler does not notice when one kind is
// passed for another.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef void* HLOCAL;
typedef void* HMODULE;
typedef LONG HRESULT;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const CHAR* LPCCH;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef BOOL* LPBOOL;

#define TRUE 1
#define FALSE 0

// The halves overlay QuadPart in little-endian order: 0x100000005 reads as HighPart 1 and LowPart
// 5. HighPart is signed because it carries the sign: -1 gives LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Two 32-bit halves need only four-byte alignment. Combine them by shifting rather than by casting
// the pointer to a 64-bit type.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID KNOWNFOLDERID;
typedef const GUID& REFGUID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The 64-bit size and file index come in halves to be joined as (high << 32) | low; nFileSizeHigh
// 1 with nFileSizeLow 0 is 4 GiB. The volume serial number and file index together tell whether
// two handles name the same file.
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Sign-extended through LONG_PTR, so every bit of the pointer is set. CreateFileW reports failure
// with this value, but CreateEventW, OpenEventW and CreateJobObjectW with null, so the two checks
// are not interchangeable.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Has every attribute bit set, so compare with it before testing single bits: a failed lookup
// would otherwise pass as a directory and a reparse point.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define MAX_PATH 260

// Access rights.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
// The sum of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define ACCESS_SYSTEM_SECURITY 0x01000000u
#define MAXIMUM_ALLOWED 0x02000000u
// Generic rights are separate bits from the file rights they stand for. A mask holding
// GENERIC_WRITE does not have FILE_WRITE_DATA set, so a test for write access on a raw ACE mask
// has to look for both.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

// Several bits carry two names, one for files and one for directories: 0x2 is writing data in a
// file but adding a file in a directory.
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)
// Works out to 0x120089, and FILE_GENERIC_EXECUTE to 0x1200A0. Together they are 0x1200A9, the
// mask that the descriptors in default_folders.h give to BU.
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
// Works out to 0x120116. Joined with read, execute and DELETE it gives 0x1301BF, the other file
// mask in default_folders.h.
#define FILE_GENERIC_WRITE \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

// These state what other opens of the same file may do while the handle lives. Zero shares
// nothing, and without FILE_SHARE_DELETE the file cannot be renamed or deleted meanwhile.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Dispositions are alternatives, not bits to combine. CREATE_NEW fails on an existing file,
// CREATE_ALWAYS empties it and OPEN_ALWAYS keeps its content.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
// Means that no other attribute is set, so it has effect only when used alone.
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

// These flags share one CreateFileW parameter with the attributes above, which is why they occupy
// the high bits.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
// Needed to open a directory with CreateFileW.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
// Opens a link itself instead of its target, so that the handle's attributes can show
// FILE_ATTRIBUTE_REPARSE_POINT.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// Without this flag a move onto an existing name fails.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
// Lets a move to another volume fall back to copy and delete, which is not atomic. Without it such
// a move fails with ERROR_NOT_SAME_DEVICE.
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1u
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// The same bits as INFINITE, but this one is a result of a wait and INFINITE a timeout passed to
// it.
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu

// Enough for SetEvent and ResetEvent; waiting on the event needs SYNCHRONIZE instead.
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define CP_UTF8 65001u

// System error codes.
#define ERROR_SUCCESS 0L
// The L suffix makes these codes 64-bit signed on 64-bit Linux. Comparison with a DWORD still
// works, because the DWORD widens without loss.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
// Tells a missing parent directory from a missing last component, which is ERROR_FILE_NOT_FOUND.
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
// For a reader this is the ordinary end of a pipe: every write end is closed and nothing is left
// to read.
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
// The expected answer when a call is made with a small or null buffer just to learn the size it
// needs.
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_BAD_PATHNAME 161L
// Can accompany success: CreateEventW on an existing name returns a valid handle and sets this
// code, so only the last error shows that the event was not new.
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NO_DATA 232L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_DIRECTORY 267L
#define ERROR_UNHANDLED_EXCEPTION 574L
#define ERROR_NOACCESS 998L
#define ERROR_CANCELLED 1223L
#define ERROR_UNKNOWN_REVISION 1305L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_INVALID_ACL 1336L
#define ERROR_INVALID_SID 1337L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_TIMEOUT 1460L
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_PRIVILEGE_NOT_HELD 1314L

// The few NTSTATUS values winnt.h carries (the rest are in ntstatus.h).
#define STATUS_INVALID_HANDLE ((DWORD)0xC0000008)
// Unsigned here, while ntstatus.h casts its values to the signed NTSTATUS. BCRYPT_SUCCESS casts
// first, so 0xC000000D still counts as negative there.
#define STATUS_INVALID_PARAMETER ((DWORD)0xC000000D)
#define STATUS_NO_MEMORY ((DWORD)0xC0000017)

#define S_OK ((HRESULT)0)
// The constant is positive as a 64-bit long; the cast to the 32-bit HRESULT makes it negative,
// which SUCCEEDED and FAILED rely on.
#define E_FAIL ((HRESULT)0x80004005L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Zero and values already negative pass through unchanged; a positive code gets facility 7 and the
// failure bit, so 87 becomes 0x80070057, which is E_INVALIDARG. The argument is evaluated more
// than once and must have no side effects.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000)))

// Security structures, with Windows' binary layout (see security.cpp).
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef DWORD SECURITY_INFORMATION;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef void* PSID;
typedef void* PSECURITY_DESCRIPTOR;

// The six bytes are in big-endian order, unlike the other integers of these structures: authority
// 5 is 0, 0, 0, 0, 0, 5.
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// Variable in length: SubAuthority is declared with one element but holds SubAuthorityCount of
// them. The true size is 8 + 4 * count bytes, so S-1-5-32-544 with two takes 16 while sizeof(SID)
// is 12.
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
} SID;

// An eight-byte header with the ACEs packed behind it. AclSize covers header, ACEs and unused
// room, so the end of the last ACE comes from walking AceCount entries.
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;

// AceSize includes this header and is the step to the next ACE. Look at AceType before casting to
// one of the structures below, since their layouts differ.
typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

// SidStart is not a value but the first four bytes of the SID, which begins at offset 8. For the
// 16-byte SID S-1-5-32-544 the ACE takes 24 bytes.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

// Condition data may follow the SID, so AceSize can exceed 8 plus the SID's length, and the entry
// applies only if its condition holds.
typedef struct _ACCESS_ALLOWED_CALLBACK_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_CALLBACK_ACE, *PACCESS_ALLOWED_CALLBACK_ACE;

// The declared layout is exact only when both GUIDs are present. Flags says which are, and an
// absent one takes no room, so the SID starts at offset 12, 28 or 44.
typedef struct _ACCESS_ALLOWED_OBJECT_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD Flags;
    GUID ObjectType;
    GUID InheritedObjectType;
    DWORD SidStart;
} ACCESS_ALLOWED_OBJECT_ACE, *PACCESS_ALLOWED_OBJECT_ACE;

// The self-relative form: Owner, Group, Sacl and Dacl are byte offsets from the start of this
// 20-byte header, not pointers, and 0 means absent. The whole descriptor can be copied as one
// block.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    // With SE_DACL_PRESENT set, offset 0 is a null DACL, which grants everyone full access. A DACL
    // that exists but holds no ACE grants nothing.
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

#define SID_REVISION 1
// The eight fixed bytes plus the maximum of 15 sub-authorities of four bytes each.
#define SECURITY_MAX_SID_SIZE 68
#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define SECURITY_DESCRIPTOR_REVISION 1

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_ALARM_ACE_TYPE 0x3
#define ACCESS_ALLOWED_COMPOUND_ACE_TYPE 0x4
#define ACCESS_ALLOWED_OBJECT_ACE_TYPE 0x5
#define ACCESS_DENIED_OBJECT_ACE_TYPE 0x6
#define SYSTEM_AUDIT_OBJECT_ACE_TYPE 0x7
#define SYSTEM_ALARM_OBJECT_ACE_TYPE 0x8
#define ACCESS_ALLOWED_CALLBACK_ACE_TYPE 0x9
#define ACCESS_DENIED_CALLBACK_ACE_TYPE 0xA
#define ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE 0xB
#define ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE 0xC
#define SYSTEM_AUDIT_CALLBACK_ACE_TYPE 0xD
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE 0x11

#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
// The ACE only passes to children and does not count for the object that carries it. OICIIO in
// default_folders.h is 0x01 + 0x02 + 0x08 = 0x0B.
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

#define ACE_OBJECT_TYPE_PRESENT 0x1
#define ACE_INHERITED_OBJECT_TYPE_PRESENT 0x2

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
// Written as P after D: in SDDL, as for ProgramData in default_folders.h: inheritable ACEs of the
// parent are kept out.
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u

typedef enum {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinAuthenticatedUserSid = 17,
} WELL_KNOWN_SID_TYPE;

extern "C" {

// Read it straight after the failing call, because later calls may overwrite the value.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD code);

BOOL WINAPI CloseHandle(HANDLE handle);

// An inheritable handle reaches a child started with inherited handles
// (CreateProcessW). HANDLE_FLAG_PROTECT_FROM_CLOSE is not offered.
#define HANDLE_FLAG_INHERIT 0x00000001u
BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags);
// Only the bits named in mask change: mask HANDLE_FLAG_INHERIT with flags 0 turns inheritance off.
BOOL WINAPI SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

// Files and directories.
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method);
BOOL WINAPI SetEndOfFile(HANDLE file);
// Success with a read count of 0 is the end of a file, so a read loop has to check both the result
// and the count.
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI FlushFileBuffers(HANDLE file);
BOOL WINAPI DeleteFileW(LPCWSTR name);
DWORD WINAPI GetFileAttributesW(LPCWSTR name);
BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security);
BOOL WINAPI RemoveDirectoryW(LPCWSTR name);
BOOL WINAPI MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags);
UINT WINAPI GetDriveTypeW(LPCWSTR root);
// The caller's figure can be smaller than the volume's total free bytes where a quota applies.
BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeBytesAvailableToCaller,
                                PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);
// Free space is the product of three DWORDs and needs 64-bit arithmetic: 8 sectors of 512 bytes
// times 1,048,576 clusters is already 4 GiB.
BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                              LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters);
// The result has two meanings: on success the length without the NUL, with too small a buffer the
// size needed including it. Zero is failure.
DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);

// Time.
ULONGLONG WINAPI GetTickCount64(void);
void WINAPI Sleep(DWORD milliseconds);

// Events.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE WINAPI OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Processes: a child program with its standard handles, its exit code and a
// wait for its end. Only what the example installer uses.
typedef struct _STARTUPINFOW {
    // Must be set to the structure's size before the call.
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

// The caller owns both handles and has to close each of them; closing them does not end the child.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Without this flag in dwFlags the three standard handles are ignored. They must also be
// inheritable, and inheritHandles must be TRUE.
#define STARTF_USESTDHANDLES 0x00000100u
#define CREATE_SUSPENDED 0x00000004u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define STATUS_PENDING ((DWORD)0x00000103)
// The value is 259, so a process that exits with 259 looks as if it were still running. Waiting on
// the process handle settles it.
#define STILL_ACTIVE STATUS_PENDING
#define STATUS_ACCESS_VIOLATION ((DWORD)0xC0000005)
#define STATUS_ILLEGAL_INSTRUCTION ((DWORD)0xC000001D)
#define STATUS_INTEGER_DIVIDE_BY_ZERO ((DWORD)0xC0000094)
#define STATUS_CONTROL_C_EXIT ((DWORD)0xC000013A)

// commandLine is not const because Windows may write into it, so pass a writable buffer and not a
// literal.
BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                           LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                           LPPROCESS_INFORMATION processInformation);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// SIGKILL; the process's exit code is then exitCode, as on Windows.
BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode);
// A child started with CREATE_SUSPENDED runs once its thread is resumed.
DWORD WINAPI ResumeThread(HANDLE thread);

// The pipe's unread bytes (buffer null and size 0 only); 109 once it has
// ended: nothing is left and no write end is open.
BOOL WINAPI PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                          LPDWORD bytesLeftThisMessage);

// Job objects, as far as the example installer needs: unnamed, one limit
// (kill on job close), processes assigned to it, all of them and their
// descendants killed when its last handle closes.
typedef enum _JOBOBJECTINFOCLASS {
    JobObjectExtendedLimitInformation = 9,
} JOBOBJECTINFOCLASS;
// Goes into LimitFlags of the basic part, which must reach SetInformationJobObject inside the
// extended structure.
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000u
typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION;
typedef struct _IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
} IO_COUNTERS;
typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION;
HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES security, LPCWSTR name);
BOOL WINAPI SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info, DWORD infoLength);
// Assign a child while it is still suspended and resume it afterwards; otherwise it could start
// descendants before it belongs to the job.
BOOL WINAPI AssignProcessToJobObject(HANDLE job, HANDLE process);

// Console control events: Ctrl+C is SIGINT, Ctrl+Break is SIGQUIT here.
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
// Returning TRUE marks the event as handled; FALSE passes it on to the next handler.
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrlType);
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
HANDLE WINAPI GetStdHandle(DWORD which);

// Process set-up: harmless no-ops here.
BOOL WINAPI SetDefaultDllDirectories(DWORD directoryFlags);
UINT WINAPI SetErrorMode(UINT mode);
BOOL WINAPI SetConsoleOutputCP(UINT codePage);

// Memory handed out by security and shell calls.
HLOCAL WINAPI LocalFree(HLOCAL memory);
// Each block goes back to the function that matches its allocator: LocalFree for the SID and
// descriptor conversions of sddl.h, this one for memory from shell calls.
void WINAPI CoTaskMemFree(LPVOID memory);

// Security.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* sidSize);
BOOL WINAPI EqualSid(PSID first, PSID second);
BOOL WINAPI IsValidSid(PSID sid);
// Meaningful only for a valid SID, so IsValidSid comes first.
DWORD WINAPI GetLengthSid(PSID sid);
// Yields a pointer into the ACL, not a copy: do not free it, and do not use it after the ACL is
// gone.
BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace);

// Called by the tests, the fuzz targets and qm-platform only, never by the
// program: they play the installer (SetEvent, ResetEvent), lay down what a
// test needs (links, pipes, the current directory, a standard handle of its
// own), inspect what the program made, or pin a fact of Windows
// (MultiByteToWideChar's replacement of invalid UTF-8). Real Windows has each with this meaning; the
// program's correctness does not rest on them.
BOOL WINAPI CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES security, DWORD size);
BOOL WINAPI CreateHardLinkW(LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security);
BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags);
DWORD WINAPI GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path);
DWORD WINAPI GetTempPathW(DWORD bufferLength, LPWSTR buffer);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
BOOL WINAPI SetStdHandle(DWORD which, HANDLE handle);
DWORD WINAPI GetCurrentProcessId(void);
BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);
// CP_UTF8 with no flags only.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int textLength, LPWSTR wide, int wideLength);
// The fuzz target of the descriptor reader takes owner and DACL out this
// way. As on Windows, only the revision is checked: the parts are located,
// not validated (IsValidSecurityDescriptor does that).
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL ownerDefaulted);
// dacl has a meaning only if daclPresent comes back TRUE, and may even then be null. Otherwise it
// points into the descriptor and must not be freed separately.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl,
                                      LPBOOL daclDefaulted);
// sddl.h: ConvertSidToStringSidW, ConvertSecurityDescriptorToStringSecurityDescriptorW.

}  // extern "C"
