// The stand-in's SDDL parser and writer: text that parses gives a
// descriptor that the stand-in itself calls valid; written back and parsed
// again it gives the same bytes, and the text written from those is the
// same text (one round brings any spelling to the written one). Input: the
// SDDL text as UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "core/owner.h"
#include "core/win32.h"
#include "fuzz_support.h"

namespace {

bool toDescriptor(const std::wstring& text, std::vector<BYTE>& bytes) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, descriptor.put(), &size)) {
        const DWORD error = GetLastError();
        FUZZ_CHECK(error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_ACL || error == ERROR_INVALID_SID ||
                       error == ERROR_NOT_SUPPORTED,
                   "refused with error " + std::to_string(error) + ": " + printable(text));
        return false;
    }
    const BYTE* start = static_cast<const BYTE*>(descriptor.get());
    bytes.assign(start, start + size);
    return true;
}

std::wstring toText(std::vector<BYTE>& bytes, const std::string& context) {
    LocalMemory<LPWSTR> text;
    ULONG length = 0;
    constexpr SECURITY_INFORMATION everything = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    const BOOL written = ConvertSecurityDescriptorToStringSecurityDescriptorW(bytes.data(), SDDL_REVISION_1,
                                                                              everything, text.put(), &length);
    FUZZ_CHECK(written, "no text for the descriptor of " + context + ": error " + std::to_string(GetLastError()));
    return text.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = wideFromFuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
    // The calls read up to the first NUL.
    const std::wstring sddl(text.c_str());
    std::vector<BYTE> first;
    if (!toDescriptor(sddl, first)) return 0;
    const std::string context = printable(sddl);
    FUZZ_CHECK(IsValidSecurityDescriptor(first.data()), "invalid descriptor from " + context);
    FUZZ_CHECK(GetSecurityDescriptorLength(first.data()) == first.size(), "length of the descriptor of " + context);

    const std::wstring written = toText(first, context);
    std::vector<BYTE> second;
    FUZZ_CHECK(toDescriptor(written, second), "written text refused: " + printable(written) + " from " + context);
    FUZZ_CHECK(second == first, "bytes differ after " + printable(written) + " from " + context);
    FUZZ_CHECK(toText(second, context) == written, "text differs after a second round from " + context);
    return 0;
}
