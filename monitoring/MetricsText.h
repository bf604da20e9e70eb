#pragma once

#include <string>

#include "StatusSnapshot.h"

// The Prometheus text exposition format (version 0.0.4) of a snapshot, as /metrics serves it with
// kMetricsContentType. Counters end in _total, times are in seconds, every value is written exactly.
std::string RenderMetrics(const TStatusSnapshot &snapshot);

inline constexpr const char *kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format wants it: valid UTF-8 with backslash, double quote and line feed
// escaped.
std::string EscapeLabelValue(const std::string &value);
