/*
 * Moves bytes through raw POSIX descriptors for both reading and writing. Reading opens a
 * descriptor, refuses what is not a regular file, then fills buffers by absolute offset. Writing
 * runs in the order open, write, commit: open creates a temporary file beside the target, write
 * sends bytes through writeAll, and commit syncs, closes and renames it, then syncs the directory.
 * The descriptor and the temporary name record what is still pending, and abandon clears both,
 * whether a failure or the destructor calls it.
 */
#include "files/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace orvo::files {
namespace {

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

std::string because(int error) {
    return std::string(std::strerror(error)) + ".";
}

}  // namespace

bool writeAll(int fd, const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t done = ::write(fd, p, length);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes sets no errno, so one is supplied for the caller's message. Going
        // round again could loop forever.
        if (done == 0) {
            errno = ENOSPC;
            return false;
        }
        p += done;
        length -= static_cast<std::size_t>(done);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/a.dat" the slash is at 0 and substr would give an empty name; "/d/a.dat" gives "/d".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReadOnlyFile::open(const std::string& path, std::string& reason) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        // Copied before the string building below can change errno. Only this failure sets it, so
        // a refused folder leaves a fresh object's value at 0.
        openError_ = errno;
        reason = "Cannot open " + quoted(path) + ": " + because(openError_);
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        reason = "Cannot read " + quoted(path) + ": " + because(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        reason = "Cannot open " + quoted(path) + ": it is a folder, not a file.";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "Cannot open " + quoted(path) + ": it is not a regular file.";
        return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool ReadOnlyFile::readAt(std::uint64_t offset, void* into, std::size_t length,
                          std::string& reason) {
    auto* p = static_cast<unsigned char*>(into);
    while (length > 0) {
        // pread may return less than asked: if 100 bytes are wanted and 60 arrive, the next round
        // asks for 40 at offset + 60.
        const ssize_t got = ::pread(fd_, p, length, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            reason = "Cannot read " + quoted(path_) + ": " + because(errno);
            return false;
        }
        if (got == 0) {
            reason = "Cannot read " + quoted(path_) +
                     ": the file ended early (it changed while "
                     "it was read).";
            return false;
        }
        p += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

ReplacingFile::~ReplacingFile() {
    abandon();
}

// Can run repeatedly, since both members are reset after use. After a successful commit both are
// already clear, so the destructor removes nothing.
void ReplacingFile::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
}

bool ReplacingFile::open(const std::string& path, std::string& reason) {
    path_ = path;
    struct stat st {};
    mode_t mode = 0666;  // narrowed by the umask, as any new file
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            reason = "Cannot write " + quoted(path) + ": it is a folder, not a file.";
            return false;
        }
        mode = st.st_mode & 07777;  // a replaced file keeps its permissions
    }
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // O_EXCL makes open fail with EEXIST rather than reuse an existing file, and the next name
        // is then tried, 16 at most. Staying in the target's directory lets rename work within one
        // file system.
        tempPath_ = path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                    "-" + std::to_string(random() % 100000);
        fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            // The umask also narrowed a replaced file's mode: 0664 under umask 022 was created as
            // 0644 and is set back here.
            if (mode != 0666) ::fchmod(fd_, mode);
            return true;
        }
        if (errno != EEXIST) break;
    }
    const int error = errno;
    // Without a file of its own, the object must not keep a name that abandon would unlink.
    tempPath_.clear();
    reason = "Cannot write " + quoted(path) + ": " + because(error);
    return false;
}

bool ReplacingFile::write(const void* data, std::size_t length, std::string& reason) {
    if (fd_ < 0 || !writeAll(fd_, data, length)) {
        // The reason is built before abandon, whose close and unlink can change errno. Afterwards
        // fd_ is -1, so later writes and commit fail with EBADF.
        reason = "Cannot write " + quoted(path_) + ": " + because(fd_ < 0 ? EBADF : errno);
        abandon();
        return false;
    }
    return true;
}

bool ReplacingFile::commit(std::string& reason) {
    if (fd_ < 0) {
        reason = "Cannot write " + quoted(path_) + ": " + because(EBADF);
        return false;
    }
    // The data must be on the disk before the new name points at it: otherwise a power cut
    // right after the rename could leave an empty file where the good one was.
    int error = ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(fd_) != 0 && error == 0) error = errno;
    // The number is given up even if close failed; closing it again in abandon could hit a
    // descriptor opened since.
    fd_ = -1;
    if (error != 0) {
        reason = "Cannot write " + quoted(path_) + ": " + because(error);
        abandon();
        return false;
    }
    fd_ = -1;
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        reason = "Cannot write " + quoted(path_) + ": " + because(errno);
        abandon();
        return false;
    }
    tempPath_.clear();
    syncDirectory(directoryOf(path_));
    return true;
}

}  // namespace orvo::files
