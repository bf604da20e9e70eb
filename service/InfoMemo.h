#pragma once

#include <string>

// The main window's information box, as the service knows it. Written on the main thread only.
class IInfoMemo {
public:
    virtual ~IInfoMemo() = default;
    virtual void AppendLine(const std::string &utf8Line) = 0;
};
