// Starts a helper program for a test (a server, redis-server) in a process of its own, with
// posix_spawn: a fork of a many-threaded test is what ThreadSanitizer cannot follow.
#pragma once

#include <QByteArray>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace KemWebSocketTest {

/// Starts \a arguments, the first being the program (searched on PATH when it has no slash),
/// with its standard output written to \a outputPath (created or emptied) and, when
/// \a quietErrors is set, its standard error to /dev/null. Returns the process's id, or 0 when
/// it did not start.
inline pid_t spawnProcess(std::vector<QByteArray> arguments, const char* outputPath,
                          bool quietErrors)
{
    std::vector<char*> argv;
    for (QByteArray& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (quietErrors) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

} // namespace KemWebSocketTest
