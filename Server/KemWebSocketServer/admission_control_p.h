// The connection cap on the accepting side (internal): it accepts from the listener itself,
// hands every socket on with a token that holds one place under the cap, pauses the listener
// at the cap (new clients wait in the kernel's backlog) and while descriptors run out (a
// back-off, logged once in ten seconds), and accepts again when a token is released, on
// whatever thread that happens. Lives on the server's thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace HBX {
class IHBXLogger;
}

namespace KemWebSocket {

class AdmissionControl;

/// One place under the cap, held by an accepted socket until it goes. Move-only; releasing it
/// (destroying it) from any thread lets the accepting side admit the next client.
class AdmissionToken
{
public:
    struct Shared;

    AdmissionToken() = default;
    AdmissionToken(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<int>> load);
    AdmissionToken(AdmissionToken&& other) noexcept = default;
    AdmissionToken& operator=(AdmissionToken&& other) noexcept;
    AdmissionToken(const AdmissionToken&) = delete;
    AdmissionToken& operator=(const AdmissionToken&) = delete;
    ~AdmissionToken() { release(); }

    void release();

private:
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<std::atomic<int>> m_load; // the serving thread's count of its sockets
};

class AdmissionControl : public QObject
{
public:
    /// Admits at most \a maxConnections sockets at a time.
    AdmissionControl(int maxConnections, HBX::IHBXLogger& logger, QObject* parent = nullptr);
    ~AdmissionControl() override;

    /// Accepts from the listening \a descriptor; each socket goes to \a handOff, which takes its
    /// token with tokenFor() at once.
    void start(int descriptor, std::function<void(int)> handOff);
    /// Accepts nothing more; tokens released later do nothing.
    void stop();

    /// A token for \a load, a serving thread's count, which it holds one place of too.
    AdmissionToken tokenFor(std::shared_ptr<std::atomic<int>> load);

protected:
    void customEvent(QEvent* event) override;

private:
    friend class AdmissionToken;
    void acceptPending();
    void pause();
    // A token was released, or the back-off is over: accept again while below the cap.
    void resume();

    const int m_maxConnections;
    HBX::IHBXLogger& m_logger;
    std::shared_ptr<AdmissionToken::Shared> m_shared;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void(int)> m_handOff;
    QTimer m_backoff;
    QElapsedTimer m_sinceErrorLog;
    int m_errorsUnlogged = 0;
    int m_descriptor = -1;
    bool m_paused = false;
};

} // namespace KemWebSocket
