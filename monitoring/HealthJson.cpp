/*
 * Renders a status snapshot as the JSON body of the health answer and decides whether that
 * snapshot counts as healthy. RenderHealth builds the object by hand from fixed pieces, sending
 * free text through JsonString and numbers through the monitoring_text helpers. IsHealthy is
 * separate so that the HTTP status code and the "status" field rest on the same rule.
 */
#include "HealthJson.h"

#include "MonitoringText.h"

using monitoring_text::Unsigned;

bool IsHealthy(const TStatusSnapshot &snapshot) {
    const bool storeFailing =
        snapshot.StoreInUse && snapshot.StoreWorked.has_value() && !*snapshot.StoreWorked;
    return snapshot.Listening && !storeFailing;
}

std::string JsonString(const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    std::string json = "\"";
    for (const char c : monitoring_text::ValidUtf8(text)) {
        // Compared as unsigned: where char is signed, the bytes of a multi-byte character would be
        // negative and pass for control characters.
        const auto code = static_cast<unsigned char>(c);
        if (c == '"')
            json += "\\\"";
        else if (c == '\\')
            json += "\\\\";
        else if (c == '\n')
            json += "\\n";
        else if (c == '\r')
            json += "\\r";
        else if (c == '\t')
            json += "\\t";
        else if (code < 0x20) {
            json += "\\u00";
            json += hex[code >> 4];
            json += hex[code & 0xF];
        } else
            json += c;
    }
    return json + "\"";
}

std::string RenderHealth(const TStatusSnapshot &snapshot) {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    std::string json = "{\"status\":";
    // Records still wait while the store works: nothing fails, but they are not stored yet.
    json += !IsHealthy(snapshot) ? "\"failing\"" : snapshot.SpooledRecords > 0 ? "\"degraded\"" : "\"ok\"";
    json += ",\"server\":{\"listening\":" + flag(snapshot.Listening) +
            ",\"port\":" + Unsigned(snapshot.Port) + "}";
    json += ",\"recordStore\":{\"description\":" + JsonString(snapshot.StoreDescription) +
            ",\"inUse\":" + flag(snapshot.StoreInUse) +
            ",\"lastOperationWorked\":" + (snapshot.StoreWorked ? flag(*snapshot.StoreWorked) : "null") + "}";
    if (snapshot.SpooledRecords > 0)
        json += ",\"spool\":{\"waiting\":" + Unsigned(snapshot.SpooledRecords) +
                ",\"inMemory\":" + Unsigned(snapshot.SpooledInMemory) + "}";
    json += ",\"encoder\":{\"lastResult\":";
    // The code's presence decides both fields, so before the encoder's first answer the text is
    // null too, not an empty string.
    json += snapshot.EncoderLastCode ? JsonString(snapshot.EncoderLastText) : "null";
    json += ",\"lastCode\":";
    json += snapshot.EncoderLastCode ? monitoring_text::Signed(*snapshot.EncoderLastCode) : "null";
    json += "},\"today\":{\"cardsWritten\":" + Unsigned(snapshot.CardsWrittenToday) +
            ",\"cardsFailed\":" + Unsigned(snapshot.CardsFailedToday) + "}}";
    return json;
}
