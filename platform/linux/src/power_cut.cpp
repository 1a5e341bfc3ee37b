#include "power_cut.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "settings.h"

namespace qm_platform {
namespace {

// What a file held at its last flush: its length, and the durable bytes that
// later writes or cuts changed (kept in the order saved; restoring them in
// reverse leaves the earliest, which is the durable one, in place).
struct DurableState {
    uint64_t length = 0;
    std::vector<std::pair<uint64_t, std::string>> overwritten;
};

std::mutex journalMutex;
std::map<std::string, DurableState> journal;  // by Linux path
std::string countedSetting;                   // the setting the count belongs to
unsigned long long calls = 0;

std::string nameOf(const std::string& linuxPath) {
    const size_t slash = linuxPath.rfind('/');
    return slash == std::string::npos ? linuxPath : linuxPath.substr(slash + 1);
}

uint64_t sizeOf(int fd) {
    struct stat info{};
    return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

DurableState& stateFor(int fd, const std::string& linuxPath) {
    auto found = journal.find(linuxPath);
    if (found == journal.end()) found = journal.emplace(linuxPath, DurableState{sizeOf(fd), {}}).first;
    return found->second;
}

// Saves the durable bytes in [from, to) that are still in the file.
void saveRange(int fd, DurableState& state, uint64_t from, uint64_t to) {
    to = std::min({to, state.length, sizeOf(fd)});
    if (from >= to) return;
    std::string bytes(static_cast<size_t>(to - from), '\0');
    const ssize_t count = pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    state.overwritten.emplace_back(from, std::move(bytes));
}

[[noreturn]] void cutPower() {
    for (const auto& [path, state] : journal) {
        const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // deleted: the delete outlived the cut
        if (ftruncate(fd, static_cast<off_t>(state.length)) == 0) {
            for (auto range = state.overwritten.rbegin(); range != state.overwritten.rend(); ++range) {
                if (pwrite(fd, range->second.data(), range->second.size(), static_cast<off_t>(range->first)) < 0) {
                    break;
                }
            }
        }
        fsync(fd);
        close(fd);
    }
    kill(getpid(), SIGKILL);
    _exit(137);  // not reached
}

}  // namespace

std::unique_lock<std::mutex> powerCutJournalLock() {
    if (!powerCutSetting()) return {};
    return std::unique_lock<std::mutex>(journalMutex);
}

void powerCutPoint(const char* call, const std::string& linuxPath) {
    const std::optional<PowerCutSetting> cut = powerCutSetting();
    if (!cut) return;
    if (cut->text != countedSetting) {
        countedSetting = cut->text;
        calls = 0;
    }
    if (cut->call != call || cut->name != nameOf(linuxPath)) return;
    if (++calls == cut->number) cutPower();
}

void noteWrite(int fd, const std::string& linuxPath, uint64_t offset, uint64_t length) {
    if (!powerCutSetting()) return;
    saveRange(fd, stateFor(fd, linuxPath), offset, offset + length);
}

void noteTruncation(int fd, const std::string& linuxPath, uint64_t length) {
    if (!powerCutSetting()) return;
    DurableState& state = stateFor(fd, linuxPath);
    saveRange(fd, state, length, state.length);
}

void noteFlushed(const std::string& linuxPath) {
    if (!powerCutSetting()) return;
    journal.erase(linuxPath);
}

void noteDeleted(const std::string& linuxPath) {
    noteFlushed(linuxPath);
}

void noteMoved(const std::string& from, const std::string& to) {
    if (!powerCutSetting()) return;
    journal.erase(to);
    const auto found = journal.find(from);
    if (found == journal.end()) return;
    DurableState state = std::move(found->second);
    journal.erase(found);
    journal.emplace(to, std::move(state));
}

}  // namespace qm_platform
