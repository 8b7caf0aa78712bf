// The client's pure parts, each by a table: what a server's text is, the delay before each
// attempt to reconnect; and RequestFailure as a future carries it across threads.
#include "backoff_p.h"
#include "incoming_p.h"

#include <KemWebSocketClient/request_failure.h>

#include <gtest/gtest.h>

#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>

#include <ostream>
#include <thread>

namespace {

using namespace KemWebSocket;
using ClientDetail::Incoming;
using Kind = Incoming::Kind;

// Rows are built by position, so the order of these fields is part of every row below. A field
// left out keeps its default, and the test still checks most of them: a row that stops at
// Kind::Invalid also demands an empty type and uuid, error class 0 and no error message.
struct IncomingCase
{
    const char* name;
    const char* text;
    Kind kind;
    const char* type = "";
    const char* uuid = "";
    // A null pointer and the text "null" differ: the first expects no data at all, the second a
    // JSON null that the server really sent.
    const char* data = nullptr; // the data as compact JSON; null for none
    int errorClass = 0;
    const char* errorMessage = "";
};

// Test output names a case by its name (printing it byte by byte would read its padding).
void PrintTo(const IncomingCase& row, std::ostream* out)
{
    *out << row.name;
}

class ParseIncoming : public ::testing::TestWithParam<IncomingCase>
{};

TEST_P(ParseIncoming, TellsRepliesErrorsAndPushesApart)
{
    const IncomingCase& row = GetParam();
    const Incoming in = ClientDetail::parseIncoming(QByteArray(row.text));
    EXPECT_EQ(in.kind, row.kind);
    EXPECT_EQ(in.type, QString::fromUtf8(row.type));
    EXPECT_EQ(in.uuid, QString::fromUtf8(row.uuid));
    EXPECT_EQ(in.errorClass, row.errorClass);
    EXPECT_EQ(in.errorMessage, QString::fromUtf8(row.errorMessage));
    if (row.data) {
        // A QJsonDocument holds just an object or an array at its root, so the value is wrapped
        // under "d" to be printed whatever its type: [1,2] is compared as {"d":[1,2]}. Undefined
        // data would drop the key and print {}, which fails the row. QJsonObject prints its keys
        // sorted, so a row must list the keys of its expected data in alphabetical order.
        const QJsonObject wrapped{{QStringLiteral("d"), in.data}};
        EXPECT_EQ(QJsonDocument(wrapped).toJson(QJsonDocument::Compact),
                  QByteArray("{\"d\":") + row.data + "}");
    } else if (row.kind != Kind::Invalid) {
        // Absent data has to be undefined, not null, so that a caller can tell it from
        // "data":null. For an Invalid row the data is left unchecked.
        EXPECT_TRUE(in.data.isUndefined());
    }
}

// The rows fix the order of the decisions. Without a non-empty string type the text is Invalid;
// type "error" makes an Error, whose uuid is taken from inside data while "{server-own}" is
// ignored; of the rest, a non-empty string uuid makes a Reply, and an empty, missing or numeric
// one a Push.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, ParseIncoming,
    ::testing::Values(
        IncomingCase{"A_reply_carries_its_requests_uuid_and_data",
                     R"({"data":{"room":"red"},"type":"join","typeId":1,"uuid":"u-1"})",
                     Kind::Reply, "join", "u-1", R"({"room":"red"})"},
        IncomingCase{"A_reply_without_data_has_none", R"({"type":"leave","uuid":"u-2"})",
                     Kind::Reply, "leave", "u-2"},
        IncomingCase{"An_error_names_its_request_in_data_uuid_not_in_its_own",
                     R"({"data":{"errorClass":1,"errorMessage":"Not in room","uuid":"u-3"},)"
                     R"("type":"error","typeId":-1,"uuid":"{server-own}"})",
                     Kind::Error, "error", "u-3",
                     R"({"errorClass":1,"errorMessage":"Not in room","uuid":"u-3"})", 1,
                     "Not in room"},
        IncomingCase{"An_error_with_an_empty_data_uuid_answers_no_request",
                     R"({"data":{"errorClass":2,"errorMessage":"Not JSON","uuid":""},)"
                     R"("type":"error","uuid":"{server-own}"})",
                     Kind::Error, "error", "",
                     R"({"errorClass":2,"errorMessage":"Not JSON","uuid":""})", 2, "Not JSON"},
        IncomingCase{"An_error_without_data_answers_no_request", R"({"type":"error"})", Kind::Error,
                     "error"},
        IncomingCase{"A_push_has_no_uuid",
                     R"({"data":{"name":"bob","room":"red"},"type":"joined","typeId":101})",
                     Kind::Push, "joined", "", R"({"name":"bob","room":"red"})"},
        IncomingCase{"A_push_with_an_empty_uuid_is_still_a_push",
                     R"({"data":[1,2],"type":"said","uuid":""})", Kind::Push, "said", "", "[1,2]"},
        IncomingCase{"A_uuid_that_is_not_a_string_answers_no_request",
                     R"({"data":null,"type":"said","uuid":7})", Kind::Push, "said", "", "null"},
        IncomingCase{"A_text_that_is_not_JSON_is_invalid", "not json", Kind::Invalid},
        IncomingCase{"A_JSON_array_is_invalid", R"([{"type":"join","uuid":"u"}])", Kind::Invalid},
        IncomingCase{"A_message_without_a_type_is_invalid", R"({"uuid":"u-4","data":{}})",
                     Kind::Invalid},
        IncomingCase{"A_type_that_is_not_a_string_is_invalid", R"({"type":1,"uuid":"u-5"})",
                     Kind::Invalid},
        IncomingCase{"An_empty_type_is_invalid", R"({"type":"","uuid":"u-6"})", Kind::Invalid},
        IncomingCase{"An_empty_text_is_invalid", "", Kind::Invalid}),
    [](const ::testing::TestParamInfo<IncomingCase>& param) {
        // The row's name becomes part of the test's name, where GoogleTest accepts just letters,
        // digits and underscores, and no duplicates within the suite.
        return std::string(param.param.name);
    });

struct DelayCase
{
    const char* name;
    int attempt;
    double unit; // the random part, in [-1, 1]
    int expectedMs;
    int initialDelayMs = 250;
    int maxDelayMs = 10000;
    double factor = 2.0;
    double jitter = 0.2;
};

// Test output names a case by its name (printing it byte by byte would read its padding).
void PrintTo(const DelayCase& row, std::ostream* out)
{
    *out << row.name;
}

class ReconnectDelay : public ::testing::TestWithParam<DelayCase>
{};

TEST_P(ReconnectDelay, GrowsByTheFactorWithinTheBoundAndTheJitter)
{
    const DelayCase& row = GetParam();
    // All four options that the rows vary are set here, so the expected numbers do not depend on
    // the defaults of ClientOptions.
    ClientOptions options;
    options.initialDelayMs = row.initialDelayMs;
    options.maxDelayMs = row.maxDelayMs;
    options.factor = row.factor;
    options.jitter = row.jitter;
    // The random part is passed in rather than drawn inside the function, which is what lets a row
    // expect an exact number.
    EXPECT_EQ(ClientDetail::reconnectDelayMs(options, row.attempt, row.unit), row.expectedMs);
}

// The delay is initial * factor^(attempt - 1), cut to the bound, then jittered, then cut again.
// Attempt 3 with unit 0.5 gives 250 * 4 = 1000, times 1 + 0.2 * 0.5, so 1100. Attempt 9 shows both
// cuts: 64000 becomes 10000, and unit -1 takes it to 8000, where jitter before the cut would have
// left 10000; unit 1 makes 12000, cut back to 10000. Attempt 1000 would overflow an int if the
// power were not bounded first.
INSTANTIATE_TEST_SUITE_P(
    Defaults, ReconnectDelay,
    ::testing::Values(
        DelayCase{"The_first_attempt_waits_the_initial_delay", 1, 0.0, 250},
        DelayCase{"The_second_waits_twice_as_long", 2, 0.0, 500},
        DelayCase{"The_sixth_waits_32_times_as_long", 6, 0.0, 8000},
        DelayCase{"The_seventh_reaches_the_bound", 7, 0.0, 10000},
        DelayCase{"A_thousandth_attempt_stays_at_the_bound", 1000, 0.0, 10000},
        DelayCase{"Full_jitter_upwards_adds_a_fifth", 1, 1.0, 300},
        DelayCase{"Full_jitter_downwards_takes_a_fifth", 1, -1.0, 200},
        DelayCase{"Half_jitter_adds_a_tenth", 3, 0.5, 1100},
        DelayCase{"Jitter_upwards_at_the_bound_stays_at_the_bound", 9, 1.0, 10000},
        DelayCase{"Jitter_downwards_at_the_bound_goes_below_it", 9, -1.0, 8000},
        DelayCase{"A_random_part_beyond_one_counts_as_one", 1, 5.0, 300},
        DelayCase{"Without_jitter_the_random_part_does_nothing", 2, 1.0, 500, 250, 10000, 2.0, 0.0},
        DelayCase{"A_factor_of_one_keeps_the_delay", 5, 0.0, 250, 250, 10000, 1.0},
        DelayCase{"A_factor_below_one_counts_as_one", 5, 0.0, 250, 250, 10000, 0.5},
        DelayCase{"An_initial_delay_above_the_bound_is_cut_to_it", 1, 0.0, 3000, 5000, 3000},
        DelayCase{"A_negative_initial_delay_counts_as_none", 3, 0.0, 0, -10}),
    [](const ::testing::TestParamInfo<DelayCase>& param) { return std::string(param.param.name); });

TEST(RequestFailure, CarriesItsFieldsAndTellsThemInWhat)
{
    const RequestFailure failure(RequestFailure::ErrorReply, QStringLiteral("u-1"), 1,
                                 QStringLiteral("Not in room"));
    EXPECT_EQ(failure.kind(), RequestFailure::ErrorReply);
    EXPECT_EQ(failure.errorClass(), 1);
    EXPECT_EQ(failure.errorMessage(), QStringLiteral("Not in room"));
    EXPECT_EQ(failure.uuid(), QStringLiteral("u-1"));
    // The text joins the kind's name and the message; the uuid and the error class are not in it.
    // EXPECT_STREQ compares characters, where EXPECT_EQ would compare pointers.
    EXPECT_STREQ(failure.what(), "ErrorReply: Not in room");

    // clone() hands over a new object that the caller owns, hence the unique_ptr.
    const std::unique_ptr<RequestFailure> copy(failure.clone());
    EXPECT_EQ(copy->kind(), failure.kind());
    EXPECT_EQ(copy->uuid(), failure.uuid());
    EXPECT_STREQ(copy->what(), failure.what());

    // The kinds are listed by hand, so a new one is covered only once it is added here.
    for (const auto kind :
         {RequestFailure::ErrorReply, RequestFailure::Timeout, RequestFailure::ConnectionLost,
          RequestFailure::Aborted, RequestFailure::NotConnected}) {
        EXPECT_FALSE(RequestFailure::kindName(kind).isEmpty()) << kind;
    }
    EXPECT_EQ(RequestFailure::kindName(RequestFailure::ConnectionLost),
              QStringLiteral("ConnectionLost"));
}

TEST(RequestFailure, ReachesAThreadThatWaitsOnTheFutureIntact)
{
    QPromise<QJsonValue> promise;
    QFuture<QJsonValue> future = promise.future();
    promise.start();
    // The waiter blocks in result() until the promise has an outcome. It uses the future by
    // reference, so it must be joined before the test returns. The handler matches only if the
    // exception is rethrown as its own type; as a plain QException it would leave the thread's
    // function and end the whole process.
    std::thread waiter([&] {
        try {
            future.result();
            ADD_FAILURE() << "no exception";
        } catch (const RequestFailure& failure) {
            EXPECT_EQ(failure.kind(), RequestFailure::Timeout);
            EXPECT_EQ(failure.uuid(), QStringLiteral("u-2"));
            EXPECT_EQ(failure.errorMessage(), QStringLiteral("no reply in time"));
        }
    });
    // The exception passed in is a temporary, gone after this statement, so the waiter can only
    // catch a copy, whose strings must have come along. It goes in before finish(), since a
    // finished future takes no further outcome.
    promise.setException(RequestFailure(RequestFailure::Timeout, QStringLiteral("u-2"), 0,
                                        QStringLiteral("no reply in time")));
    promise.finish();
    waiter.join();
}

} // namespace
