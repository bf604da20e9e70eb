#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// The examples of docs/pms-interface.md, read as the guide itself describes them: a paragraph
// beginning "**Example" with its settings (Option.ini keys, then the encoder's state after the word
// "Encoder:"), then fenced blocks: "request" (the bytes sent, \0 for the NUL), "answer" (the bytes
// that come back, or the no-answer line), "log" (entries in order) and "encoder" (its state after).
namespace pms_guide {

inline constexpr const char *kNoAnswer = "(no answer: the connection closes)";

struct Exchange {
    std::string request;
    std::optional<std::string> answer; // nullopt: the program closes the connection without a byte
};

struct Example {
    std::string title;
    int line = 0;
    std::map<std::string, std::string> options;
    std::map<std::string, std::string> encoder;
    bool staysOpen = false;
    std::vector<Exchange> exchanges; // sent over one connection, in order
    std::vector<std::string> log;    // UTF-8, as in the guide
    std::map<std::string, std::string> encoderAfter;
};

struct Guide {
    std::vector<Example> examples;
    std::vector<std::string> errors; // what does not follow the convention, with its line
};

Guide Parse(const std::string &markdown);
Guide Load(); // the guide of this source tree

// "\0" is the NUL byte and "\\" a backslash; anything else stands as written.
std::string Unescape(const std::string &text);

// Examples that need the same Option.ini share one program, in the guide's order.
struct Group {
    std::map<std::string, std::string> options;
    std::vector<Example> examples;
};
std::vector<Group> Groups(const Guide &guide);

} // namespace pms_guide
