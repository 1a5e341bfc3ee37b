// The cancellation probe over real event objects.
#include <atomic>
#include <thread>
#include <vector>

#include "core/cancel_probe.h"
#include "core/failure.h"
#include "test_machine.h"

namespace {

// Installs a real event as the cancel signal and probes it. The probe is state shared by the whole
// process, so it is reset on both sides of each test.
class CancelProbeTest : public ::testing::Test {
protected:
    void SetUp() override { resetCancelProbe(); }
    // The probe owns the event; resetting it closes the handle.
    void TearDown() override { resetCancelProbe(); }
    void useEvent(BOOL manualReset) {
        event = CreateEventW(nullptr, manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        // Ownership passes to the probe here. The member event is a borrowed copy, kept so that a
        // test can signal it.
        installCancelEvent(EventHandle(event));
    }
    HANDLE event = nullptr;
};

TEST_F(CancelProbeTest, WithoutAnEventNothingCancels) {
    EXPECT_NO_THROW(throwIfCancelled());
}

TEST_F(CancelProbeTest, ASignalledManualResetEventCancelsEveryProbeInEveryThread) {
    useEvent(TRUE);
    EXPECT_NO_THROW(throwIfCancelled());
    ASSERT_TRUE(SetEvent(event));
    QM_EXPECT_FAILURE(throwIfCancelled(), FailureKind::cancelled, ERROR_CANCELLED);
    // The macro above has already shown that a probe throws; this second call is there to look at
    // the retryable flag.
    try {
        throwIfCancelled();
    } catch (const Failure& failure) {
        EXPECT_FALSE(failure.retryable);
    }
    std::atomic<int> cancelled{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            // An exception that leaves a thread's function ends the process, so each worker
            // catches its own and merely counts it.
            try {
                throwIfCancelled();
            } catch (const Failure& failure) {
                if (failure.kind == FailureKind::cancelled) ++cancelled;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(cancelled.load(), 4);
}

TEST_F(CancelProbeTest, AnAutoResetEventIsConsumedByTheFirstProbe) {
    useEvent(FALSE);
    ASSERT_TRUE(SetEvent(event));
    QM_EXPECT_FAILURE(throwIfCancelled(), FailureKind::cancelled, ERROR_CANCELLED);
    // A successful wait resets an auto-reset event, so a cancel sent through one reaches a single
    // probe and the rest run on.
    EXPECT_NO_THROW(throwIfCancelled());
}

TEST_F(CancelProbeTest, AFailedWaitDoesNotCancel) {
    useEvent(TRUE);
    // Signalled before it is closed, so a working wait would cancel and only the failed one
    // explains the silence.
    ASSERT_TRUE(SetEvent(event));
    CloseHandle(event);
    event = nullptr;
    // The handle value is stale now: the wait fails, which is not a cancel.
    EXPECT_NO_THROW(throwIfCancelled());
}

}  // namespace
