// The text forms of the service status: the Prometheus exposition of /metrics and the JSON of
// /health, both pure functions of a snapshot.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HealthJson.h"
#include "MetricsText.h"
#include "MonitoringText.h"

namespace {

// The sample lines of the exposition whose name (with labels) starts with prefix.
std::vector<std::string> Samples(const std::string &text, const std::string &prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // On a last line without a line feed end is npos; the length is then larger than what
        // remains, and substr stops at the end of the text.
        const std::string line = text.substr(start, end - start);
        // rfind from position 0 can match only at the start, so this is a starts-with test.
        // Comment lines of the exposition match too when the prefix begins with "# ".
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Returns the value of the one sample with exactly this name and labels; the added space keeps
// longer names out. With none or several it returns their number, such as "<0>" or "<2>", which
// equals no expected value and shows in the failure what went wrong.
std::string Sample(const std::string &text, const std::string &nameAndLabels) {
    const auto lines = Samples(text, nameAndLabels + " ");
    return lines.size() == 1 ? lines[0].substr(nameAndLabels.size() + 1)
                             : "<" + std::to_string(lines.size()) + ">";
}

// The baseline that the tests change field by field. It sets neither StoreWorked nor the encoder's
// last result, so they stay unknown. AnswerCounts has one entry more than the bounds: the last is
// for answers slower than 2.5 seconds.
TStatusSnapshot Quiet() {
    TStatusSnapshot snapshot;
    snapshot.Listening = true;
    snapshot.Port = 8886;
    snapshot.StoreDescription = "/desk/Client.mdb";
    snapshot.StoreInUse = true;
    snapshot.AnswerBoundsMicros = {5'000, 2'000'000, 2'500'000};
    snapshot.AnswerCounts = {0, 0, 0, 0};
    return snapshot;
}

// Checks each value twice: through the escaping function alone, and inside a rendered label, where
// a missed escape would break the sample line.
TEST(MetricsText, LabelValuesAreEscaped) {
    struct Case {
        const char *name;
        std::string value;
        std::string escaped;
    } cases[] = {
        {"plain", "/desk/Client.mdb", "/desk/Client.mdb"},
        {"double quote", "a\"b", "a\\\"b"},
        {"backslash", "C:\\desk\\Client.mdb", "C:\\\\desk\\\\Client.mdb"},
        {"line feed", "one\ntwo", "one\\ntwo"},
        {"all three at the end", "x\\\"\n", "x\\\\\\\"\\n"},
        {"Chinese kept", "前台/Client.mdb", "前台/Client.mdb"},
        {"invalid UTF-8 replaced",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"tab and CR as they are", "a\tb\rc", "a\tb\rc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapeLabelValue(c.value), c.escaped);
        TStatusSnapshot snapshot = Quiet();
        snapshot.StoreDescription = c.value;
        EXPECT_EQ(Sample(RenderMetrics(snapshot),
                         "doorlock_record_store_info{store=\"" + c.escaped + "\",in_use=\"true\"}"),
                  "1");
    }
}

// Puts each value into four counters of different families, so that a single one written by way of
// a double would show.
TEST(MetricsText, CountersAreWrittenWithAllTheirDigits) {
    // From 2^53 on a double no longer holds every integer, so the values just around it tell
    // integer output from floating-point output.
    constexpr std::uint64_t two53 = std::uint64_t{1} << 53;
    struct Case {
        std::uint64_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {two53 - 1, "9007199254740991"},
        {two53, "9007199254740992"},
        {two53 + 1, "9007199254740993"}, // a double would make this ...992
        {std::numeric_limits<std::uint64_t>::max() - 1, "18446744073709551614"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TStatusSnapshot snapshot = Quiet();
        snapshot.CardsWritten = c.value;
        snapshot.StoreFailures = c.value;
        // The indices pick the labels checked below: [0][1] is kind IssueCard with result 500, and
        // encoder failure 2 is the erase operation.
        snapshot.Requests[0][1] = c.value;
        snapshot.EncoderFailures[2] = c.value;
        const std::string text = RenderMetrics(snapshot);
        EXPECT_EQ(Sample(text, "doorlock_card_writes_total{result=\"written\"}"), c.text);
        EXPECT_EQ(Sample(text, "doorlock_record_store_failures_total"), c.text);
        EXPECT_EQ(Sample(text, "doorlock_requests_total{kind=\"IssueCard\",result=\"500\"}"), c.text);
        EXPECT_EQ(Sample(text, "doorlock_encoder_failures_total{operation=\"erase\"}"), c.text);
    }
}

// Microseconds become seconds without rounding. Zeros at the end of the fraction go, and the point
// with them when nothing is left: 2'500'000 gives 2.5 and 30'000'000 gives 30. The smallest int64
// is included because its magnitude does not fit in an int64, so simply negating it would
// overflow.
TEST(MetricsText, SecondsAreExactDecimals) {
    struct Case {
        std::int64_t micros;
        const char *text;
    } cases[] = {
        {0, "0"},
        {1, "0.000001"},
        {5'000, "0.005"},
        {2'500'000, "2.5"},
        {30'000'000, "30"},
        {1'767'225'600'123'456, "1767225600.123456"},
        {(std::int64_t{1} << 53) + 1, "9007199254.740993"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854.775807"},
        {-1'500'000, "-1.5"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(monitoring_text::Seconds(c.micros), c.text);
        TStatusSnapshot snapshot = Quiet();
        snapshot.StartTimeMicros = c.micros;
        EXPECT_EQ(Sample(RenderMetrics(snapshot), "process_start_time_seconds"), c.text);
    }
}

TEST(MetricsText, AnswerTimesAreACumulativeHistogramInSeconds) {
    TStatusSnapshot snapshot = Quiet();
    // The snapshot counts each range by itself, while the exposition adds them up: 3, then 3 + 0 =
    // 3, then 3 + 5 = 8, and 8 + 2 = 10 for +Inf. The _count line must give the same 10.
    snapshot.AnswerCounts = {3, 0, 5, 2}; // 2 above the last bound
    snapshot.AnswerSumMicros = 12'345'678;
    const std::string text = RenderMetrics(snapshot);
    // Without a space at its end the prefix takes in the _bucket, _sum and _count lines together,
    // so their order is checked as well. The HELP and TYPE lines start with "#" and stay out.
    EXPECT_EQ(Samples(text, "doorlock_request_duration_seconds"),
              (std::vector<std::string>{
                  "doorlock_request_duration_seconds_bucket{le=\"0.005\"} 3",
                  "doorlock_request_duration_seconds_bucket{le=\"2\"} 3",
                  "doorlock_request_duration_seconds_bucket{le=\"2.5\"} 8",
                  "doorlock_request_duration_seconds_bucket{le=\"+Inf\"} 10",
                  "doorlock_request_duration_seconds_sum 12.345678",
                  "doorlock_request_duration_seconds_count 10",
              }));
    EXPECT_NE(text.find("# TYPE doorlock_request_duration_seconds histogram\n"), std::string::npos);
}

TEST(MetricsText, EveryFamilyHasHelpAndTypeAndCountersEndInTotal) {
    TStatusSnapshot snapshot = Quiet();
    // These two values are set only so that their gauges appear; left unknown, both families would
    // be missing from the list below.
    snapshot.StoreWorked = false;
    snapshot.EncoderLastCode = -2;
    const std::string text = RenderMetrics(snapshot);
    std::vector<std::string> families;
    for (const auto &line : Samples(text, "# TYPE ")) {
        // 7 is the length of "# TYPE ". The name runs from there to the next space and the type
        // follows the last one: "# TYPE doorlock_server_listening gauge" gives
        // doorlock_server_listening and gauge.
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        const std::string type = line.substr(line.rfind(' ') + 1);
        families.push_back(name + " " + type);
        EXPECT_EQ(Samples(text, "# HELP " + name + " ").size(), 1u) << name;
        // The size check comes first because name.size() - 6 is unsigned and would wrap around for
        // a shorter name.
        const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        // Compares two truths, so it fails both for a counter without _total and for another type
        // that has it.
        EXPECT_EQ(type == "counter", total) << name;
    }
    // Comparing whole vectors fixes the order of the families too; a new family has to be entered
    // here at its place.
    EXPECT_EQ(families, (std::vector<std::string>{
                            "doorlock_requests_total counter",
                            "doorlock_request_duration_seconds histogram",
                            "doorlock_card_writes_total counter",
                            "doorlock_encoder_failures_total counter",
                            "doorlock_encoder_last_result_code gauge",
                            "doorlock_record_store_failures_total counter",
                            "doorlock_record_store_up gauge",
                            "doorlock_record_store_info gauge",
                            "doorlock_server_listening gauge",
                            "process_start_time_seconds gauge",
                        }));
    EXPECT_EQ(Sample(text, "doorlock_encoder_last_result_code"), "-2");
    EXPECT_EQ(Sample(text, "doorlock_record_store_up"), "0");
    EXPECT_EQ(Sample(text, "doorlock_server_listening"), "1");
    // All the label combinations are written, although this snapshot sets no request counts.
    EXPECT_EQ(Samples(text, "doorlock_requests_total{").size(), 12u);
    // The exposition format wants a line feed after the last line as well.
    EXPECT_EQ(text.back(), '\n');
}

// A gauge at 0 would claim a result that nobody has seen: for the store, 0 means that it failed.
// Until there is a result the sample is therefore absent.
TEST(MetricsText, WhatIsNotKnownYetIsLeftOut) {
    const std::string text = RenderMetrics(Quiet());
    EXPECT_TRUE(Samples(text, "doorlock_encoder_last_result_code").empty());
    EXPECT_TRUE(Samples(text, "doorlock_record_store_up").empty());
}

// Healthy means listening, and no known failure of a store that is in use. A store not asked yet
// counts as well, and a failing one does not matter while records are off.
TEST(HealthJson, HealthyWhileListeningAndTheStoreInUseWorks) {
    struct Case {
        const char *name;
        bool listening;
        bool inUse;
        std::optional<bool> worked;
        bool healthy;
    } cases[] = {
        {"all well", true, true, true, true},
        {"store not used yet", true, true, std::nullopt, true},
        {"store failing", true, true, false, false},
        {"store failing but records are off", true, false, false, true},
        {"not listening", false, true, true, false},
        {"nothing works", false, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TStatusSnapshot snapshot = Quiet();
        snapshot.Listening = c.listening;
        snapshot.StoreInUse = c.inUse;
        snapshot.StoreWorked = c.worked;
        EXPECT_EQ(IsHealthy(snapshot), c.healthy);
        const std::string json = RenderHealth(snapshot);
        // The status must be the first member, since rfind at 0 looks only at the start of the
        // text.
        EXPECT_EQ(json.rfind(c.healthy ? "{\"status\":\"ok\"," : "{\"status\":\"failing\",", 0), 0u) << json;
    }
}

TEST(HealthJson, CarriesTheStatusBarsFacts) {
    TStatusSnapshot snapshot = Quiet();
    snapshot.StoreWorked = true;
    snapshot.EncoderLastCode = -1;
    snapshot.EncoderLastText = "发卡器没有连接！";
    snapshot.CardsWrittenToday = 12;
    snapshot.CardsFailedToday = 1;
    // Compares the complete text, so names, order and spacing of the members are all fixed here.
    EXPECT_EQ(
        RenderHealth(snapshot),
        "{\"status\":\"ok\",\"server\":{\"listening\":true,\"port\":8886},"
        "\"recordStore\":{\"description\":\"/desk/Client.mdb\",\"inUse\":true,\"lastOperationWorked\":true},"
        "\"encoder\":{\"lastResult\":\"发卡器没有连接！\",\"lastCode\":-1},"
        "\"today\":{\"cardsWritten\":12,\"cardsFailed\":1}}");

    // Starts afresh, which makes the store's and the encoder's results unknown again: they appear
    // as null and are not left out as in the metrics. The store is off here, so "failing" comes
    // from not listening alone.
    snapshot = Quiet();
    snapshot.Listening = false;
    snapshot.StoreInUse = false;
    EXPECT_EQ(
        RenderHealth(snapshot),
        "{\"status\":\"failing\",\"server\":{\"listening\":false,\"port\":8886},"
        "\"recordStore\":{\"description\":\"/desk/Client.mdb\",\"inUse\":false,\"lastOperationWorked\":null},"
        "\"encoder\":{\"lastResult\":null,\"lastCode\":null},"
        "\"today\":{\"cardsWritten\":0,\"cardsFailed\":0}}");
}

// Records that wait to be stored: "degraded" while nothing fails, the count in /health and in a
// gauge; with none, both texts are as they were without a spool.
TEST(HealthJson, RecordsThatWaitShowInHealthAndMetrics) {
    struct Case {
        const char *name;
        std::optional<bool> worked;
        std::uint64_t waiting, inMemory;
        const char *status;
        const char *spool; // the member in /health, empty when absent
    } cases[] = {
        {"none wait", true, 0, 0, "ok", ""},
        {"wait, store works again", true, 4, 0, "degraded", ",\"spool\":{\"waiting\":4,\"inMemory\":0}"},
        {"wait, store not asked yet", std::nullopt, 2, 1, "degraded",
         ",\"spool\":{\"waiting\":2,\"inMemory\":1}"},
        {"wait, store failing", false, 7, 0, "failing", ",\"spool\":{\"waiting\":7,\"inMemory\":0}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TStatusSnapshot snapshot = Quiet();
        snapshot.StoreWorked = c.worked;
        // Copied before the spool fields are set, to compare with when nothing waits.
        const TStatusSnapshot before = snapshot;
        snapshot.SpooledRecords = c.waiting;
        snapshot.SpooledInMemory = c.inMemory;
        // Waiting records alone do not make the service unhealthy, so "degraded" still counts as
        // healthy. An empty optional differs from false, which makes the store not asked yet
        // healthy too.
        EXPECT_EQ(IsHealthy(snapshot), c.worked != false);
        const std::string json = RenderHealth(snapshot);
        EXPECT_EQ(json.rfind(std::string("{\"status\":\"") + c.status + "\",", 0), 0u) << json;
        const std::string metrics = RenderMetrics(snapshot);
        // With nothing waiting both texts must equal those of the untouched snapshot. The checks
        // after this look for the spool member and gauges, hence the continue.
        if (c.waiting == 0) {
            EXPECT_EQ(json, RenderHealth(before));
            EXPECT_EQ(metrics, RenderMetrics(before));
            continue;
        }
        // Pins the place of the spool member: right after the closing brace of recordStore and
        // before encoder.
        EXPECT_NE(json.find(std::string("\"lastOperationWorked\":") +
                            (c.worked ? (*c.worked ? "true" : "false") : "null") + "}" + c.spool +
                            ",\"encoder\":"),
                  std::string::npos)
            << json;
        EXPECT_EQ(Sample(metrics, "doorlock_spool_records"), std::to_string(c.waiting));
        EXPECT_EQ(Sample(metrics, "doorlock_spool_records_in_memory"), std::to_string(c.inMemory));
    }
}

// Quotes, backslashes and control characters below 0x20 are escaped, while 0x7F and Chinese text
// pass as they are. Bytes that are not valid UTF-8 become U+FFFD, one for each byte in these
// cases. The text with a NUL is built with its length, 5, because a plain literal would end at the
// NUL.
TEST(HealthJson, StringsAreEscaped) {
    struct Case {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\desk", "\"C:\\\\desk\""},
        {"one\ntwo\r\tthree", "\"one\\ntwo\\r\\tthree\""},
        {std::string("nul\0x", 5) + "\x1f\x7f", "\"nul\\u0000x\\u001f\x7f\""},
        {"前台", "\"前台\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""}, // an overlong slash is no slash
        {"\xE4\xBD", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a cut-off character
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JsonString(c.text), c.json);
    }
}

} // namespace
