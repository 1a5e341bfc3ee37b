// Mode recognition, download-mode parsing and the cancel-event rules.
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/entry.h"
#include "core/failure.h"
#include "core/cancel_probe.h"
#include "test_machine.h"

namespace {

// argv as the C runtime hands it over: mutable, program name first.
class CommandLine {
public:
    // All strings are stored before any pointer is taken, since growth of storage_ could move them
    // and leave pointers_ dangling. The closing null matches the C convention that argv[argc] is
    // null. Objects are built in place, because a copy's pointers would still refer to the strings
    // of its source.
    CommandLine(std::initializer_list<std::wstring> arguments) : storage_{L"quellmark-download.exe"} {
        storage_.insert(storage_.end(), arguments);
        for (std::wstring& argument : storage_) pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
    }
    // Counts the program name but not the closing null: two arguments give 3.
    int argc() { return static_cast<int>(storage_.size()); }
    wchar_t** argv() { return pointers_.data(); }

private:
    std::vector<std::wstring> storage_;
    std::vector<wchar_t*> pointers_;
};

const std::wstring prefix(cancelEventPrefix);

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override { resetCancelProbe(); }
    void TearDown() override {
        resetCancelProbe();
    }
    TestMachine machine;
};

TEST_F(CommandLineTest, MalformedCommandLinesFailWithInvalidParameter) {
    const std::wstring name = prefix + L"00ff";
    struct Row {
        const char* label;
        CommandLine line;
    };
    Row rows[] = {
        {"no arguments", {}},
        {"option without value", {L"--cache-dir"}},
        {"odd count", {L"--cache-dir", L"C:\\x", L"--status"}},
        {"unknown option", {L"--cache", L"C:\\x", L"--status", L"s", L"--cancel-event", name}},
        {"option in capitals", {L"--CACHE-DIR", L"C:\\x", L"--status", L"s", L"--cancel-event", name}},
        {"missing cache dir", {L"--status", L"s", L"--cancel-event", name}},
        {"missing status", {L"--cache-dir", L"C:\\x", L"--cancel-event", name}},
        {"missing cancel event", {L"--cache-dir", L"C:\\x", L"--status", L"s"}},
        {"empty cache dir", {L"--cache-dir", L"", L"--status", L"s", L"--cancel-event", name}},
        {"empty status", {L"--cache-dir", L"C:\\x", L"--status", L"", L"--cancel-event", name}},
        {"empty cancel event", {L"--cache-dir", L"C:\\x", L"--status", L"s", L"--cancel-event", L""}},
        {"cleanup with an extra argument", {L"--cleanup", L"C:\\x", L"extra"}},
        {"url check without its url", {L"--validate-url-only"}},
        {"side mode word mis-cased", {L"--Cleanup", L"C:\\x"}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.label);
        resetCancelProbe();
        QM_EXPECT_FAILURE(dispatchCommandLine(row.line.argc(), row.line.argv()), FailureKind::system,
                          ERROR_INVALID_PARAMETER);
        EXPECT_EQ(cancelEventHandle(), nullptr);
    }
}

// Options are read in pairs. The second pair takes the text --status as the cache directory,
// although it looks like an option, and the third pair replaces "first" with "second".
TEST_F(CommandLineTest, ValuesAreTakenVerbatimAndTheLastOccurrenceWins) {
    // No such event exists, so dispatch stops at OpenEventW, after parsing.
    CommandLine line{L"--status",       L"first",    L"--cache-dir",    L"--status",
                     L"--status",       L"second",   L"--cancel-event", prefix + L"0"};
    QM_EXPECT_FAILURE(dispatchCommandLine(line.argc(), line.argv()), FailureKind::system, ERROR_FILE_NOT_FOUND);
    const JobConfig config = parseDownloadOptions(line.argc(), line.argv());
    EXPECT_EQ(config.cacheDir, L"--status");
    EXPECT_EQ(config.statusPath, L"second");
    EXPECT_EQ(cancelEventHandle(), nullptr);
}

// The prefix must match in case, and 1 to 64 hex digits of either case must follow. The rows with
// 64 and 65 digits sit on both sides of the upper limit, and the bare prefix lies below the lower
// one.
TEST_F(CommandLineTest, CancelEventNamesFollowThePrefixAndHexRule) {
    struct Row {
        std::wstring name;
        bool accepted;
    };
    const Row rows[] = {
        {prefix, false},
        {prefix + L"0", true},
        {prefix + std::wstring(64, L'f'), true},
        {prefix + std::wstring(65, L'f'), false},
        {prefix + L"00ff", true},
        {prefix + L"00FF", true},
        {prefix + L"00fF", true},
        {prefix + L"00fg", false},
        {prefix + L"00 f", false},
        {prefix + L"-1", false},
        {L"local\\QuellmarkDownloadCancel-00ff", false},
        {L"Local\\quellmarkdownloadcancel-00ff", false},
        {L"Global\\QuellmarkDownloadCancel-00ff", false},
        {L"QuellmarkDownloadCancel-00ff", false},
        {L"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "name length " << row.name.size() << " accepted " << row.accepted);
        if (row.accepted) {
            EXPECT_NO_THROW(validateCancelEventName(row.name));
        } else {
            QM_EXPECT_FAILURE(validateCancelEventName(row.name), FailureKind::system, ERROR_INVALID_PARAMETER);
        }
    }
}

TEST_F(CommandLineTest, TheCancelEventIsOpenedForWaitingOnly) {
    const std::wstring name = prefix + L"c0ffee";
    // The event must exist before dispatch, which opens it by name, and this handle keeps the
    // named object alive until the test closes it.
    HANDLE installerSide = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(installerSide, nullptr) << GetLastError();
    CommandLine line{L"--cache-dir", L"C:\\x", L"--status", L"s", L"--cancel-event", name};
    // The download job itself is not reached in a way that could succeed here.
    EXPECT_THROW(dispatchCommandLine(line.argc(), line.argv()), Failure);
    // The event is installed before the job starts, so it is still there after dispatch has
    // thrown. The handle belongs to the probe and must not be closed here.
    HANDLE opened = cancelEventHandle();
    ASSERT_NE(opened, nullptr);
    // SYNCHRONIZE only: the program can wait on the event but never signal it.
    EXPECT_FALSE(SetEvent(opened));
    // A zero timeout polls without blocking. The timeout result also confirms that the refused
    // SetEvent changed nothing.
    EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(installerSide));
    // A signal through the other handle arrives here, which proves that both refer to the same
    // kernel object.
    EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(installerSide);
}

// runProgram returns an exit code where dispatchCommandLine throws: 5 for the system failure of an
// unknown option, 6 for a URL that is not accepted, and 0 for the release's own URL.
TEST_F(CommandLineTest, TheEntryPointTurnsFailuresIntoTheirKind) {
    CommandLine badLine{L"--bogus", L"x"};
    EXPECT_EQ(runProgram(badLine.argc(), badLine.argv()), 5);
    CommandLine badUrl{L"--validate-url-only", L"https://elsewhere.example/payload.7z"};
    EXPECT_EQ(runProgram(badUrl.argc(), badUrl.argv()), 6);
    CommandLine goodUrl{L"--validate-url-only", std::wstring(releaseInfo.sourceUrl)};
    EXPECT_EQ(runProgram(goodUrl.argc(), goodUrl.argv()), 0);
}

}  // namespace
