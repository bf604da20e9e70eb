#pragma once

#include <stdexcept>
#include <string>

// A text that cannot be converted to a number or a date-time. The message names the text.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A settings key that cannot be written: "Unable to write to <full path>".
class EIniWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
