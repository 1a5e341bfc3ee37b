// Helpers for tests that look into security descriptors, SIDs and ACLs as
// the SDDL calls build them, through the Win32 API only (so the same helpers
// serve the stand-in's own tests and the rows that also run under Wine).
#pragma once

#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/owner.h"
#include "core/win32.h"

// The descriptor the program gives its cache directory.
inline constexpr const wchar_t* programSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

inline constexpr SECURITY_INFORMATION ownerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The self-relative bytes of an SDDL text (empty, and a test failure, if refused).
inline std::vector<BYTE> descriptorBytes(const wchar_t* sddl) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), &size)) {
        ADD_FAILURE() << "SDDL refused, error " << GetLastError();
        return {};
    }
    const BYTE* bytes = static_cast<const BYTE*>(descriptor.get());
    return std::vector<BYTE>(bytes, bytes + size);
}

// "S-1-..." of a SID, or "<invalid N>" with the error.
inline std::wstring sidString(PSID sid) {
    LocalMemory<LPWSTR> text;
    if (!ConvertSidToStringSidW(sid, text.put())) return L"<invalid " + std::to_wstring(GetLastError()) + L">";
    return text.get();
}

// The SDDL text of the parts asked for, or "<error N>".
inline std::wstring sddlOf(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION information) {
    LocalMemory<LPWSTR> text;
    ULONG length = 0;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, information, text.put(),
                                                              &length)) {
        return L"<error " + std::to_wstring(GetLastError()) + L">";
    }
    EXPECT_EQ(length, std::wcslen(text.get()) + 1) << "length counts the terminator";
    return text.get();
}

struct ExpectedAce {
    BYTE type;
    BYTE flags;
    WORD size;  // 0: not checked
    ACCESS_MASK mask;
    const wchar_t* sid;
};

// Checks an ACL's ACEs, in order, as allowed/denied/audit ACEs (same layout).
inline void expectAces(PACL acl, const std::vector<ExpectedAce>& expected) {
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->AceCount, expected.size());
    for (DWORD i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("ACE " + std::to_string(i));
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, expected[i].type);
        EXPECT_EQ(allowed->Header.AceFlags, expected[i].flags);
        if (expected[i].size != 0) {
            EXPECT_EQ(allowed->Header.AceSize, expected[i].size);
        }
        EXPECT_EQ(allowed->Mask, expected[i].mask);
        EXPECT_EQ(sidString(const_cast<DWORD*>(&allowed->SidStart)), expected[i].sid);
    }
}
