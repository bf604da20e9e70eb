#include "SystemErrorText.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "CommaLocale.h"

namespace {

// On a German desktop the C library's own words are German and UTF-8; ours stay English.
TEST(SystemErrorText, IsEnglishWhateverTheDesktopsLanguage) {
    const CommaDecimalLocale german;
    if (std::string(std::strerror(EPIPE)) == "Broken pipe")
        GTEST_SKIP() << "the C library's German messages (package libc-l10n) are not installed: "
                        "nothing to tell apart";
    EXPECT_EQ(SystemErrorText(EPIPE), "Broken pipe");
    EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
    EXPECT_EQ(SystemErrorText(ENOSPC), "No space left on device");
}

} // namespace
