/// \file
/// The logging library's logger, backed by Qt's logging: one QLoggingCategory per logger name,
/// so QT_LOGGING_RULES switches records, QT_MESSAGE_PATTERN formats them and
/// qInstallMessageHandler captures them. All operations are thread-safe.
#pragma once

#include <HBXLogger/IHBXLogger.h>
#include <HBXLogger/hbxlogger_export.h>

#include <QLoggingCategory>

#include <atomic>
#include <cstddef>
#include <string>

namespace HBX {

/// A logger that writes its records to Qt's logging under the QLoggingCategory of its name.
class HBXLOGGER_EXPORT HBXQtLogger final : public IHBXLogger
{
public:
    /// The longest record, in bytes of output text, that leaves for Qt's logging uncut.
    static constexpr std::size_t DefaultMaxRecordBytes = 4096;

    /// A logger whose Qt category is \a name ("default" for the empty name of the root).
    /// Loggers obtained through getChildLogger() live for the whole process; a logger made
    /// directly belongs to its maker.
    explicit HBXQtLogger(std::string name);
    HBXQtLogger(const HBXQtLogger&) = delete;
    HBXQtLogger& operator=(const HBXQtLogger&) = delete;

    /// The full dotted name.
    const std::string& name() const { return m_name; }
    /// The Qt category the records go to.
    const QLoggingCategory& category() const { return m_category; }

    /// The process-wide logger of the full dotted \a name: the same object for the same
    /// name, created on first use and never destroyed, so it stays valid during exit.
    static HBXQtLogger& named(const std::string& name);

    /// named(\a name): names are full dotted names, not relative to this logger.
    IHBXLogger& getChildLogger(const std::string& name) override;

    bool isWarningEnabled() const override;

    /// Passes the record to Qt's logging under this logger's category, with file, line and
    /// function as the message context, unless the category disables the level. Trace and
    /// Debug become debug messages, Info info, Warning warning, Error and Fatal critical
    /// (never Qt's fatal, which aborts). The text is made safe first; see formatRecord().
    void log(LogLevel level, const std::string& text, const char* file, int line,
             const char* function) noexcept override;

    bool isSpacingDisabled() const override;
    /// Turns the space after every streamed item off (\a disabled true) or back on.
    void setSpacingDisabled(bool disabled);

    /// The longest record text, in bytes, that passes uncut; DefaultMaxRecordBytes at first.
    std::size_t maxRecordBytes() const;
    /// Sets maxRecordBytes() for the records logged from now on.
    void setMaxRecordBytes(std::size_t bytes);

    /// The text of a record as it leaves for Qt's logging, made so that no record can break a
    /// log line, drive a terminal, reorder what a viewer shows or pass off its own text as an
    /// escape: line feed, carriage return and tab become `\n`, `\r` and `\t`, the backslash `\\`,
    /// other C0 controls, DEL and bytes that are not UTF-8 `\xHH`, and the C1 controls, the line
    /// and paragraph separators U+2028 and U+2029 and the bidirectional controls U+202A to U+202E
    /// and U+2066 to U+2069 `\uHHHH`, all with lowercase hex digits (`\x1b`, `\u202e`). Everything
    /// else passes unchanged. The result is cut after at most \a maxBytes bytes, never inside
    /// an escape or a character, with the marker " [N bytes left out]", N counted in bytes of
    /// \a text.
    static QString formatRecord(const std::string& text, std::size_t maxBytes);

private:
    const std::string m_name;
    const QByteArray m_categoryName; // QLoggingCategory keeps a pointer to this text
    QLoggingCategory m_category;
    std::atomic<bool> m_spacingDisabled{false};
    std::atomic<std::size_t> m_maxRecordBytes{DefaultMaxRecordBytes};
};

} // namespace HBX
