/*
 * Accepts connections from a listening socket while the count of places held by tokens stays below
 * a cap. A readable listener runs acceptPending(), which hands each socket on, and the receiver's
 * call of tokenFor() raises the count. At the cap, or when accepting fails for want of resources,
 * pause() silences the notifier. Releasing a token lowers the count and posts resume() to the
 * control, and the back-off timer calls it too. The state shared with the tokens outlives the
 * control, so a late release still finds its count and mutex.
 */
#include "admission_control_p.h"

#include "cross_thread_p.h"

#include <KemWebSocket/logger.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace KemWebSocket {

namespace {
constexpr int backoffMs = 200;
constexpr qint64 errorLogIntervalMs = 10000;
} // namespace

struct AdmissionToken::Shared
{
    std::atomic<int> admitted{0};
    std::mutex mutex;
    AdmissionControl* control = nullptr; // cleared when it stops
};

AdmissionToken::AdmissionToken(std::shared_ptr<Shared> shared,
                               std::shared_ptr<std::atomic<int>> load)
    : m_shared(std::move(shared))
    , m_load(std::move(load))
{}

AdmissionToken& AdmissionToken::operator=(AdmissionToken&& other) noexcept
{
    if (this != &other) {
        release();
        m_shared = std::move(other.m_shared);
        m_load = std::move(other.m_load);
    }
    return *this;
}

// Both pointers are emptied on the way, so a second call, or the destructor after a move or an
// explicit release, changes nothing.
void AdmissionToken::release()
{
    if (m_load) {
        m_load->fetch_sub(1, std::memory_order_relaxed);
        m_load.reset();
    }
    if (!m_shared) {
        return;
    }
    const std::shared_ptr<Shared> shared = std::move(m_shared);
    // The count drops before resume() is posted, so that call already sees the free place.
    shared->admitted.fetch_sub(1);
    const std::lock_guard<std::mutex> lock(shared->mutex);
    // The lock is held across the post: stop(), which the destructor runs, needs it to clear the
    // pointer, so the control can't be destroyed in between.
    if (AdmissionControl* control = shared->control) {
        postTo(control, [control] { control->resume(); });
    }
}

AdmissionControl::AdmissionControl(int maxConnections, HBX::IHBXLogger& logger, QObject* parent)
    : QObject(parent)
    , m_maxConnections(maxConnections)
    , m_logger(logger)
    , m_shared(std::make_shared<AdmissionToken::Shared>())
{
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->control = this;
    }
    m_backoff.setSingleShot(true);
    m_backoff.setInterval(backoffMs);
    connect(&m_backoff, &QTimer::timeout, this, [this] { resume(); });
}

AdmissionControl::~AdmissionControl()
{
    stop();
}

void AdmissionControl::customEvent(QEvent* event)
{
    if (!CallEvent::runIfCall(event)) {
        QObject::customEvent(event);
    }
}

void AdmissionControl::start(int descriptor, std::function<void(int)> handOff)
{
    m_descriptor = descriptor;
    m_handOff = std::move(handOff);
    m_notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { acceptPending(); });
    m_notifier->setEnabled(!m_paused);
}

void AdmissionControl::stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->control = nullptr;
    }
    m_notifier.reset();
    m_backoff.stop();
    m_descriptor = -1;
}

AdmissionToken AdmissionControl::tokenFor(std::shared_ptr<std::atomic<int>> load)
{
    m_shared->admitted.fetch_add(1);
    load->fetch_add(1, std::memory_order_relaxed);
    return AdmissionToken(m_shared, std::move(load));
}

void AdmissionControl::pause()
{
    m_paused = true;
    if (m_notifier) {
        m_notifier->setEnabled(false);
    }
}

void AdmissionControl::resume()
{
    // A release during the back-off ends here; the single-shot timer is no longer active when its
    // timeout arrives, so that call gets through. With a cap of 100, 100 admitted returns and 99
    // goes on.
    if (!m_paused || m_descriptor < 0 || m_backoff.isActive() ||
        m_shared->admitted.load() >= m_maxConnections) {
        return;
    }
    m_paused = false;
    m_notifier->setEnabled(true);
    // What waited meanwhile raises no new notification of its own.
    acceptPending();
}

// Accepts what waits, until the kernel has no more, the cap is reached, or descriptors run
// out; then the listener rests for the back-off instead of spinning on a readable listener.
void AdmissionControl::acceptPending()
{
    while (!m_paused && m_descriptor >= 0) {
        // A token released between this check and pause() isn't lost: its resume() is posted to
        // this thread and finds the listener paused.
        if (m_shared->admitted.load() >= m_maxConnections) {
            pause();
            return;
        }
        const int socket = ::accept4(m_descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            // The receiver takes the socket's token with tokenFor(), which counts its place.
            m_handOff(socket);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;
        }
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue; // that client is gone; the others still wait
        }
        // The first failure is logged at once, as the timer isn't valid yet. With rests of 200 ms,
        // unbroken failures then add up to about 49 unlogged ones before the next warning reports
        // their number.
        if (!m_sinceErrorLog.isValid() || m_sinceErrorLog.elapsed() >= errorLogIntervalMs) {
            KEMWEBSOCKET_LOG_WARNING(
                m_logger, "Accepting a connection failed:", std::strerror(error), "; resting",
                backoffMs, "ms; failures left out of the log:", m_errorsUnlogged);
            m_sinceErrorLog.start();
            m_errorsUnlogged = 0;
        } else {
            ++m_errorsUnlogged;
        }
        pause();
        m_backoff.start();
        return;
    }
}

} // namespace KemWebSocket
