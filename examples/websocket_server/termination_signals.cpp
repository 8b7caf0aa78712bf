#include "termination_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace ExampleServer {

namespace {

int g_signalFd = -1;

void onSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // Non-blocking: when a byte is already waiting, another one is not needed.
    [[maybe_unused]] const ssize_t written = ::write(g_signalFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

// The handler only writes a byte into a socket pair, the one thing that is safe to do there;
// the event loop reads it and does the real work.
bool watchTerminationSignals(QObject* context, const std::function<void()>& onTerminate)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return false;
    }
    g_signalFd = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [fd = fds[1], onTerminate] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &byte, 1);
        onTerminate();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace ExampleServer
