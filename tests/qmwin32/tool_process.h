// qmtool running as a separate client process in batch mode: one command in, one line out.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Spawns the tool with its standard input and output on two pipes and talks to it in lockstep:
// each command written is followed by a blocking read of one line. The constructor starts the
// process, run() does the exchanges, and finish(), also called by the destructor, ends and reaps
// it.
extern char** environ;

namespace qmtest {

class ToolProcess {
  public:
    explicit ToolProcess(unsigned unit) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on descriptors 0 and 1, so these two survive the exec while
        // the O_CLOEXEC originals close.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string unitText = std::to_string(unit);
        std::vector<char*> argv = {const_cast<char*>(QMTOOL_PATH), const_cast<char*>("--unit"),
                                   const_cast<char*>(unitText.c_str()), const_cast<char*>("batch"),
                                   nullptr};
        posix_spawn(&pid_, QMTOOL_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy of the write end closed too, fgets in run() sees end of file once
        // the tool exits.
        close(in[0]);
        close(out[1]);
        toTool_ = fdopen(in[1], "w");
        fromTool_ = fdopen(out[0], "r");
    }
    ~ToolProcess() { finish(); }

    // Sends one command and returns its output line ("" when the tool has gone).
    std::string run(const std::string& command) {
        std::fprintf(toTool_, "%s\n", command.c_str());
        // A stream on a pipe is fully buffered; unflushed, the command would stay here while fgets
        // waits for its answer.
        std::fflush(toTool_);
        char line[8192];
        if (std::fgets(line, sizeof line, fromTool_) == nullptr) return "";
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Closes its input and waits for it; the exit status.
    int finish() {
        if (pid_ <= 0) return -1;
        if (toTool_) std::fclose(toTool_);
        if (fromTool_) std::fclose(fromTool_);
        toTool_ = fromTool_ = nullptr;
        int status = 0;
        waitpid(pid_, &status, 0);
        // Makes a second call, such as the destructor's, return -1 without waiting again.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Only signals: pid_ stays set so that finish() can still reap the process, giving -1 for a
    // death by SIGKILL.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
    std::FILE* toTool_ = nullptr;
    std::FILE* fromTool_ = nullptr;
};

}  // namespace qmtest
