#include "app/final_line.h"

#include <cstdint>

#include "core/failure.h"

namespace {

void reportFinalLine(ProgressReporter& progress, const char* phase, uint32_t code) {
    try {
        progress.report(phase, code, true);
    } catch (...) {
    }
}

}  // namespace

void withFinalLine(ProgressReporter& progress, const std::function<void()>& body) {
    try {
        body();
    } catch (const Failure& failure) {
        reportFinalLine(progress, failure.kind == FailureKind::cancelled ? phase::cancelled : phase::error,
                        failure.code);
        throw;
    } catch (...) {
        reportFinalLine(progress, phase::error, unhandledExceptionCode);
        throw;
    }
}
