// The user-dirs.dirs file is read here rather than through glib or Qt: both cache what they find
// for the life of the process, and this library is shared with orvo-record, which has no Qt.
#include "files/user_places.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "files/journal.h"

namespace orvo::files {
namespace {

std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h == '/' ? std::string(h) : std::string();
}

// An XDG base directory variable when it holds an absolute path (a relative one is invalid and
// ignored, as the base directory rules say), else HOME + fallback.
std::string baseDirectory(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    return home() + fallback;
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: "$HOME/rest" or an absolute path, quoted.
std::string documentsFromUserDirs(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (rest.substr(0, key.size()) != key) continue;
        rest.remove_prefix(key.size());
        if (rest.size() < 2 || rest.front() != '"') continue;
        // The quoted value, with its backslash escapes (a quote or a backslash in the name).
        std::string value;
        bool closed = false;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        if (!closed) continue;
        std::string unescaped;
        if (value.rfind("$HOME", 0) == 0) {
            unescaped = home() + value.substr(5);
        } else if (!value.empty() && value.front() == '/') {
            unescaped = value;
        } else {
            continue;
        }
        while (unescaped.size() > 1 && unescaped.back() == '/') unescaped.pop_back();
        return unescaped;
    }
    return {};
}

}  // namespace

std::string runningProgramDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

bool programDirectoryWritable(const std::string& programDirectory) {
    return !programDirectory.empty() && ::access(programDirectory.c_str(), W_OK) == 0;
}

std::string settingsDirectory(const std::string& programDirectory) {
    if (programDirectoryWritable(programDirectory)) return programDirectory;
    return baseDirectory("XDG_CONFIG_HOME", "/.config") + "/orvo";
}

std::string journalDirectory(const std::string& programDirectory) {
    if (programDirectoryWritable(programDirectory)) return programDirectory;
    return baseDirectory("XDG_STATE_HOME", "/.local/state") + "/orvo";
}

std::string documentsDirectory() {
    const std::string named =
        documentsFromUserDirs(baseDirectory("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
    return named.empty() ? home() + "/Documents" : named;
}

std::string dataDirectory(const std::string& programDirectory) {
    if (programDirectoryWritable(programDirectory)) return programDirectory;
    const std::string documents = documentsDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(documents, ignored);
    return documents;
}

int adoptJournalsFrom(const std::string& oldDirectory, const std::string& journalDir) {
    if (oldDirectory == journalDir) return 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(oldDirectory, ec);
    if (ec) return 0;
    int moved = 0;
    bool made = false;
    const std::string_view suffix = kJournalSuffix;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
            continue;
        // A journal that a running recorder holds is its own business; only orphans move.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!made) {
                std::filesystem::create_directories(journalDir, ec);
                made = true;
            }
            const std::string target = journalDir + "/" + name;
            if (!std::filesystem::exists(target, ec) &&
                ::rename(entry.path().c_str(), target.c_str()) == 0)
                ++moved;
        }
        ::close(fd);
    }
    return moved;
}

}  // namespace orvo::files
