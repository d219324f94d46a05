#include "shared_frame.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qmwin32 {
namespace {

// The section's life follows the processes that have it loaded, as named objects do where the
// library comes from: it goes away when the last user unloads or dies. Open file description
// locks on the section carry that count without any state a dying process could leave behind:
//   byte 0: taken for writing around every attach and detach, so they run one at a time;
//   byte 1: held for reading by every attached process for as long as it stays attached.
// An attach that can take byte 1 for writing is alone and starts a fresh section and mutex; a
// detach that can take it is the last and removes both names.
constexpr off_t kGateByte = 0;
constexpr off_t kUsersByte = 1;

struct MutexBlock {
    pthread_mutex_t mutex;
};

int sectionFd = -1;
pid_t attachedPid = 0;
void* sectionView = nullptr;
MutexBlock* mutexBlock = nullptr;

bool lockByte(int fd, off_t byte, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::uint32_t* ownershipWord() {
    return static_cast<std::uint32_t*>(sectionView);
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A fresh mutex object, created by the first process only.
MutexBlock* createMutex() {
    const std::string name = objectName(kMutexName);
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // Truncating to 0 first drops whatever a crashed earlier generation left in it.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(MutexBlock)) != 0) {
        close(fd);
        return nullptr;
    }
    void* view = mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return nullptr;
    auto* block = static_cast<MutexBlock*>(view);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&block->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        munmap(view, sizeof(MutexBlock));
        return nullptr;
    }
    return block;
}

MutexBlock* openMutex() {
    const std::string name = objectName(kMutexName);
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(MutexBlock))) {
        close(fd);
        return nullptr;
    }
    void* view = mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<MutexBlock*>(view);
}

bool validNamespace(const char* ns) {
    const std::size_t n = std::strlen(ns);
    if (n == 0 || n > 32) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = ns[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string objectName(const char* name) {
    std::string result = std::string("/") + name;
    const char* ns = std::getenv(kNamespaceEnv);
    if (ns != nullptr && validNamespace(ns)) result += std::string(".") + ns;
    return result;
}

bool attach(std::string& error) {
    const std::string name = objectName(kSectionName);
    int fd = -1;
    for (;;) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errnoText("cannot create the shared section");
            return false;
        }
        if (!lockByte(fd, kGateByte, F_WRLCK, true)) {
            error = errnoText("cannot lock the shared section");
            close(fd);
            return false;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            error = errnoText("cannot examine the shared section");
            close(fd);
            return false;
        }
        // The last user removed this one while we waited at the gate: take the next.
        if (st.st_nlink > 0) break;
        close(fd);
    }

    const bool alone = lockByte(fd, kUsersByte, F_WRLCK, false);
    if (alone) {
        // A fresh section, all zero, even if a user that died left an old one behind.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, kSectionSize) != 0) {
            error = errnoText("cannot size the shared section");
            close(fd);
            return false;
        }
        mutexBlock = createMutex();
        lockByte(fd, kUsersByte, F_RDLCK, false);  // downgrade, atomic for these locks
    } else {
        if (!lockByte(fd, kUsersByte, F_RDLCK, true)) {
            error = errnoText("cannot join the shared section");
            close(fd);
            return false;
        }
        mutexBlock = openMutex();
    }

    void* view = mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        error = errnoText("cannot map the shared section");
        if (mutexBlock) munmap(mutexBlock, sizeof(MutexBlock));
        mutexBlock = nullptr;
        close(fd);  // drops both locks
        return false;
    }
    sectionView = view;
    sectionFd = fd;
    attachedPid = getpid();
    lockByte(fd, kGateByte, F_UNLCK, false);
    return true;
}

void detach() {
    if (sectionFd < 0) return;
    if (getpid() != attachedPid) {
        // A child forked from a user shares the parent's locks; they stay the parent's.
        munmap(sectionView, kSectionSize);
        if (mutexBlock) munmap(mutexBlock, sizeof(MutexBlock));
        close(sectionFd);
        sectionView = nullptr;
        mutexBlock = nullptr;
        sectionFd = -1;
        return;
    }
    lockByte(sectionFd, kGateByte, F_WRLCK, true);
    munmap(sectionView, kSectionSize);
    sectionView = nullptr;
    if (mutexBlock) munmap(mutexBlock, sizeof(MutexBlock));
    mutexBlock = nullptr;
    lockByte(sectionFd, kUsersByte, F_UNLCK, false);
    if (lockByte(sectionFd, kUsersByte, F_WRLCK, false)) {
        // The mutex name goes first: a process that attaches after the section's name is gone
        // creates a new mutex, which must not be the one removed here.
        shm_unlink(objectName(kMutexName).c_str());
        shm_unlink(objectName(kSectionName).c_str());
    }
    close(sectionFd);  // drops the gate and every other lock
    sectionFd = -1;
}

bool attached() {
    return sectionView != nullptr;
}

std::uint32_t ownershipFetchOr(std::uint32_t bits) {
    return std::atomic_ref<std::uint32_t>(*ownershipWord()).fetch_or(bits);
}

std::uint32_t ownershipFetchXor(std::uint32_t bits) {
    return std::atomic_ref<std::uint32_t>(*ownershipWord()).fetch_xor(bits);
}

std::uint32_t ownershipLoad() {
    return std::atomic_ref<std::uint32_t>(*ownershipWord()).load();
}

bool lockExchange() {
    if (mutexBlock == nullptr) return false;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kExchangeWaitMs / 1000;
    deadline.tv_nsec += (kExchangeWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_mutex_clocklock(&mutexBlock->mutex, CLOCK_MONOTONIC, &deadline);
    if (rc == 0) return true;
    // A holder that died left its exchange half done; the daemon sees its connection end and
    // brings the module back in step before it serves another exchange, so the mutex is simply
    // taken over.
    if (rc == EOWNERDEAD) return pthread_mutex_consistent(&mutexBlock->mutex) == 0;
    return false;
}

void unlockExchange() {
    if (mutexBlock) pthread_mutex_unlock(&mutexBlock->mutex);
}

}  // namespace qmwin32
