/*
 * Puts the process under a locale with a decimal comma, and checks which decimal point the
 * environment's locale gives. CommaDecimalLocale takes its directory from CommaDecimalLocaleDir,
 * which runs a shell script on first use, then points LOCPATH there and switches LC_ALL. Both the
 * locale and LOCPATH belong to the whole process, so every thread sees the change.
 */
#include "CommaLocale.h"

#include <clocale>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <langinfo.h>
#include <locale.h>

#include "TestSupport.h"

namespace {

constexpr const char kName[] = "de_DE.UTF-8";

// The decimal point of the locale that name (and LOCPATH) give, or empty when it does not load.
std::string DecimalPointOf(const char *name) {
    // A separate locale object is loaded here, so the check leaves the process's own locale as it
    // is. An empty name means the locale that the environment variables choose.
    const locale_t locale = ::newlocale(LC_ALL_MASK, name, nullptr);
    if (locale == nullptr)
        return {};
    // Copied into a string before freelocale, because the text may belong to the locale object.
    const std::string point = ::nl_langinfo_l(RADIXCHAR, locale);
    ::freelocale(locale);
    return point;
}

} // namespace

std::string CommaDecimalLocaleDir() {
    static std::once_flag once;
    static std::string dir;
    // When the script fails, the exception leaves the flag unset, so the next call runs the script
    // again. After a success the stored directory is reused.
    std::call_once(once, [] {
        const std::string target = (BinDir().parent_path() / "tests" / "locale").string();
        const std::string script = (SourceDir() / "tests" / "support" / "make-comma-locale.sh").string();
        const std::string command = "sh '" + script + "' '" + target + "' >/dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cannot make the locale " + std::string(kName) + " in " + target);
        dir = target;
    });
    if (dir.empty())
        throw std::runtime_error("cannot make the locale " + std::string(kName));
    return dir;
}

CommaDecimalLocale::CommaDecimalLocale() {
    const std::string dir = CommaDecimalLocaleDir();
    // The old value is copied because the setenv below may invalidate the pointer that getenv
    // gave.
    if (const char *old = std::getenv("LOCPATH")) {
        hadLocPath_ = true;
        oldLocPath_ = old;
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    // LOCPATH must be set before this call, since the C library looks there while it loads the
    // locale.
    if (std::setlocale(LC_ALL, kName) == nullptr || std::string(std::localeconv()->decimal_point) != ",") {
        std::setlocale(LC_ALL, "C");
        throw std::runtime_error("the locale " + std::string(kName) + " does not load from " + dir);
    }
}

CommaDecimalLocale::~CommaDecimalLocale() {
    std::setlocale(LC_ALL, "C");
    if (hadLocPath_)
        ::setenv("LOCPATH", oldLocPath_.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
}

void RequireEnvironmentLocale() {
    const char *expected = std::getenv("DOORLOCK_TEST_DECIMAL_POINT");
    if (expected == nullptr)
        return;
    const std::string point = DecimalPointOf("");
    if (point != expected)
        throw std::runtime_error("the locale of this run (LC_ALL=" +
                                 std::string(std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "") +
                                 ", LOCPATH=" + std::string(std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "") +
                                 ") does not load with the decimal point '" + expected + "'");
}
