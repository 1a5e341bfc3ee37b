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

}  // namespace
