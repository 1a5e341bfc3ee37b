// A test against the release server: a fresh machine, JobState set up for the
// served payload (its size and digest; the URL stays the compiled-in one,
// which the server answers), and the server's script cleared.
#pragma once

#include <string>

#include "core/failure.h"
#include "core/job_state.h"
#include "release_server.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ReleaseServer::available()) GTEST_SKIP() << "no release server (run under tests/server/with_server)";
        payload = server.payload();
        ASSERT_GT(payload.size(), 100000u) << "the served payload is too small for these tests";
        startOver();
    }
    // A fresh job record and an empty script, as at the start of a test.
    void startOver() {
        resetJobState();
        jobState.expectedSize = payload.size();
        jobState.expectedSha256 = ReleaseServer::payloadSha256();
        jobState.cacheDir = machine.scratch();
        jobState.statusPath = joinPath(machine.scratch(), L"status.txt");
        jobState.partPath = joinPath(machine.scratch(), L"payload.part");
        jobState.validatorPath = joinPath(machine.scratch(), L"validator.txt");
        server.script("[]");
    }
    void TearDown() override {
        if (ReleaseServer::available()) server.script("[]");
        resetJobState();
    }

    std::string strongTag() const { return server.requests().empty() ? "" : ""; }

    TestMachine machine;
    ReleaseServer server;
    std::string payload;
};

// Runs a call that should throw a Failure and returns a copy of it (a
// failure of kind 0 when it returned or threw something else).
template <typename Call>
Failure failureOf(Call&& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure;
    } catch (...) {
        ADD_FAILURE() << "threw something other than a Failure";
        return Failure{static_cast<FailureKind>(0), 0, false};
    }
    ADD_FAILURE() << "returned";
    return Failure{static_cast<FailureKind>(0), 0, false};
}
