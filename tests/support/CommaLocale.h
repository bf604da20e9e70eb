#pragma once

#include <string>

// The locale de_DE.UTF-8, which writes decimals with a comma as a German desktop does: what the
// program must not follow where its forms are fixed.

// The LOCPATH directory (in the build tree) that holds it, made first when it is not there yet.
// Throws when it cannot be made.
std::string CommaDecimalLocaleDir();

// Puts the whole process (LC_ALL) under that locale for the object's life, as the windows'
// application object does; then back to "C". Throws when the locale cannot be had.
class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale &) = delete;
    CommaDecimalLocale &operator=(const CommaDecimalLocale &) = delete;

private:
    std::string oldLocPath_;
    bool hadLocPath_ = false;
};

// When DOORLOCK_TEST_DECIMAL_POINT is set (the runs of the end-to-end suites under a comma-decimal
// locale set it), checks that the locale the environment names loads and has that decimal point,
// so that such a run can never pass under "C" by mistake. Throws otherwise.
void RequireEnvironmentLocale();
