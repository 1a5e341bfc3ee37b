// SHA-256 of a payload file through the platform's CNG: the digest itself,
// the size gate that spares a read, cancellation and refused files.
#include <string>

#include "core/failure.h"
#include "core/cancel_probe.h"
#include "storage/digest.h"
#include "test_machine.h"

namespace {

// Checks sha256File on files in the scratch directory: a lower-case hex digest when the size
// matches, empty text when it does not, and a Failure on cancellation or when the path is not a
// plain file. patterned supplies repeatable content in which byte i is i % 251. That period does
// not divide the 131072-byte read, so neighbouring blocks differ and a skipped or repeated block
// would change the digest.
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

class DigestTest : public ::testing::Test {
protected:
    void SetUp() override { resetCancelProbe(); }
    void TearDown() override { resetCancelProbe(); }
    std::wstring path(const wchar_t* name) const { return machine.scratch() + L"\\" + name; }
    TestMachine machine;
};

TEST_F(DigestTest, AgreesWithStandardSha256AcrossReadBoundaries) {
    struct Row {
        const char* label;
        std::string content;
        const wchar_t* digest;
    };
    // The sizes probe the read loop: 131072 bytes fill one read exactly, and 300000 is two full
    // reads plus 37856 bytes.
    const Row rows[] = {
        {"abc", "abc", L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"exactly one read", patterned(131072), L"feb1e4409d009e0ec502eaabe321f86b5197a881e9b765252ec8a75d6957596d"},
        {"two reads and a tail", patterned(300000),
         L"3c65ea93424a9c362fec0e3a69ea36031e8a358441479dd665cc6110eabe7b08"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        writeTestFile(path(L"payload.part"), row.content);
        EXPECT_EQ(sha256File(path(L"payload.part"), row.content.size()), row.digest);
    }
}

// A wrong size is an ordinary result and not a Failure, whether the file is longer or shorter than
// expected or empty.
TEST_F(DigestTest, AFileOfAnyOtherSizeGivesEmptyText) {
    const std::string content = patterned(1000);
    for (uint64_t expected : {uint64_t{999}, uint64_t{1001}, uint64_t{0}}) {
        SCOPED_TRACE(expected);
        writeTestFile(path(L"payload.part"), content);
        EXPECT_EQ(sha256File(path(L"payload.part"), expected), L"");
    }
    writeTestFile(path(L"empty.part"), "");
    EXPECT_EQ(sha256File(path(L"empty.part"), 1000), L"");
}

TEST_F(DigestTest, ASignalledCancelEventStopsTheHashBeforeTheNextRead) {
    writeTestFile(path(L"payload.part"), patterned(300000));
    // Created already signalled, and manual-reset so that it stays signalled. The expected size
    // below matches the file, so the size gate cannot end the call first.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    installCancelEvent(EventHandle(event));
    QM_EXPECT_FAILURE(sha256File(path(L"payload.part"), 300000), FailureKind::cancelled, ERROR_CANCELLED);
    // The file was closed on the way out: it can be opened without sharing.
    HANDLE again = CreateFileW(path(L"payload.part").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

TEST_F(DigestTest, RefusesWhatIsNotAPlainFile) {
    QM_EXPECT_FAILURE(sha256File(path(L"missing.part"), 3), FailureKind::system, ERROR_FILE_NOT_FOUND);
    makeTestDirectory(path(L"directory.part"));
    QM_EXPECT_FAILURE(sha256File(path(L"directory.part"), 3), FailureKind::system, ERROR_ACCESS_DENIED);
}

TEST_F(DigestTest, RefusesALinkAtThePayloadsPlace) {
    QM_REQUIRE_STAND_IN("symbolic links, which Wine does not create reliably");
    // The target holds exactly the 3 bytes expected below, so the size gate would let it pass and
    // only the link itself can cause the refusal.
    writeTestFile(path(L"target"), "abc");
    ASSERT_TRUE(CreateSymbolicLinkW(path(L"payload.7z").c_str(), path(L"target").c_str(), 0));
    QM_EXPECT_FAILURE(sha256File(path(L"payload.7z"), 3), FailureKind::system, ERROR_ACCESS_DENIED);
}

}  // namespace
