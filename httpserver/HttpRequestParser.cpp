/*
 * Cuts HTTP requests out of a byte stream that arrives in pieces. The caller appends up to Room
 * bytes and calls Parse, which asks for more, completes a request or fails with a status; a
 * failure is final. The head is parsed once, and later calls only wait for the body. After a
 * complete request, Next drops its bytes and keeps those that follow, so requests sent back to
 * back are served from the same buffer.
 */
#include "HttpRequestParser.h"

#include <algorithm>
#include <charconv>

namespace {

// Only ASCII letters are folded, whatever the locale. The size test comes first because std::equal
// reads as many characters from b as a has.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool IsTokenCharacter(char c) {
    // Where char is signed, bytes from 0x80 up would be negative; as unsigned they fall above 0x7F
    // and are refused.
    const auto code = static_cast<unsigned char>(c);
    return code > 0x20 && code < 0x7F &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Whether a comma-separated header value holds the word.
bool ListHolds(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (EqualsIgnoringCase(Trim(list.substr(0, comma)), word))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

std::string THttpRequest::Path() const {
    // Without a question mark find gives npos, and substr then returns the whole target.
    return Target.substr(0, Target.find('?'));
}

// A missing header and one with an empty value look the same to the caller.
std::string THttpRequest::Header(std::string_view name) const {
    for (const auto &[key, value] : Headers)
        if (EqualsIgnoringCase(key, name))
            return value;
    return {};
}

// With max_ at 100, an empty buffer has room for 101 bytes, one holding 100 for 1, and one holding
// 101 for none.
std::size_t THttpRequestParser::Room() const {
    // One byte beyond the limit tells a request that is too long from one that fits exactly.
    return buffer_.size() > max_ ? 0 : max_ + 1 - buffer_.size();
}

void THttpRequestParser::Append(std::string_view bytes) {
    buffer_.append(bytes);
}

THttpRequestParser::State THttpRequestParser::Fail(int status) {
    failure_ = status;
    return State::Failed;
}

THttpRequestParser::State THttpRequestParser::Parse() {
    if (failure_ != 0)
        return State::Failed;
    if (!headRead_) {
        const std::size_t end = buffer_.find("\r\n\r\n");
        // The head, blank line included, must fit in max_. With max_ at 100 and no blank line yet,
        // 100 bytes still wait for more and 101 fail.
        if (end == std::string::npos || end + 4 > max_)
            return buffer_.size() > max_ || end != std::string::npos ? Fail(431) : State::NeedMore;
        request_ = THttpRequest{};
        if (!ParseHead(std::string_view(buffer_).substr(0, end)))
            return Fail(400);
        // The body is measured by Content-Length alone, so a request with a transfer coding has no
        // end this parser could find.
        if (!request_.Header("Transfer-Encoding").empty())
            return Fail(400);
        const std::string length = request_.Header("Content-Length");
        bodyLength_ = 0;
        if (!length.empty()) {
            const auto [ptr, error] =
                std::from_chars(length.data(), length.data() + length.size(), bodyLength_);
            // The digits must fill the whole value: "12a" stops at the a and gives 400, while a
            // number too large for the type gives 413.
            if (error != std::errc() || ptr != length.data() + length.size())
                return error == std::errc::result_out_of_range ? Fail(413) : Fail(400);
        }
        bodyStart_ = end + 4;
        // Subtracting avoids the overflow that adding a huge length could cause, and cannot wrap,
        // as the head was checked against max_. With max_ at 100 and a head of 40, the body may
        // have 60 bytes.
        if (bodyLength_ > max_ - bodyStart_)
            return Fail(413);
        headRead_ = true;
    }
    if (buffer_.size() - bodyStart_ < bodyLength_)
        return State::NeedMore;
    request_.Body = buffer_.substr(bodyStart_, bodyLength_);
    return State::Complete;
}

// To be called after Complete, when both lengths are known. The remaining bytes may already hold a
// whole request, so call Parse before waiting for more input.
void THttpRequestParser::Next() {
    buffer_.erase(0, bodyStart_ + bodyLength_);
    headRead_ = false;
    bodyStart_ = bodyLength_ = 0;
}

bool THttpRequestParser::ParseHead(std::string_view head) {
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    // With no space at all, firstSpace + 1 wraps to 0 and the search fails again; the test below
    // catches both before they are used.
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos)
        return false;
    const std::string_view method = requestLine.substr(0, firstSpace);
    const std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(secondSpace + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenCharacter) || target.empty() ||
        target.find(' ') != std::string_view::npos || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return false;
    request_.Method = method;
    request_.Target = target;
    request_.Version = version;

    // lineEnd is the end of the line before, so a head with only a request line skips the loop.
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        // The name must be token characters right up to the colon, which refuses "Host : x" and
        // continuation lines that begin with a space.
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenCharacter))
            return false;
        request_.Headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    // HTTP/1.0 is not kept open even when the client asks for it.
    request_.KeepAlive = version == "HTTP/1.1" && !ListHolds(request_.Header("Connection"), "close");
    return true;
}
