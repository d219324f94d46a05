// Small wrappers over POSIX files for the recorder's own files (data files, settings, journals):
// every failure comes back as a sentence naming the file and the system's reason, never as an
// exception or a silent short write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvo::files {

// A file opened for reading; directories and other non-regular files are refused.
class ReadOnlyFile {
  public:
    ReadOnlyFile() = default;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    bool open(const std::string& path, std::string& reason);
    std::uint64_t size() const { return size_; }
    // The system's error number of a failed open (ENOENT for a missing file).
    int openError() const { return openError_; }
    // Reads exactly `length` bytes at `offset`.
    bool readAt(std::uint64_t offset, void* into, std::size_t length, std::string& reason);

  private:
    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
    int openError_ = 0;
};

// Writes a file that replaces `path` only once it is complete: the bytes go to a new file in the
// same directory, which is flushed to disk and then renamed over the target. Until commit, and
// after any failure, the target is untouched and the temporary file is removed.
class ReplacingFile {
  public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    bool open(const std::string& path, std::string& reason);
    bool write(const void* data, std::size_t length, std::string& reason);
    bool commit(std::string& reason);

  private:
    void abandon();

    int fd_ = -1;
    std::string path_;
    std::string tempPath_;
};

// Writes all of `data` to `fd`, resuming after signals and short writes.
bool writeAll(int fd, const void* data, std::size_t length);

// Flushes a directory's entries (after a rename or unlink in it) to disk; best effort.
void syncDirectory(const std::string& directory);

// The directory part of a path ("." for a bare name).
std::string directoryOf(const std::string& path);

}  // namespace orvo::files
