// Answers of Windows calls that the program relies on and that are easy to
// get wrong: names, paths, pipes and text conversion. The same rows run on
// the Linux stand-in and, in the Windows build, under Wine, so each row is a
// fact that both give. Where Wine and Windows part, the row says so.
#include <string>
#include <vector>

#include "test_machine.h"

namespace {

// A name no other test process uses: under Wine, processes running at the
// same time share one namespace of kernel objects.
std::wstring uniqueEventName(const wchar_t* stem) {
    return std::wstring(L"Local\\QuellmarkFacts-") + std::to_wstring(GetCurrentProcessId()) + L"-" + stem;
}

TEST(KernelObjectNames, EventNamesAreCaseSensitive) {
    TestMachine machine;
    const std::wstring created = uniqueEventName(L"Cancel-00fF");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, created.c_str());
    ASSERT_NE(event, nullptr) << GetLastError();
    struct Row {
        const char* label;
        std::wstring name;
        DWORD error;  // 0: opened
    };
    const Row rows[] = {
        {"same name", created, 0},
        {"hex digit in other case", uniqueEventName(L"Cancel-00ff"), ERROR_FILE_NOT_FOUND},
        {"all upper case", uniqueEventName(L"CANCEL-00FF"), ERROR_FILE_NOT_FOUND},
        {"another digit", uniqueEventName(L"Cancel-00fe"), ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SetLastError(ERROR_SUCCESS);
        HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, row.name.c_str());
        if (row.error == 0) {
            EXPECT_NE(opened, nullptr) << GetLastError();
        } else {
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(GetLastError(), row.error);
        }
        if (opened != nullptr) CloseHandle(opened);
    }
    CloseHandle(event);
}

// Measured under Wine 8.0; Windows documents the same trimming.
TEST(FullPaths, TrailingPeriodsAndSpacesAreTrimmedAsWindowsDoes) {
    struct Row {
        const wchar_t* input;
        const wchar_t* expected;
    };
    const Row rows[] = {
        // The last segment loses every trailing period and space ...
        {L"C:\\pa \\x. \\y. . ", L"C:\\pa \\x. \\y"},
        {L"C:\\a\\b.", L"C:\\a\\b"},
        {L"C:\\a. \\b..", L"C:\\a. \\b"},
        {L"C:\\a\\b\\ ", L"C:\\a\\b\\"},
        {L"C:\\a\\...", L"C:\\a\\"},
        // ... unless the path ends in a separator; a segment before a
        // separator loses one trailing period and keeps its spaces.
        {L"C:\\a\\b. \\", L"C:\\a\\b. \\"},
        {L"C:\\a \\", L"C:\\a \\"},
        {L"C:\\a.\\b", L"C:\\a\\b"},
        {L"C:\\a..\\b", L"C:\\a.\\b"},
        {L"C:\\a.\\", L"C:\\a\\"},
        {L"C:\\a\\b..\\", L"C:\\a\\b.\\"},
        {L"C:\\a\\ \\b", L"C:\\a\\ \\b"},
        // Only "." and ".." themselves are relative segments.
        {L"C:\\a\\. \\b", L"C:\\a\\. \\b"},
        {L"C:\\a\\.. \\b", L"C:\\a\\.. \\b"},
        {L"C:\\a\\.\\", L"C:\\a\\"},
        {L"C:\\a\\..\\", L"C:\\"},
        {L"C:\\a\\b\\.", L"C:\\a\\b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.input));
        wchar_t buffer[MAX_PATH + 1] = {};
        const DWORD length = GetFullPathNameW(row.input, MAX_PATH + 1, buffer, nullptr);
        ASSERT_NE(length, 0u) << GetLastError();
        EXPECT_EQ(std::wstring(buffer, length), row.expected);
    }
}

}  // namespace
