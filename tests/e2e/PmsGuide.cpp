/*
 * Turns the guide's Markdown into examples that a test can replay, and gathers breaches of the
 * convention as messages instead of stopping at the first. Parse goes through the lines once: a
 * heading paragraph opens an example, and the blocks that follow belong to the example opened
 * last. A flag that outlives each pass of its loop pairs a request block with the answer block
 * after it. Groups then sorts the parsed examples by equal settings, so that a caller can start
 * one program for each set.
 */
#include "PmsGuide.h"

#include <algorithm>
#include <sstream>

#include "TestSupport.h"

namespace pms_guide {

namespace {

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// `KEY=VALUE` spans of text.
std::map<std::string, std::string> Settings(const std::string &text) {
    // The first '=' splits a span, so `A=B=C` gives A the value "B=C". A span without '=' or with
    // nothing before it is passed over, and a backtick without a partner ends the scan.
    std::map<std::string, std::string> settings;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = text.find('`', at);
        if (open == std::string::npos)
            break;
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos)
            break;
        const std::string span = text.substr(open + 1, close - open - 1);
        const std::size_t equals = span.find('=');
        if (equals != std::string::npos && equals > 0)
            settings[span.substr(0, equals)] = span.substr(equals + 1);
        at = close + 1;
    }
    return settings;
}

// The example's paragraph: settings after "Option.ini:" up to "Encoder:", the encoder's after it.
void ReadHeading(const std::string &paragraph, Example &example) {
    // The caller has seen the opening "**", so the search for the closing one starts behind it;
    // without a closing one the title is the rest of the paragraph.
    const std::size_t titleEnd = paragraph.find("**", 2);
    example.title = paragraph.substr(2, titleEnd == std::string::npos ? std::string::npos : titleEnd - 2);
    const std::size_t encoderAt = paragraph.find("Encoder:");
    const std::size_t optionsAt = paragraph.find("Option.ini:");
    if (optionsAt != std::string::npos)
        example.options = Settings(paragraph.substr(
            optionsAt, encoderAt != std::string::npos && encoderAt > optionsAt ? encoderAt - optionsAt
                                                                               : std::string::npos));
    if (encoderAt != std::string::npos)
        example.encoder = Settings(paragraph.substr(encoderAt));
    example.staysOpen = paragraph.find("stays open") != std::string::npos;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

std::string Unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both characters of an escape are consumed at once, so \\0 gives a backslash and the
        // digit 0, not a NUL. A backslash at the very end stands for itself.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '0' || text[i + 1] == '\\')) {
            out.push_back(text[i + 1] == '0' ? '\0' : '\\');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Guide Parse(const std::string &markdown) {
    Guide guide;
    const std::vector<std::string> lines = Lines(markdown);
    bool awaitingAnswer = false;
    auto error = [&](std::size_t index, const std::string &what) {
        guide.errors.push_back("line " + std::to_string(index + 1) + ": " + what);
    };

    // Headings and blocks advance i themselves, while line stays bound to the element on which the
    // pass began.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (StartsWith(line, "**Example")) {
            if (awaitingAnswer)
                error(i, "a new example while a request still waits for its answer");
            // Cleared after the report, so that the new example's first request is not blamed as
            // well.
            awaitingAnswer = false;
            // Lines are joined with a space, so "stays open" is found even when the guide wraps
            // between the words. A fence ends the paragraph too, which leaves the block to the
            // next pass.
            std::string paragraph = line;
            while (i + 1 < lines.size() && !lines[i + 1].empty() && !StartsWith(lines[i + 1], "```"))
                paragraph += " " + lines[++i];
            Example example;
            example.line = static_cast<int>(i + 1);
            ReadHeading(paragraph, example);
            guide.examples.push_back(example);
            continue;
        }
        if (!StartsWith(line, "```"))
            continue;

        const std::string kind = line.substr(3);
        const std::size_t opened = i;
        std::vector<std::string> body;
        // Stops on the closing fence, and the loop's own step then moves past it.
        while (++i < lines.size() && !StartsWith(lines[i], "```"))
            body.push_back(lines[i]);
        if (i >= lines.size()) {
            error(opened, "block not closed");
            break;
        }
        // Blocks of other kinds have been consumed whole by now, so a line inside them cannot pass
        // for a heading.
        if (kind != "request" && kind != "answer" && kind != "log" && kind != "encoder")
            continue;
        if (guide.examples.empty()) {
            error(opened, "a " + kind + " block before the first example");
            continue;
        }
        Example &example = guide.examples.back();
        std::string content;
        // Line breaks go only between lines, so a \0 that ends the block is also the last byte of
        // the content.
        for (std::size_t n = 0; n < body.size(); ++n)
            content += (n == 0 ? "" : "\n") + body[n];

        if (kind == "request") {
            if (awaitingAnswer)
                error(opened, "a request while the one before still waits for its answer");
            Exchange exchange;
            exchange.request = Unescape(content);
            if (exchange.request.empty() || exchange.request.back() != '\0')
                error(opened, "a request must end with \\0");
            // Stored even when its NUL is missing, so that its answer still finds an exchange to
            // join.
            example.exchanges.push_back(exchange);
            awaitingAnswer = true;
            continue;
        }
        if (kind == "answer") {
            if (!awaitingAnswer) {
                error(opened, "an answer without a request");
                continue;
            }
            awaitingAnswer = false;
            // There is an exchange here: the flag is set only after one was added to this example,
            // and a new example clears it.
            Exchange &exchange = example.exchanges.back();
            if (content == kNoAnswer) {
                exchange.answer.reset();
            } else {
                exchange.answer = Unescape(content);
                if (exchange.answer->empty() || exchange.answer->back() != '\0')
                    error(opened, "an answer must end with \\0");
            }
            continue;
        }
        if (kind == "log") {
            for (const std::string &entry : body)
                example.log.push_back(entry);
            continue;
        }
        for (const std::string &entry : body) {
            const std::size_t equals = entry.find('=');
            if (equals == std::string::npos || equals == 0)
                error(opened, "an encoder line is KEY=VALUE");
            else
                example.encoderAfter[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
    }
    // The flag can be set only if there were lines, so the subtraction in the report cannot wrap.
    if (awaitingAnswer)
        error(lines.size() - 1, "the last request has no answer");
    return guide;
}

Guide Load() {
    return Parse(ReadFileBytes((SourceDir() / "docs" / "pms-interface.md").string()));
}

std::vector<Group> Groups(const Guide &guide) {
    std::vector<Group> groups;
    for (const Example &example : guide.examples) {
        auto found = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group &group) { return group.options == example.options; });
        if (found == groups.end()) {
            groups.push_back({example.options, {}});
            // Adding a group may move the vector's storage, so the iterator is taken afresh.
            found = groups.end() - 1;
        }
        found->examples.push_back(example);
    }
    return groups;
}

} // namespace pms_guide
