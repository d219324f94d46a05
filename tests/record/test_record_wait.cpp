// orvo-record started before its USB unit answers, as when it is started a second after the
// driver daemon (the module renumerates after its firmware download): it waits for the unit as
// long as --wait-for-unit says, then records; with no unit at all it gives up after that time
// with the reason, under its own name.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "device_dir.h"
#include "files/data_file.h"
#include "window_fixture.h"

extern char** environ;

namespace orvo {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

pid_t start(const std::vector<std::string>& args, const std::string& errorFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int finish(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class RecordWaitTest : public WindowTest {
  protected:
    qmtest::TempDir dir;
    std::string devices = dir.path() + "/dev", bin = dir.path() + "/bin";
    void SetUp() override {
        fs::create_directories(devices);
        fs::create_directories(bin);
        // The program and the library beside it; its journal is kept there too.
        for (const char* file : {ORVO_RECORD, QMWIN32_LIBRARY})
            fs::copy_file(file, bin + "/" + fs::path(file).filename().string());
        setenv(QMUSB_DEVICE_DIR_ENV, devices.c_str(), 1);
    }
};

TEST_F(RecordWaitTest, StartedBeforeTheDaemonItWaitsForTheUnitThenRecords) {
    const std::string file = dir.path() + "/waited.orv", err = dir.path() + "/record.err";
    // Long enough for frames after the module's renumeration also in a sanitized build.
    const pid_t record = start({bin + "/orvo-record", "--link", "USB1", "--duration", "6",
                                "--wait-for-unit", "120", "--output", file},
                               err);
    ASSERT_GT(record, 0);
    // The daemon comes only once orvo-record is waiting for the unit, also on a slow machine.
    for (int i = 0; i < 600 && slurp(err).find("waiting up to") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    qmtest::DaemonProcess daemon(devices, 1, false);
    ASSERT_TRUE(daemon.ready());
    const int status = finish(record);
    const std::string said = slurp(err);
    ASSERT_EQ(status, 0) << said;
    EXPECT_NE(said.find("orvo-record: waiting up to 120 s for USB1"), std::string::npos) << said;
    EXPECT_EQ(said.find("orvo32"), std::string::npos) << "messages under its own name: " << said;
    files::LoadedRecording loaded;
    files::FileError error;
    ASSERT_TRUE(files::readDataFile(file, loaded, error)) << error.reason;
    EXPECT_GE(loaded.settings.writeIndex, 2.0f) << "samples from the unit it waited for";
}

TEST_F(RecordWaitTest, WithoutAUnitItGivesUpAfterTheWaitWithTheReason) {
    const std::string file = dir.path() + "/none.orv", err = dir.path() + "/record.err";
    const auto started = std::chrono::steady_clock::now();
    const int status = finish(start({bin + "/orvo-record", "--link", "USB1", "--duration", "2",
                                     "--wait-for-unit", "1", "--output", file},
                                    err));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string said = slurp(err);
    EXPECT_EQ(status, 2) << said;
    EXPECT_GE(seconds, 1.0) << "it waited";
    EXPECT_NE(said.find("orvo-record: cannot switch on USB1: no module answers on USB1"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("orvo32"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(file));
}

// A data file that cannot be written is found before the meter is switched on, not after the
// recording: no wait for the unit, exit status 3 with the reason.
TEST_F(RecordWaitTest, AnOutputThatCannotBeWrittenIsRefusedBeforeRecording) {
    fs::create_directories(dir.path() + "/folder.orv");
    for (const std::string& file : {dir.path() + "/missing/rec.orv", dir.path() + "/folder.orv"}) {
        const std::string err = dir.path() + "/record.err";
        const int status = finish(start({bin + "/orvo-record", "--link", "USB1", "--duration", "2",
                                         "--wait-for-unit", "30", "--output", file},
                                        err));
        const std::string said = slurp(err);
        EXPECT_EQ(status, 3) << file << ": " << said;
        EXPECT_NE(said.find("orvo-record: cannot write " + file), std::string::npos) << said;
        EXPECT_EQ(said.find("waiting"), std::string::npos) << said;
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/missing"));

    // An earlier recording under that name is left alone unless --replace says otherwise.
    const std::string earlier = dir.path() + "/earlier.orv", err = dir.path() + "/record.err";
    { std::ofstream(earlier) << "an earlier recording"; }
    const int status = finish(start({bin + "/orvo-record", "--link", "USB1", "--duration", "2",
                                     "--wait-for-unit", "30", "--output", earlier},
                                    err));
    EXPECT_EQ(status, 2) << slurp(err);
    EXPECT_NE(slurp(err).find("--replace"), std::string::npos) << slurp(err);
    EXPECT_EQ(slurp(earlier), "an earlier recording");
}

}  // namespace
}  // namespace orvo
