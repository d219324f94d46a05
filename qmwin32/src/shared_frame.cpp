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
#include <mutex>

#include "qmusb_device.h"

namespace qmwin32 {
namespace {

// The section and the mutex are files in the device directory, not objects in /dev/shm. That
// directory belongs to the module group (the daemon makes it so, mode 0770), so every member can
// open, create and remove them and nobody else can reach them. /dev/shm is sticky and shared by
// all users: there a user's leftover locks the others out, anyone can take the names first, and
// fs.protected_regular refuses an O_CREAT open of another user's file. A file is created under a
// private name, given the directory's group and mode 0660, and then linked to its name, so
// nobody ever opens one that is half made or that only its creator may use.
//
// The section's life follows the processes that have it loaded, as named objects do where the
// library comes from: it goes away when the last user unloads or dies. Open file description
// locks on the section carry that count without any state a dying process could leave behind:
//   byte 0: taken for writing around every attach and detach, so they run one at a time;
//   byte 1: held for reading by every attached process for as long as it stays attached.
// An attach that can take byte 1 for writing is alone and starts a fresh section and mutex; a
// detach that can take it is the last and removes both names.
constexpr off_t kGateByte = 0;
constexpr off_t kUsersByte = 1;
constexpr mode_t kObjectMode = 0660;

struct MutexBlock {
    pthread_mutex_t mutex;
};

// Set under attachMutex; read by any thread once set (the exchange calls need an open unit,
// which an attach precedes).
std::mutex attachMutex;
int sectionFd = -1;
pid_t attachedPid = 0;
// Where they were when attached. Built on first use: the library's constructor attaches before
// the dynamic initialisation of this file's globals may have run, which would empty them again.
std::string& sectionPath() {
    static std::string path;
    return path;
}
std::string& mutexPath() {
    static std::string path;
    return path;
}
struct stat mutexIdentity {};
std::atomic<void*> sectionView{nullptr};
std::atomic<MutexBlock*> mutexBlock{nullptr};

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
    return static_cast<std::uint32_t*>(sectionView.load());
}

std::string errnoText(const std::string& what, int& cause) {
    cause = errno;
    return what + ": " + std::strerror(cause);
}

std::string deviceDirectory() {
    const char* dir = std::getenv(QMUSB_DEVICE_DIR_ENV);
    return dir != nullptr && *dir != '\0' ? dir : QMUSB_DEFAULT_DEVICE_DIR;
}

// A new, empty object under `path`, already with the directory's group and mode 0660; -1 with
// errno EEXIST when another process published one first.
int publishObject(const std::string& path) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat dir {};
    int rc = stat(deviceDirectory().c_str(), &dir);
    // A directory of the user's own (tests, a private setup) may have a group the user is not in;
    // the object then keeps the user's group, as any file of theirs would.
    if (rc == 0 && fchown(fd, static_cast<uid_t>(-1), dir.st_gid) != 0 && errno != EPERM) rc = -1;
    if (rc == 0) rc = fchmod(fd, kObjectMode);
    if (rc == 0) rc = link(temporary.c_str(), path.c_str());
    const int saved = errno;
    unlink(temporary.c_str());
    if (rc != 0) {
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Opens the object, creating it if nobody has. Never opens an existing file with O_CREAT.
int openObject(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT) return fd;
        const int created = publishObject(path);
        if (created >= 0 || errno != EEXIST) return created;
        // Another process published it between the two steps: open that one.
    }
    errno = EAGAIN;
    return -1;
}

// A fresh mutex object, made by the process that is alone at attach.
MutexBlock* createMutex() {
    const int fd = openObject(objectPath(kMutexName));
    if (fd < 0) return nullptr;
    // Truncating to 0 first drops whatever a crashed earlier generation left in it.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(MutexBlock)) != 0 ||
        fstat(fd, &mutexIdentity) != 0) {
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
    const int fd = open(objectPath(kMutexName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(MutexBlock))) {
        close(fd);
        return nullptr;
    }
    mutexIdentity = st;
    void* view = mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<MutexBlock*>(view);
}

// Whether `path` still names the file of `identity`.
bool stillNamed(const std::string& path, const struct stat& identity) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_dev == identity.st_dev &&
           st.st_ino == identity.st_ino;
}

bool sectionStillNamed() {
    struct stat own {};
    return sectionFd >= 0 && fstat(sectionFd, &own) == 0 && stillNamed(sectionPath(), own);
}

// `unmap` false keeps the views mapped (and lets them go for good): another thread of this process
// may still be inside an ownership call on them while the attach is being renewed.
void detachLocked(bool unmap = true) {
    if (sectionFd < 0) return;
    void* view = sectionView.exchange(nullptr);
    MutexBlock* block = mutexBlock.exchange(nullptr);
    const bool hadMutex = block != nullptr;
    if (!unmap) {
        view = nullptr;
        block = nullptr;
    }
    if (getpid() != attachedPid) {
        // A child forked from a user shares the parent's locks; they stay the parent's.
        if (view) munmap(view, kSectionSize);
        if (block) munmap(block, sizeof(MutexBlock));
        close(sectionFd);
        sectionFd = -1;
        return;
    }
    lockByte(sectionFd, kGateByte, F_WRLCK, true);
    if (view) munmap(view, kSectionSize);
    if (block) munmap(block, sizeof(MutexBlock));
    lockByte(sectionFd, kUsersByte, F_UNLCK, false);
    // Only names that are still ours go: a section already removed (its directory made anew)
    // may have a successor under the same name that others use.
    if (lockByte(sectionFd, kUsersByte, F_WRLCK, false) && sectionStillNamed()) {
        // The mutex name goes first: a process that attaches after the section's name is gone
        // creates a new mutex, which must not be the one removed here.
        if (hadMutex && stillNamed(mutexPath(), mutexIdentity)) unlink(mutexPath().c_str());
        unlink(sectionPath().c_str());
    }
    close(sectionFd);  // drops the gate and every other lock
    sectionFd = -1;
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

std::string objectPath(const char* name) {
    std::string result = deviceDirectory() + "/" + name;
    const char* ns = std::getenv(kNamespaceEnv);
    if (ns != nullptr && validNamespace(ns)) result += std::string(".") + ns;
    return result;
}

bool attach(std::string& error, int& cause) {
    const std::string path = objectPath(kSectionName);
    int fd = -1;
    for (;;) {
        fd = openObject(path);
        if (fd < 0) {
            error = errnoText("cannot open the shared section " + path, cause);
            return false;
        }
        if (!lockByte(fd, kGateByte, F_WRLCK, true)) {
            error = errnoText("cannot lock the shared section " + path, cause);
            close(fd);
            return false;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            error = errnoText("cannot examine the shared section " + path, cause);
            close(fd);
            return false;
        }
        // The last user removed this one while we waited at the gate: take the next.
        if (st.st_nlink > 0) break;
        close(fd);
    }

    MutexBlock* block = nullptr;
    const bool alone = lockByte(fd, kUsersByte, F_WRLCK, false);
    if (alone) {
        // A fresh section, all zero, even if a user that died left an old one behind.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, kSectionSize) != 0) {
            error = errnoText("cannot size the shared section " + path, cause);
            close(fd);
            return false;
        }
        block = createMutex();
        lockByte(fd, kUsersByte, F_RDLCK, false);  // downgrade, atomic for these locks
    } else {
        if (!lockByte(fd, kUsersByte, F_RDLCK, true)) {
            error = errnoText("cannot join the shared section " + path, cause);
            close(fd);
            return false;
        }
        block = openMutex();
    }

    void* view = mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        error = errnoText("cannot map the shared section " + path, cause);
        if (block) munmap(block, sizeof(MutexBlock));
        close(fd);  // drops both locks
        return false;
    }
    mutexBlock.store(block);
    sectionView.store(view);
    sectionFd = fd;
    attachedPid = getpid();
    sectionPath() = path;
    mutexPath() = objectPath(kMutexName);
    lockByte(fd, kGateByte, F_UNLCK, false);
    return true;
}

bool ensureAttached(std::string& error, int& cause) {
    std::lock_guard<std::mutex> lock(attachMutex);
    if (sectionView.load() != nullptr) return true;
    return attach(error, cause);
}

bool reattachIfMoved(std::string& error, int& cause) {
    std::lock_guard<std::mutex> lock(attachMutex);
    if (sectionView.load() != nullptr) {
        if (sectionStillNamed() && sectionPath() == objectPath(kSectionName)) {
            // The same section; a mutex that could not be had at attach may be there by now
            // (made by the process that was alone, under the gate).
            if (mutexBlock.load() == nullptr && lockByte(sectionFd, kGateByte, F_WRLCK, true)) {
                mutexBlock.store(openMutex());
                lockByte(sectionFd, kGateByte, F_UNLCK, false);
            }
            return true;
        }
        // Moved: rare (the directory made anew), so the old views may stay mapped.
        detachLocked(false);
    }
    return attach(error, cause);
}

void detach() {
    std::lock_guard<std::mutex> lock(attachMutex);
    detachLocked();
}

bool attached() {
    return sectionView.load() != nullptr;
}

bool exchangeReady() {
    return mutexBlock.load() != nullptr;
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
    MutexBlock* block = mutexBlock.load();
    if (block == nullptr) return false;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kExchangeWaitMs / 1000;
    deadline.tv_nsec += (kExchangeWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_mutex_clocklock(&block->mutex, CLOCK_MONOTONIC, &deadline);
    if (rc == 0) return true;
    // A holder that died left its exchange half done; the daemon sees its connection end and
    // brings the module back in step before it serves another exchange, so the mutex is simply
    // taken over.
    if (rc == EOWNERDEAD) return pthread_mutex_consistent(&block->mutex) == 0;
    return false;
}

void unlockExchange() {
    MutexBlock* block = mutexBlock.load();
    if (block) pthread_mutex_unlock(&block->mutex);
}

}  // namespace qmwin32
