/*
 * Writes a status snapshot in the Prometheus text format, one metric family after another.
 * RenderMetrics passes each family to an Exposition, which appends the lines to a single string,
 * and moves that string out at the end. Values that are not known yet are left out instead of
 * being written as zero, so a reader can tell "unknown" from "failed" or "success". Label values
 * are escaped inside Sample, so callers pass them raw.
 */
#include "MetricsText.h"

#include <utility>
#include <vector>

#include "MonitoringText.h"

using monitoring_text::Unsigned;

namespace {

// Indexed by the numeric value of the request kind, so the order must follow the enumerators. The
// same goes for the two tables below. If a count grew without a new label here, the last entry
// would be a null pointer.
const char *const kKindLabels[kRequestKinds] = {"IssueCard", "ReadCard", "EraseCard", "other"};
const char *const kResultLabels[kRequestResults] = {"200", "500", "none"};
const char *const kEncoderCallLabels[kEncoderCalls] = {"write", "read", "erase"};

using Labels = std::vector<std::pair<std::string, std::string>>;

// Collects the text. Family must come right before the samples of its name, since the format wants
// the lines of a metric in one group.
class Exposition {
public:
    void Family(const char *name, const char *type, const char *help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n";
        text_ += std::string("# TYPE ") + name + " " + type + "\n";
    }

    // Gives lines such as name{kind="ReadCard",result="200"} 7; without labels the braces are left
    // out.
    void Sample(const std::string &name, const Labels &labels, const std::string &value) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0)
                    text_ += ',';
                text_ += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + "\"";
            }
            text_ += '}';
        }
        text_ += ' ' + value + '\n';
    }

    // Callable on an rvalue only, because it empties the object: the caller has to write
    // std::move(out).Text().
    std::string Text() && { return std::move(text_); }

private:
    std::string text_;
};

// The snapshot counts each answer in one bucket, while a Prometheus histogram wants every bucket
// to include the smaller ones, hence the running sum. Counts of 3, 2 and 1 with two bounds come
// out as 3, 5 and, for +Inf, 6.
void RenderAnswerTimes(Exposition &out, const TStatusSnapshot &snapshot) {
    const char *name = "doorlock_request_duration_seconds";
    out.Family(name, "histogram", "Time from a request's arrival to its answer, for answered requests.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < snapshot.AnswerCounts.size(); ++i) {
        cumulative += snapshot.AnswerCounts[i];
        // The count past the last bound belongs to the answers slower than all bounds. A bound of
        // 5000 microseconds is written as le="0.005".
        const std::string bound =
            i < snapshot.AnswerBoundsMicros.size()
                ? monitoring_text::Seconds(static_cast<std::int64_t>(snapshot.AnswerBoundsMicros[i]))
                : "+Inf";
        out.Sample(std::string(name) + "_bucket", {{"le", bound}}, Unsigned(cumulative));
    }
    // The format requires a +Inf bucket. When the snapshot has no count beyond its bounds, as when
    // both lists are empty, the loop has not written one.
    if (snapshot.AnswerCounts.size() <= snapshot.AnswerBoundsMicros.size())
        out.Sample(std::string(name) + "_bucket", {{"le", "+Inf"}}, Unsigned(cumulative));
    out.Sample(std::string(name) + "_sum", {},
               monitoring_text::Seconds(static_cast<std::int64_t>(snapshot.AnswerSumMicros)));
    // The count is the +Inf bucket's: counted apart, it could differ from it by a request or two.
    out.Sample(std::string(name) + "_count", {}, Unsigned(cumulative));
}

} // namespace

std::string EscapeLabelValue(const std::string &value) {
    std::string escaped;
    // Going byte by byte is sound because the bytes of a multi-byte UTF-8 character are all 0x80
    // or above and cannot equal one of the escaped characters.
    for (const char c : monitoring_text::ValidUtf8(value)) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string RenderMetrics(const TStatusSnapshot &snapshot) {
    Exposition out;

    out.Family("doorlock_requests_total", "counter",
               "PMS requests handled, by kind and by answer (none: the request ended without one).");
    // Every pair is written, zeros included, so each series exists before its first request.
    for (std::size_t kind = 0; kind < kRequestKinds; ++kind)
        for (std::size_t result = 0; result < kRequestResults; ++result)
            out.Sample("doorlock_requests_total",
                       {{"kind", kKindLabels[kind]}, {"result", kResultLabels[result]}},
                       Unsigned(snapshot.Requests[kind][result]));

    RenderAnswerTimes(out, snapshot);

    out.Family("doorlock_card_writes_total", "counter",
               "Guest cards the encoder was asked to write, by result.");
    out.Sample("doorlock_card_writes_total", {{"result", "written"}}, Unsigned(snapshot.CardsWritten));
    out.Sample("doorlock_card_writes_total", {{"result", "failed"}}, Unsigned(snapshot.CardsFailed));

    out.Family("doorlock_encoder_failures_total", "counter",
               "Encoder library calls that answered a failure code, by operation.");
    for (std::size_t call = 0; call < kEncoderCalls; ++call)
        out.Sample("doorlock_encoder_failures_total", {{"operation", kEncoderCallLabels[call]}},
                   Unsigned(snapshot.EncoderFailures[call]));
    // Absent until the encoder has answered; a 0 here would read as success.
    if (snapshot.EncoderLastCode) {
        out.Family("doorlock_encoder_last_result_code", "gauge",
                   "Code of the encoder library's last answer to a card operation (0: success).");
        out.Sample("doorlock_encoder_last_result_code", {},
                   monitoring_text::Signed(*snapshot.EncoderLastCode));
    }

    out.Family("doorlock_record_store_failures_total", "counter",
               "Card record store operations that failed.");
    out.Sample("doorlock_record_store_failures_total", {}, Unsigned(snapshot.StoreFailures));
    // Absent until the store's first operation, as neither 1 nor 0 would be true yet.
    if (snapshot.StoreWorked) {
        out.Family("doorlock_record_store_up", "gauge",
                   "Whether the card record store's last operation worked.");
        out.Sample("doorlock_record_store_up", {}, *snapshot.StoreWorked ? "1" : "0");
    }
    if (snapshot.SpooledRecords > 0) {
        out.Family("doorlock_spool_records", "gauge",
                   "Card records that wait to be stored, in the local spool or in memory (absent: none).");
        out.Sample("doorlock_spool_records", {}, Unsigned(snapshot.SpooledRecords));
        out.Family("doorlock_spool_records_in_memory", "gauge",
                   "Of the waiting card records, those neither the store nor the spool took: lost if the "
                   "program ends.");
        out.Sample("doorlock_spool_records_in_memory", {}, Unsigned(snapshot.SpooledInMemory));
    }
    out.Family("doorlock_record_store_info", "gauge",
               "The card record store, and whether card records are kept (in_use).");
    // The facts are in the labels and the value is a constant 1, the usual Prometheus form for
    // descriptive text.
    out.Sample("doorlock_record_store_info",
               {{"store", snapshot.StoreDescription}, {"in_use", snapshot.StoreInUse ? "true" : "false"}},
               "1");

    out.Family("doorlock_server_listening", "gauge", "Whether the request server listens for the PMS.");
    out.Sample("doorlock_server_listening", {}, snapshot.Listening ? "1" : "0");

    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", {}, monitoring_text::Seconds(snapshot.StartTimeMicros));

    return std::move(out).Text();
}
