// The host's compact JSON writer against Qt's own: for every value, the same bytes as
// QJsonDocument::toJson(QJsonDocument::Compact). Hand-made values cover each escape, each UTF-8
// length, lone surrogates, the number forms and a chunk's edge; JSONTestSuite's files cover what
// real texts hold.
#include "compact_json_p.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cmath>
#include <filesystem>
#include <limits>

namespace {

using KemWebSocket::compactJson;

QByteArray qtCompact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (const char16_t u : list) {
        text.append(QChar(u));
    }
    return text;
}

TEST(CompactJson, WritesWhatQtWritesForEveryKindOfValue)
{
    QString everyAscii;
    for (char16_t u = 0; u < 0x80; ++u) {
        everyAscii.append(QChar(u));
    }
    // A pair that straddles the 1,024-unit chunk the writer escapes at a time, and escapes that
    // outgrow the room a plain text would need.
    const QString straddling =
        QString(1023, QLatin1Char('a')) + units({0xD83D, 0xDE00}) + QStringLiteral("b");
    const QString escapesOnly(5000, QChar(u'\n'));
    // Plain runs of every length up to 17, each broken by a unit that is not plain, so that
    // every such unit falls at every place of the eight units the writer looks at together.
    QString brokenRuns;
    for (const QString& unit :
         {QStringLiteral("\""), QStringLiteral("\\"), units({0x1f}), units({0x7f}), units({0x80}),
          units({0xD83D, 0xDE00}), units({0xDC00})}) {
        for (int plain = 0; plain <= 17; ++plain) {
            brokenRuns += QString(plain, QLatin1Char('a')) + unit;
        }
    }
    const QString lowControls(3000, QChar(char16_t(0x01)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    const struct
    {
        const char* name;
        QJsonValue value;
    } cases[] = {
        {"empty string", QString()},
        {"every ASCII unit, controls and DEL included", everyAscii},
        {"two-byte UTF-8", QStringLiteral("caf\u00e9 \u07ff")},
        {"three-byte UTF-8, noncharacters included", units({0x0800, 0x20ac, 0xfffe, 0xffff})},
        {"a surrogate pair", units({0xD83D, 0xDE00})},
        {"a lone high surrogate at the end", units({u'a', 0xD800})},
        {"a lone high surrogate before a letter", units({0xDBFF, u'a'})},
        {"a lone low surrogate", units({0xDC00, u'a'})},
        {"two high surrogates, then a low one", units({0xD800, 0xD801, 0xDC01})},
        {"a pair straddling a chunk", straddling},
        {"a long text of escapes", escapesOnly},
        {"a long text of six-byte escapes", lowControls},
        {"a long plain text", QString(70000, QLatin1Char('x'))},
        {"plain runs broken at every place", brokenRuns},
        {"zero", 0},
        {"a negative whole number", -17},
        {"the smallest whole number", std::numeric_limits<qint64>::min()},
        {"the largest whole number", std::numeric_limits<qint64>::max()},
        {"a whole double", 100000.0},
        {"negative zero", -0.0},
        {"a fraction", 0.1},
        {"a large double", 1.5e300},
        {"the smallest double", 5e-324},
        {"NaN", nan},
        {"infinity", inf},
        {"negative infinity", -inf},
        {"true", true},
        {"false", false},
        {"null", QJsonValue(QJsonValue::Null)},
        {"an empty object", QJsonObject()},
        {"an empty array", QJsonArray()},
        {"nested containers",
         QJsonObject{
             {QStringLiteral("a"),
              QJsonArray{1, QJsonArray{}, QJsonObject{{QStringLiteral("\"k\n"), 2.5}}}},
             {QStringLiteral("\u00e9"), QJsonObject{{QStringLiteral("z"), QJsonValue::Null}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject object{{QStringLiteral("v"), c.value}, {QStringLiteral("k\u00e9\t"), 1}};
        EXPECT_EQ(compactJson(object), qtCompact(object));
    }
    EXPECT_EQ(compactJson(QJsonObject()), "{}");
}

TEST(CompactJson, WritesWhatQtWritesForEveryTextOfJsonTestSuite)
{
    const std::filesystem::path folder(KEMWS_JSON_TEST_SUITE_DIR);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        GTEST_SKIP() << "skipped: no JSONTestSuite folder at " << folder.string();
    }
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        QFile file(QString::fromStdString(entry.path().string()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.path().string();
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        // An array is written inside an object, as replies carry one.
        const QJsonObject object = document.isObject()
                                       ? document.object()
                                       : QJsonObject{{QStringLiteral("v"), document.array()}};
        EXPECT_EQ(compactJson(object), qtCompact(object));
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

} // namespace
