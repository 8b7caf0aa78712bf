/*
 * Checks through one table that the JSON key functions return the right spelling, as strings that
 * wrap a literal instead of owning a copy.
 */
#include <KemWebSocket/json_keys.h>

#include <gtest/gtest.h>

namespace {

using namespace KemWebSocket;

struct KeyCase
{
    const char* function;
    QString (*key)();
    const char16_t* expected;
};

TEST(JsonKeys, EachFunctionSpellsItsNameExactly)
{
    const KeyCase cases[] = {
        {"DATA", JsonKeys::DATA, u"data"},
        {"UUID_", JsonKeys::UUID_, u"uuid"},
        {"TYPE", JsonKeys::TYPE, u"type"},
        {"TYPEID", JsonKeys::TYPEID, u"typeId"},
        {"ERROR_", JsonKeys::ERROR_, u"error"},
        {"ERROR_MESSAGE", JsonKeys::ERROR_MESSAGE, u"errorMessage"},
        {"ERROR_CLASS", JsonKeys::ERROR_CLASS, u"errorClass"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.function);
        const QString key = c.key();
        EXPECT_EQ(key, QString::fromUtf16(c.expected));
        // A wrapped literal owns no heap block of its own: nothing was copied or transcoded.
        EXPECT_FALSE(key.isDetached());
        // A second call must point at the same characters. constData() is needed here, since
        // data() on a non-const string would detach and copy.
        EXPECT_EQ(key.constData(), c.key().constData());
    }
}

} // namespace
