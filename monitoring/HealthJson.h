#pragma once

#include <string>

#include "StatusSnapshot.h"

// Healthy while the request server listens and, where card records are kept, the record store's
// last operation worked. Before the store's first operation it counts as working.
bool IsHealthy(const TStatusSnapshot &snapshot);

// The status bar's facts as one JSON object (UTF-8), as /health serves it:
// {"status":"ok"|"degraded"|"failing","server":{"listening":..,"port":..},"recordStore":{"description":..,
// "inUse":..,"lastOperationWorked":true|false|null},"spool":{"waiting":..,"inMemory":..},"encoder":
// {"lastResult":..|null,"lastCode":..|null},"today":{"cardsWritten":..,"cardsFailed":..}}
// "spool" is there only while records wait to be stored; "degraded" (healthy, answered 200) while
// they wait and nothing fails.
std::string RenderHealth(const TStatusSnapshot &snapshot);

// A JSON string literal, quotes included.
std::string JsonString(const std::string &text);
