#include "segmented/worker_supervision.h"

#include <atomic>
#include <functional>
#include <thread>

#include "core/cancel_probe.h"
#include "core/win32.h"

namespace {

// The bytes the segment files hold: each worker counts a chunk once written.
uint64_t receivedInAll(const SegmentSlot (&slots)[segmentCount]) {
    uint64_t sum = 0;
    for (const SegmentSlot& slot : slots) sum += slot.received.load();
    return sum;
}

void superviseWorkers(const SegmentSlot (&slots)[segmentCount], ProgressReporter& progress) {
    for (;;) {
        throwIfCancelled();
        // The flags first: a worker sets finished after its last count, so
        // once all four are seen finished the sum below is the final total,
        // and the last "downloading" line and the merge's lines show it.
        bool allFinished = true;
        for (const SegmentSlot& slot : slots) allFinished = slot.finished.load() && allFinished;
        progress.setDone(receivedInAll(slots));
        progress.report(phase::downloading, 0, false);
        if (allFinished) return;
        Sleep(supervisionPollMs);
    }
}

}  // namespace

void runSegmentWorkers(SegmentSlot (&slots)[segmentCount], const std::wstring (&paths)[segmentCount],
                       const SegmentJob& job, ProgressReporter& progress) {
    std::atomic<bool> stopRequested{false};
    std::thread threads[segmentCount];
    try {
        for (unsigned index = 0; index < segmentCount; ++index) {
            if (slots[index].merged) continue;
            threads[index] = std::thread(SegmentWorker, std::cref(paths[index]), std::ref(slots[index]),
                                         std::cref(job), std::ref(stopRequested));
        }
        superviseWorkers(slots, progress);
    } catch (...) {
        stopRequested.exchange(true);
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        // The final line ("cancelled", "error") counts what the workers wrote
        // up to their stop, not the sum of the last poll: an installer's
        // "X MB kept" is what the next run finds on disk.
        progress.setDone(receivedInAll(slots));
        throw;
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}
