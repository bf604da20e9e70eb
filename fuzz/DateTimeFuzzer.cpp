// The date-time readers on any text: the request's check-in and check-out (the process-wide
// formats) and the stored form of the record store. What is read is a real date-time that reads
// back the same from its own text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "DateTimeUtil.h"
#include "DoorlockMessages.h"
#include "Errors.h"
#include "FuzzCheck.h"

namespace {

constexpr char kStoredForm[] = "yyyy-mm-dd hh:nn:ss.zzz";

void CheckRequestForm(const std::string &text) {
    TDateTime value = 0;
    try {
        value = StrToDateTime(text);
    } catch (const EConvertError &) {
        return;
    }
    // Inside years 1 to 9999, and the same value from its own text.
    const std::string formatted = FormatDateTime(kStoredForm, value);
    FUZZ_CHECK(StrToDateTime(formatted) == value);
    // What the reader looks at alone reads the same: what follows it is not examined.
    const std::size_t read = DateTimeTextReadLength(text);
    FUZZ_CHECK(read <= text.size());
    FUZZ_CHECK(StrToDateTime(text.substr(0, read)) == value);
}

void CheckStoredForm(const std::string &text) {
    TDateTime value = 0;
    if (!TryIsoTextToDateTime(text, value))
        return;
    const std::string formatted = FormatDateTime(kStoredForm, value);
    TDateTime again = 0;
    FUZZ_CHECK(TryIsoTextToDateTime(formatted, again));
    FUZZ_CHECK(again == value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool fixed = (FixDateTimeFormats(), true);
    (void)fixed;
    const std::string text(reinterpret_cast<const char *>(data), size);
    CheckRequestForm(text);
    CheckStoredForm(text);

    // The request's two texts, split where a NUL stands between them.
    const std::size_t split = text.find('\0');
    if (split != std::string::npos) {
        try {
            const TDateTime value = ReadDateTimeTexts(text.substr(0, split), text.substr(split + 1));
            FUZZ_CHECK(StrToDateTime(FormatDateTime(kStoredForm, value)) == value);
        } catch (const EConvertError &) {
        }
    }
    return 0;
}
