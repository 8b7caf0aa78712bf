// Captures what leaves for Qt's logging while a QtMessages lives, with each message's context.
// Qt has one message handler per process: one QtMessages at a time, on the test's thread.
#pragma once

#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

namespace TestSupport {

struct QtMessage
{
    QtMsgType type;
    QString text;
    std::string file;
    int line;
    std::string function;
    std::string category;
};

class QtMessages
{
public:
    QtMessages()
    {
        s_messages = &messages;
        m_previous = qInstallMessageHandler(capture);
    }
    ~QtMessages()
    {
        qInstallMessageHandler(m_previous);
        s_messages = nullptr;
    }
    QtMessages(const QtMessages&) = delete;
    QtMessages& operator=(const QtMessages&) = delete;

    std::vector<QtMessage> messages;

private:
    static void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        s_messages->push_back({type, text, context.file ? context.file : "", context.line,
                               context.function ? context.function : "",
                               context.category ? context.category : ""});
    }

    static inline std::vector<QtMessage>* s_messages = nullptr;
    QtMessageHandler m_previous = nullptr;
};

} // namespace TestSupport
