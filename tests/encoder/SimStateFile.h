#pragma once

#include <string>

#include "TestSupport.h"

// The simulated encoder's state file, seen from a test: written whole, read key by key.

// keys: "Key=value" lines without the section header.
inline void WriteSimState(const std::string &path, const std::string &keys) {
    WriteFileBytes(path, "[Encoder]\n" + keys + "\n");
}

// The value of key in section [Encoder]; "<missing>" when absent.
inline std::string SimKey(const std::string &path, const std::string &key) {
    const std::string text = ReadFileBytes(path);
    bool inEncoder = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '[')
            inEncoder = line == "[Encoder]";
        else if (inEncoder && line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "<missing>";
}
