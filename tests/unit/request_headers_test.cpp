// The exact header block of every kind of request the program sends.
#include <string>

#include "test_machine.h"
#include "transfer/request_layer.h"

namespace {

// Compares requestHeaders with whole expected blocks: two fixed lines, then Range when a range is
// given, then If-Range only when both a range and a validator are given.
TEST(RequestHeadersTest, FixedLinesThenRangeThenIfRange) {
    struct Row {
        std::wstring range;
        std::string validator;
        std::wstring block;
    };
    const std::wstring fixed = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";
    // The validator follows If-Range unchanged, whether a quoted tag or an HTTP date.
    const Row rows[] = {
        {L"", "", fixed},
        {L"", "\"v\"", fixed},  // no range, no condition
        {L"0-0", "", fixed + L"Range: bytes=0-0\r\n"},
        {L"0-0", "\"qm-1\"", fixed + L"Range: bytes=0-0\r\nIf-Range: \"qm-1\"\r\n"},
        {L"1000-", "Tue, 01 Dec 2026 10:00:00 GMT",
         fixed + L"Range: bytes=1000-\r\nIf-Range: Tue, 01 Dec 2026 10:00:00 GMT\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.block));
        EXPECT_EQ(requestHeaders(row.range, row.validator), row.block);
    }
}

}  // namespace
