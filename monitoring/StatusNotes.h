#pragma once

#include <cstdint>
#include <string>

#include "StatusSnapshot.h"

// One-line notes to the process-wide service status, if there is one.

// A record-store error, as the store logs it.
void NoteStoreFailure();
// A record-store operation that the store carried out.
void NoteStoreWorked();
// The store cannot be used as it stands, for the reason given in short (GBK); found at start.
void NoteStoreUnusable(const std::string &gbkText);
// The encoder library's answer to a card call; gbkText is the driver's ResultText of the code.
void NoteEncoderAnswer(TEncoderCall call, std::int32_t code, const std::string &gbkText);
