// Job objects as far as the example installer needs them: one limit, kill
// on job close, and the processes assigned to it killed, with their
// descendants, when the job's last handle closes, also when its holder dies
// without closing anything. The kernel closes a dead process's descriptors,
// so the job is a keeper process that holds the read end of a pipe whose
// write end is the job handle: at the pipe's end (every handle closed, or
// its holder gone) it kills the process group of each assigned process.
// A process joins as the leader of a group of its own, so its descendants
// are in it unless they leave it (setsid, setpgid); those escape, which a
// Windows job would keep.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "child_processes.h"
#include "descriptor.h"
#include "handles.h"

namespace qm_platform {
namespace {

// What the job handle tells its keeper, one record a write (atomic in a pipe).
struct JobMessage {
    int32_t kind;  // limitFlags or assignGroup
    int32_t value;
};
constexpr int32_t limitFlags = 1;
constexpr int32_t assignGroup = 2;
// The keeper has no allocator (it is forked from a threaded process), so
// the groups it kills fit a fixed table.
constexpr int mostProcesses = 64;

struct JobObject final : KernelObject {
    int keeper = -1;  // the write end of the keeper's pipe
    std::mutex mutex;
    int assigned = 0;
    ~JobObject() override {
        if (keeper >= 0) close(keeper);
    }
};

// The keeper, between fork and its end: async-signal-safe calls only.
[[noreturn]] void keepJob(int reader) {
    // A session of its own: the installer's Ctrl+C and a kill of its
    // process group leave the job in force, as a kernel object would be.
    setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) sigaction(signal, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the installer's: a pipe end kept here would outlive it.
    const int null = open("/dev/null", O_RDWR);
    for (int slot = 0; slot < 3; ++slot) dup2(null, slot);
    if (dup2(reader, 3) < 0) _exit(1);
    syscall(SYS_close_range, 4u, ~0u, 0u);
    pid_t groups[mostProcesses];
    int count = 0;
    bool killOnClose = false;
    for (;;) {
        JobMessage message{};
        const ssize_t got = read(3, &message, sizeof message);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof message)) break;
        if (message.kind == limitFlags) {
            killOnClose = (static_cast<uint32_t>(message.value) & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
        }
        if (message.kind == assignGroup && count < mostProcesses) groups[count++] = message.value;
    }
    if (killOnClose) {
        for (int i = 0; i < count; ++i) kill(-groups[i], SIGKILL);
    }
    _exit(0);
}

bool send(JobObject& job, int32_t kind, int32_t value) {
    const JobMessage message{kind, value};
    ssize_t written;
    do {
        written = write(job.keeper, &message, sizeof message);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof message);
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES security, LPCWSTR name) {
    if (name != nullptr || (security != nullptr && security->bInheritHandle)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        setLastErrorFromErrno();
        return nullptr;
    }
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    // Twice forked, so that the keeper is nobody's child here: its end
    // leaves no zombie behind in the installer.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) keepJob(reader.get());
        _exit(0);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (middle < 0) {
        SetLastError(errorFromErrno(forkError));
        return nullptr;
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    auto job = std::make_unique<JobObject>();
    job->keeper = writer.release();
    return registerObject(std::move(job));
}

extern "C" BOOL WINAPI SetInformationJobObject(HANDLE handle, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                               DWORD infoLength) {
    const std::shared_ptr<JobObject> job = acquire<JobObject>(handle);
    if (job == nullptr) return FALSE;
    if (infoClass != JobObjectExtendedLimitInformation || info == nullptr ||
        infoLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    const DWORD flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags;
    // The one limit offered.
    if ((flags & ~JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) return failWith(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(job->mutex);
    if (!send(*job, limitFlags, static_cast<int32_t>(flags))) return failWithErrno();
    return TRUE;
}

extern "C" BOOL WINAPI AssignProcessToJobObject(HANDLE jobHandle, HANDLE processHandle) {
    const std::shared_ptr<JobObject> job = acquire<JobObject>(jobHandle);
    if (job == nullptr) return FALSE;
    const std::shared_ptr<ProcessObject> process = acquire<ProcessObject>(processHandle);
    if (process == nullptr) return FALSE;
    const pid_t pid = process->child->pid();
    // A group of its own: a suspended child (not yet exec'd) can be moved
    // into one; one that has run must have made it itself
    // (CREATE_NEW_PROCESS_GROUP), else this fails with 5.
    if (getpgid(pid) != pid && setpgid(pid, pid) != 0) return failWith(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->assigned == mostProcesses) return failWith(ERROR_NOT_ENOUGH_QUOTA);
    if (!send(*job, assignGroup, static_cast<int32_t>(pid))) return failWithErrno();
    ++job->assigned;
    return TRUE;
}
