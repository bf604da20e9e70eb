#pragma once

#include <string>

// The system's words for an errno value, always in English: the desktop's language would bring
// its own encoding (a German UTF-8 text) into the GBK log lines and messages. English is ASCII,
// and so GBK as it stands.
std::string SystemErrorText(int error);
