/// \file
/// The logging interface: levels, the logger interface, and the builder of one log record.
/// Whether a logger may be shared between threads is up to its implementation; a
/// LogStreamHelper belongs to the one statement that made it.
#pragma once

#include <HBXLogger/hbxlogger_export.h>

#include <QByteArray>
#include <QString>

#include <ostream>
#include <sstream>
#include <string>

/// The logging library: the logger interface, its implementation on Qt's logging and the
/// root of the logger tree.
namespace HBX {

/// The level of a record, from the least to the most severe.
enum class LogLevel : int
{
    Undefined = 0,
    Trace = 64,
    Debug = 96,
    Info = 128,
    Warning = 150,
    Error = 182,
    Fatal = 214,
};

/// A named logger. Loggers are owned by the logging library; references to them stay valid
/// for as long as the library says (the stand-in keeps every logger for the whole process).
class HBXLOGGER_EXPORT IHBXLogger
{
public:
    virtual ~IHBXLogger() = default;

    /// The logger of the full dotted \a name. May throw an exception derived from
    /// std::exception when the lookup fails.
    virtual IHBXLogger& getChildLogger(const std::string& name) = 0;

    /// Whether a Warning record would be kept.
    virtual bool isWarningEnabled() const = 0;

    /// Takes one finished record. Must not throw: records are delivered from destructors.
    virtual void log(LogLevel level, const std::string& text, const char* file, int line,
                     const char* function) noexcept = 0;

    /// False means every item streamed into a record is followed by one space.
    virtual bool isSpacingDisabled() const = 0;
};

/// One log record under construction, for the length of one statement: items are appended
/// with <<, and the destructor hands the finished text to the logger. If streaming an item
/// throws, the text built so far is still delivered during unwinding.
class LogStreamHelper
{
public:
    /// Starts a record of \a level for \a logger, which must outlive it, made at \a file,
    /// \a line and \a function (the strings are kept, not copied).
    LogStreamHelper(IHBXLogger& logger, LogLevel level, const char* file, int line,
                    const char* function)
        : m_logger(logger)
        , m_level(level)
        , m_line(line)
        , m_file(file)
        , m_func(function)
    {}
    LogStreamHelper(const LogStreamHelper&) = delete;
    LogStreamHelper& operator=(const LogStreamHelper&) = delete;

    ~LogStreamHelper()
    {
        try {
            m_logger.log(m_level, m_buffer.str(), m_file, m_line, m_func);
        } catch (...) {
            // Only copying the text can throw (out of memory); the record is dropped then.
        }
    }

    /// Appends \a val, then one space unless the logger disables spacing.
    template <typename T>
    LogStreamHelper& operator<<(const T& val)
    {
        m_buffer << val;
        if (!m_logger.isSpacingDisabled()) {
            m_buffer << ' ';
        }
        return *this;
    }

private:
    std::ostringstream m_buffer;
    IHBXLogger& m_logger;
    const LogLevel m_level;
    const int m_line;
    const char* const m_file;
    const char* const m_func;
};

} // namespace HBX

/// Writes \a text as UTF-8, byte for byte, embedded zero bytes included.
inline std::ostream& operator<<(std::ostream& stream, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return stream.write(utf8.constData(), static_cast<std::streamsize>(utf8.size()));
}

/// Writes \a bytes unchanged, embedded zero bytes included.
inline std::ostream& operator<<(std::ostream& stream, const QByteArray& bytes)
{
    return stream.write(bytes.constData(), static_cast<std::streamsize>(bytes.size()));
}
