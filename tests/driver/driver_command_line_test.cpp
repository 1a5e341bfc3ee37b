// The example installer's command line, the downloader's command line it
// builds for CreateProcessW, the cancel event's name and the status path.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_command_line.h"

namespace {

// Order is free, but a repeated, unknown, differently cased or valueless option refuses the whole
// command line, and so does a missing --downloader. The grace ends at one day: 24 * 60 * 60 * 1000
// = 86400000 ms passes and 86400001 does not. The 400 nines fit no integer type, so they show that
// an overflowing number is refused rather than wrapped into the range.
TEST(DriverCommandLine, TakesEachOptionOnce) {
    struct Row {
        const char* label;
        std::vector<std::wstring> arguments;
        // No value means the arguments must be refused. Inside an expected value, an empty string
        // or an empty grace stands for an option that was not given.
        std::optional<DriverOptions> expected;
    };
    const std::vector<Row> rows = {
        {"required only", {L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c"},
         DriverOptions{L"q.exe", L"C:\\c", L"", std::nullopt}},
        {"any order, with a log",
         {L"--log", L"d.log", L"--cache-dir", L"C:\\c", L"--downloader", L"q.exe"},
         DriverOptions{L"q.exe", L"C:\\c", L"d.log", std::nullopt}},
        {"nothing", {}, std::nullopt},
        {"no cache directory: the release description's", {L"--downloader", L"q.exe"},
         DriverOptions{L"q.exe", L"", L"", std::nullopt}},
        {"no downloader", {L"--cache-dir", L"C:\\c"}, std::nullopt},
        {"a value missing", {L"--downloader", L"q.exe", L"--cache-dir"}, std::nullopt},
        {"an empty value", {L"--downloader", L"", L"--cache-dir", L"C:\\c"}, std::nullopt},
        {"twice", {L"--downloader", L"a", L"--downloader", L"b", L"--cache-dir", L"C:\\c"}, std::nullopt},
        {"unknown option", {L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c", L"--status", L"s"}, std::nullopt},
        {"option in another case", {L"--Downloader", L"q.exe", L"--cache-dir", L"C:\\c"}, std::nullopt},
        {"a cancel grace", {L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c", L"--cancel-grace-ms", L"1500"},
         DriverOptions{L"q.exe", L"C:\\c", L"", 1500}},
        {"a grace of a day", {L"--cancel-grace-ms", L"86400000", L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c"},
         DriverOptions{L"q.exe", L"C:\\c", L"", 86400000}},
        {"a grace past a day", {L"--cancel-grace-ms", L"86400001", L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c"},
         std::nullopt},
        {"a grace with 400 digits",
         {L"--cancel-grace-ms", std::wstring(400, L'9'), L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c"},
         std::nullopt},
        {"a signed grace", {L"--cancel-grace-ms", L"-1", L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c"},
         std::nullopt},
        {"a grace with a space", {L"--cancel-grace-ms", L" 5", L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c"},
         std::nullopt},
        {"a grace twice",
         {L"--cancel-grace-ms", L"5", L"--cancel-grace-ms", L"5", L"--downloader", L"q.exe", L"--cache-dir", L"C:\\c"},
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::optional<DriverOptions> parsed = parseDriverOptions(row.arguments);
        // An ASSERT, since the comparisons below dereference both sides; a mismatch ends the test,
        // so the rows after it do not run.
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->downloader, row.expected->downloader);
        EXPECT_EQ(parsed->cacheDir, row.expected->cacheDir);
        EXPECT_EQ(parsed->logPath, row.expected->logPath);
        EXPECT_EQ(parsed->cancelGraceMs, row.expected->cancelGraceMs);
    }
}

// Each argument must come back whole from the C runtime's parse_cmdline
// (the stand-in's tests and Windows agree on those rules).
TEST(DriverCommandLine, QuotesOnlyWhatNeedsIt) {
    // The argument as the program should receive it, and the text that must stand for it on the
    // command line.
    struct Row {
        std::wstring argument;
        std::wstring quoted;
    };
    // Whitespace, a quote or emptiness calls for quotes; without them an empty argument would
    // vanish. A backslash is literal unless a run of them meets a quote. Before a quote inside the
    // argument the run is doubled and one more escapes the quote: the two in the ninth row become
    // five. Before the closing quote the run is only doubled, as in the seventh row, or the last
    // backslash would escape that quote. The one in "a\b c" stays single.
    const std::vector<Row> rows = {
        {L"--cache-dir", L"--cache-dir"},
        {L"Local\\QuellmarkDownloadCancel-00ff", L"Local\\QuellmarkDownloadCancel-00ff"},
        {L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab", L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab"},
        {L"", L"\"\""},
        {L"C:\\Program Files\\Q", L"\"C:\\Program Files\\Q\""},
        {L"tab\there", L"\"tab\there\""},
        {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
        {L"a\\b c", L"\"a\\b c\""},
        {L"\u00e9t\u00e9 x", L"\"\u00e9t\u00e9 x\""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(quoteArgument(row.argument), row.quoted);
    }
}

// The program comes first, then the arguments in the order given, one space between them. Only the
// program's path holds a space here, so only it is quoted.
TEST(DriverCommandLine, TheDownloadersCommandLine) {
    const std::optional<std::wstring> line =
        buildCommandLine(L"C:\\Program Files\\Q\\quellmark-download.exe",
                         {L"--cache-dir", L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab", L"--status",
                          L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab\\status.txt"});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, L"\"C:\\Program Files\\Q\\quellmark-download.exe\" --cache-dir "
                     L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab --status "
                     L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab\\status.txt");
    // The C runtime reads the program name without backslash escapes, so a quote inside it cannot
    // be expressed and no command line is built.
    EXPECT_FALSE(buildCommandLine(L"C:\\a\"b\\q.exe", {}).has_value()) << "a quote in the program name";
}

TEST(DriverCommandLine, TheCancelEventNameAndTheStatusPath) {
    // Chosen for the edges of hex formatting: 0x00, 0x01 and 0x0f lose a digit without zero
    // padding, and 0x80, 0xfe and 0xff grow extra ones if a byte is widened as signed.
    const std::array<uint8_t, 16> bytes = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, 0x10, 0xa5,
                                           0x5a, 0x0f, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a};
    // Two lowercase digits per byte in array order, so 16 bytes give 32 digits. The "Local\"
    // prefix puts the event in the session's own namespace.
    EXPECT_EQ(cancelEventName(bytes), L"Local\\QuellmarkDownloadCancel-00017f80feff10a55a0ff0123456789a");
    struct Row {
        std::wstring cacheDir;
        std::wstring statusPath;
    };
    // However many backslashes end the directory (none, one or two here), exactly one stands
    // before the file name.
    const std::vector<Row> rows = {
        {L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab", L"C:\\ProgramData\\Quellmark\\InstallerCache\\ab\\status.txt"},
        {L"C:\\ProgramData\\Q\\", L"C:\\ProgramData\\Q\\status.txt"},
        {L"C:\\ProgramData\\Q\\\\", L"C:\\ProgramData\\Q\\status.txt"},
    };
    for (const Row& row : rows) EXPECT_EQ(statusPathIn(row.cacheDir), row.statusPath);
}

}  // namespace
