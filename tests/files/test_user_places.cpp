// Where the recorder's files go: beside a program whose folder can be written, else in the XDG
// places and the documents folder that user-dirs.dirs names; and journals an earlier version left
// beside the settings are moved where the recorder now looks for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "files/user_places.h"

namespace orvo::files {
namespace {

namespace fs = std::filesystem;

// HOME and the XDG variables of one case, put back afterwards.
class Environment {
  public:
    Environment() {
        for (const char* name : kNames)
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        for (const char* name : kNames) unsetenv(name);
    }
    ~Environment() {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(UserPlaces, AnInstalledProgramUsesTheXdgPlacesAndTheDocumentsFolder) {
    QTemporaryDir scratch;
    const std::string home = scratch.path().toStdString() + "/home";
    const std::string installed =
        scratch.path().toStdString() + "/usr/bin";  // not there: not writable
    struct Case {
        const char* what;
        const char* configHome;  // nullptr: unset
        const char* stateHome;
        const char* userDirs;  // the user-dirs.dirs file's text; nullptr: no file
        std::string settings, journals, documents;
    };
    const Case kCases[] = {
        {"nothing set", nullptr, nullptr, nullptr, home + "/.config/orvo",
         home + "/.local/state/orvo", home + "/Documents"},
        {"XDG variables", "/cfg", "/st", nullptr, "/cfg/orvo", "/st/orvo", home + "/Documents"},
        {"relative XDG variables are ignored", "cfg", "st", nullptr, home + "/.config/orvo",
         home + "/.local/state/orvo", home + "/Documents"},
        {"a documents folder named by the desktop", nullptr, nullptr,
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         home + "/.config/orvo", home + "/.local/state/orvo", home + "/Dokumente"},
        {"an absolute one, escaped quote, trailing slash", nullptr, nullptr,
         "XDG_DOCUMENTS_DIR=\"/data/lab \\\"A\\\"/\"\n", home + "/.config/orvo",
         home + "/.local/state/orvo", "/data/lab \"A\""},
        {"an unquoted or relative value is not used", nullptr, nullptr,
         "XDG_DOCUMENTS_DIR=$HOME/x\nXDG_DOCUMENTS_DIR=\"docs\"\n", home + "/.config/orvo",
         home + "/.local/state/orvo", home + "/Documents"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        Environment environment;
        setenv("HOME", home.c_str(), 1);
        if (k.configHome) setenv("XDG_CONFIG_HOME", k.configHome, 1);
        if (k.stateHome) setenv("XDG_STATE_HOME", k.stateHome, 1);
        fs::remove_all(home);
        fs::create_directories(home + "/.config");
        if (k.userDirs) std::ofstream(home + "/.config/user-dirs.dirs") << k.userDirs;
        EXPECT_EQ(settingsDirectory(installed), k.settings);
        EXPECT_EQ(journalDirectory(installed), k.journals);
        EXPECT_EQ(documentsDirectory(), k.documents);
    }
    // The data folder is made when it is missing, so the first Save has somewhere to go.
    Environment environment;
    setenv("HOME", home.c_str(), 1);
    fs::remove_all(home);
    EXPECT_EQ(dataDirectory(installed), home + "/Documents");
    EXPECT_TRUE(fs::is_directory(home + "/Documents"));
}

TEST(UserPlaces, AWritableProgramFolderKeepsEverythingBesideTheProgram) {
    QTemporaryDir program;
    const std::string dir = program.path().toStdString();
    Environment environment;
    setenv("HOME", "/nonexistent-home", 1);
    EXPECT_EQ(settingsDirectory(dir), dir);
    EXPECT_EQ(journalDirectory(dir), dir);
    EXPECT_EQ(dataDirectory(dir), dir);
    EXPECT_FALSE(fs::exists("/nonexistent-home"));
}

TEST(UserPlaces, OrphanJournalsMoveToTheStateFolderAndHeldOnesStay) {
    QTemporaryDir scratch;
    const std::string old = scratch.path().toStdString() + "/config";
    const std::string state = scratch.path().toStdString() + "/state/orvo";
    fs::create_directories(old);
    for (const char* name : {"orvo-1-1.journal", "orvo-2-2.journal", "orvok.set", "x.journal.new"})
        std::ofstream(old + "/" + name) << name;
    // A recorder still running holds its journal locked.
    const int held = ::open((old + "/orvo-2-2.journal").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // (flock locks of two descriptors conflict even within one process.)
    EXPECT_EQ(adoptJournalsFrom(old, state), 1);
    ::close(held);
    EXPECT_TRUE(fs::exists(state + "/orvo-1-1.journal"));
    EXPECT_FALSE(fs::exists(old + "/orvo-1-1.journal"));
    EXPECT_TRUE(fs::exists(old + "/orvo-2-2.journal")) << "held by a running recorder";
    EXPECT_TRUE(fs::exists(old + "/orvok.set"));
    EXPECT_TRUE(fs::exists(old + "/x.journal.new"));
    EXPECT_EQ(adoptJournalsFrom(state, state), 0);
}

}  // namespace
}  // namespace orvo::files
