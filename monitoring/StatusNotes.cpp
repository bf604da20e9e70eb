/*
 * Passes store and encoder outcomes to the process-wide status object, which each call fetches
 * anew; while there is none the note is dropped, so callers need no check.
 */
#include "StatusNotes.h"

#include "Globals.h"
#include "ServiceStatus.h"

void NoteStoreFailure() {
    if (auto status = GetServiceStatus())
        status->StoreFailed();
}

void NoteStoreWorked() {
    if (auto status = GetServiceStatus())
        status->StoreWorked();
}

void NoteStoreUnusable(const std::string &gbkText) {
    if (auto status = GetServiceStatus())
        status->SetStoreNote(gbkText);
}

void NoteEncoderAnswer(TEncoderCall call, std::int32_t code, const std::string &gbkText) {
    if (auto status = GetServiceStatus())
        status->EncoderAnswered(call, code, gbkText);
}
