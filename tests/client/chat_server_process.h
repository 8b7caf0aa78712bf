// The real kem-chat-server in a process of its own, for the client's end-to-end tests: started
// on a free port or on the port of an earlier run, stopped, continued, terminated or killed.
#pragma once

#include "../support/spawned_process.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace KemWebSocketClientTest {

// Runs the calling thread's events until \a done is true or \a timeoutMs passed; whether it is.
inline bool runUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Runs the calling thread's events for \a ms.
inline void runFor(int ms)
{
    runUntil([] { return false; }, ms);
}

class ChatServerProcess
{
public:
    // A server of the tokens "alpha" and "beta".
    ChatServerProcess()
    {
        QFile tokens(m_dir.filePath(QStringLiteral("tokens")));
        if (tokens.open(QIODevice::WriteOnly)) {
            tokens.write("alpha\nbeta\n");
        }
    }
    ~ChatServerProcess() { kill(); }

    // Starts the server on \a port (0: a free one) and waits for its address; false when it
    // does not come up.
    bool start(quint16 port = 0)
    {
        kill();
        const QByteArray output = m_dir.filePath(QStringLiteral("stdout")).toUtf8();
        m_pid = KemWebSocketTest::spawnProcess({KEMWS_CHAT_SERVER, "--tokens",
                                                m_dir.filePath(QStringLiteral("tokens")).toUtf8(),
                                                "--port", QByteArray::number(port)},
                                               output.constData(), true);
        if (m_pid == 0) {
            return false;
        }
        // Only this file's reads: the port may be taken a moment longer by the run before.
        static const QRegularExpression listening(QStringLiteral("listening on (ws://\\S+)"));
        return runUntil([&] {
            QFile file(QString::fromUtf8(output));
            if (!file.open(QIODevice::ReadOnly)) {
                return false;
            }
            const QRegularExpressionMatch match =
                listening.match(QString::fromUtf8(file.readAll()));
            if (match.hasMatch()) {
                m_url = QUrl(match.captured(1));
            }
            return match.hasMatch();
        });
    }

    // The chat's address with \a token.
    QUrl chatUrl(const QString& token = QStringLiteral("alpha")) const
    {
        QUrl url = m_url;
        url.setPath(QStringLiteral("/chat"));
        url.setQuery(QStringLiteral("token=") + token);
        return url;
    }
    quint16 port() const { return static_cast<quint16>(m_url.port()); }

    // SIGSTOP, returning once the whole process has stopped: kill() returns before another
    // CPU's thread takes the signal, and meanwhile it may still answer a request.
    void stop()
    {
        signal(SIGSTOP);
        int status = 0;
        while (m_pid > 0 && ::waitpid(m_pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
    }
    void resume() { signal(SIGCONT); }
    // SIGTERM: the server closes every connection with 1001 and exits; its exit status, or -1.
    int terminate()
    {
        signal(SIGTERM);
        return reap();
    }
    // SIGKILL: the connections drop without a close.
    void kill()
    {
        signal(SIGKILL);
        reap();
    }

private:
    void signal(int number)
    {
        if (m_pid > 0) {
            ::kill(m_pid, number);
        }
    }
    // Waits for the process to end, running this thread's events meanwhile: a server that
    // shuts down waits for its clients to answer its close.
    int reap()
    {
        if (m_pid <= 0) {
            return -1;
        }
        int status = 0;
        const bool ended = runUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    QTemporaryDir m_dir;
    QUrl m_url;
    pid_t m_pid = 0;
};

} // namespace KemWebSocketClientTest
