// Starts the exchange worker program (exchange_worker.cpp) as a separate client process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qmtest {

// Starts the worker with `args`; its standard output goes to `outFd` when that is not -1. The
// process id, or -1.
inline pid_t startWorker(const std::vector<std::string>& args, int outFd = -1) {
    std::vector<char*> argv = {const_cast<char*>(EXCHANGE_WORKER_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, EXCHANGE_WORKER_PATH, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Starts a worker that enters one exchange on `unit` (`what`: "status" or "calibration") and
// returns once it has opened the unit and is about to send; -1 when it could not.
inline pid_t startHolder(const char* what, unsigned unit) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = startWorker({what, std::to_string(unit)}, ready[1]);
    close(ready[1]);
    char c;
    const bool opened = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!opened && pid > 0) waitpid(pid, nullptr, 0);
    return opened ? pid : -1;
}

}  // namespace qmtest
