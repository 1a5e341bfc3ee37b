// The main() of the test binaries that link the product. GoogleTest reports
// an exception that is no std::exception as "Unknown C++ exception", which
// for a Failure hides all that tells it apart; this names its kind, code and
// retryable flag beside that report, on both builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <string>

#include "core/failure.h"

namespace {

const char* kindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::network: return "network";
    case FailureKind::integrity: return "integrity";
    case FailureKind::system: return "system";
    case FailureKind::configuration: return "configuration";
    }
    return "unknown kind";
}

class EscapedFailureNamer : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override {
        // GoogleTest reports from inside its catch (...), so the exception
        // is still the one being handled.
        if (!result.failed() || std::string(result.message()).find("Unknown C++ exception") == std::string::npos) {
            return;
        }
        const std::exception_ptr escaped = std::current_exception();
        if (!escaped) return;
        try {
            std::rethrow_exception(escaped);
        } catch (const Failure& failure) {
            std::printf("The exception is a Failure: kind %s (%d), code %lu, %s\n", kindName(failure.kind),
                        static_cast<int>(failure.kind), static_cast<unsigned long>(failure.code),
                        failure.retryable ? "retryable" : "not retryable");
        } catch (...) {
            std::printf("The exception is no Failure and no std::exception\n");
        }
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new EscapedFailureNamer);
    return RUN_ALL_TESTS();
}
