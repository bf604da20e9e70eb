/*
 * Reads a door-lock request from GBK XML and writes a response as UTF-8 XML. The constructor
 * parses the text once and lists those children of the root that count as operands; Type and
 * Operand then decode a value each time they are asked, from nodes that live in the document held
 * by Impl. The parser leaves character references alone, and DecodeEntities resolves them here.
 * The functions at the end turn operand texts into a flag or a date and time.
 */
#include "DoorlockMessages.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "GbkText.h"
#include "NumberText.h"

namespace {

// The cast matters: where char is signed, a GBK byte such as 0xD6 is negative and would pass for a
// blank.
bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string TrimBlanksAndControls(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlankOrControl(text[begin]))
        ++begin;
    while (end > begin && IsBlankOrControl(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

bool IsDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// "&#...;" at the start of text: the code it names and the length of the reference, or a length of 0.
// Values of 255 and above only need to be told apart from smaller ones, so the value is capped.
std::size_t ReadNumericReference(std::string_view text, unsigned &value) {
    // The shortest reference, "&#1;", has four characters; the check also makes text[2] safe to
    // look at.
    if (text.size() < 4 || text[0] != '&' || text[1] != '#')
        return 0;
    std::size_t pos = 2;
    const bool hex = text[pos] == 'x' || text[pos] == 'X';
    if (hex)
        ++pos;
    const std::size_t digitsStart = pos;
    value = 0;
    while (pos < text.size()) {
        int digit = hex ? number_text::HexDigit(text[pos]) : (IsDecimalDigit(text[pos]) ? text[pos] - '0' : -1);
        if (digit < 0)
            break;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Capping at each digit keeps a long number from wrapping round: "&#4294967361;" would
        // come out as 65 in 32 bits and be decoded as "A".
        if (value > 0xFFFF)
            value = 0xFFFF;
        ++pos;
    }
    // Without a digit or the closing semicolon it is no reference, so "&#;" and "&#65" stay as
    // written.
    if (pos == digitsStart || pos >= text.size() || text[pos] != ';')
        return 0;
    return pos + 1;
}

// The reader works on 8-bit text, so only what fits in one byte is replaced; anything else stays as
// written for whoever reads the value.
std::string DecodeEntities(std::string_view text) {
    struct Named {
        std::string_view reference;
        char character;
    };
    static constexpr Named kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'},
    };

    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Searching byte by byte is sound in GBK text: the second byte of a two-byte character is
        // 0x40 or above, and "&" is 0x26.
        const std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        const std::string_view rest = text.substr(amp);
        std::size_t consumed = 0;
        for (const Named &named : kNamed) {
            if (rest.starts_with(named.reference)) {
                out.push_back(named.character);
                consumed = named.reference.size();
                break;
            }
        }
        if (consumed == 0) {
            unsigned value = 0;
            const std::size_t length = ReadNumericReference(rest, value);
            if (length != 0 && value < 255) {
                out.push_back(static_cast<char>(value));
                consumed = length;
            }
        }
        // A lone "&" or an unknown name keeps its "&", and the one character consumed moves the
        // loop on.
        if (consumed == 0) {
            out.push_back('&');
            consumed = 1;
        }
        // What was put out is not looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
        pos = amp + consumed;
    }
    return out;
}

// Decides the numbering of operands: a comment or loose text directly under the root takes a
// position too, and leaving it out would shift the operands after it.
bool CountsAsOperand(const pugi::xml_node &node) {
    switch (node.type()) {
    case pugi::node_element:
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
        return true;
    default:
        return false;
    }
}

// The text directly inside an element; CDATA is taken literally.
std::string ElementText(const pugi::xml_node &element) {
    std::string text;
    // Only direct text is joined; nested elements and comments are passed over, so
    // <a>x<b>y</b>z</a> gives "xz".
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() == pugi::node_pcdata)
            text += DecodeEntities(child.value());
        else if (child.type() == pugi::node_cdata)
            text += child.value();
    }
    return text;
}

std::string OperandValue(const pugi::xml_node &node) {
    switch (node.type()) {
    case pugi::node_element:
        return ElementText(node);
    case pugi::node_cdata:
        return node.value();
    default:
        return DecodeEntities(node.value());
    }
}

} // namespace

std::string ResponseToXml(const TResponse &response) {
    std::string text;
    text.reserve(160 + response.ResultMessage.size());
    text += "<DoorResponse><RequestID>";
    text += response.RequestID;
    text += "</RequestID><ResultCode>";
    text += response.ResultCode;
    text += "</ResultCode><ResultMessage>";
    text += response.ResultMessage;
    text += "</ResultMessage><CardNo>";
    text += std::to_string(response.CardNo);
    text += "</CardNo></DoorResponse>";
    // The message is GBK, so the whole text is built in GBK and converted once; the handler turns
    // it back to GBK for the log.
    return gbk::ToUtf8(text);
}

// The nodes are mere handles into document, which has to live as long as they are used.
struct TDoorlockRequest::Impl {
    pugi::xml_document document;
    pugi::xml_node root;
    std::vector<pugi::xml_node> operands;
};

TDoorlockRequest::TDoorlockRequest(const std::string &gbkText) : impl_(std::make_unique<Impl>()) {
    // Entities are resolved by our own rules, not the parser's; blank text between children is
    // dropped by leaving out parse_ws_pcdata.
    constexpr unsigned kFlags =
        pugi::parse_cdata | pugi::parse_comments | pugi::parse_eol | pugi::parse_wconv_attribute;
    // encoding_utf8 passes the GBK bytes through untouched; automatic detection could act on an
    // encoding named in the declaration.
    const pugi::xml_parse_result result =
        impl_->document.load_buffer(gbkText.data(), gbkText.size(), kFlags, pugi::encoding_utf8);
    if (!result)
        throw std::runtime_error(std::string("The request is not valid XML: ") + result.description() +
                                 " at offset " + std::to_string(result.offset));
    impl_->root = impl_->document.document_element();
    if (!impl_->root)
        throw std::runtime_error("The request holds no element");
    // Positions count from 0 in document order.
    for (const pugi::xml_node &child : impl_->root.children()) {
        if (CountsAsOperand(child))
            impl_->operands.push_back(child);
    }
}

// Defined here because destroying Impl needs its full definition.
TDoorlockRequest::~TDoorlockRequest() = default;

std::string TDoorlockRequest::Type() const {
    // Trimming comes after decoding, so a blank written as "&#32;" goes too. A missing attribute
    // gives an empty type.
    return TrimBlanksAndControls(DecodeEntities(impl_->root.attribute("type").value()));
}

std::size_t TDoorlockRequest::OperandCount() const {
    return impl_->operands.size();
}

bool TDoorlockRequest::HasOperand(std::size_t position) const {
    return position < impl_->operands.size();
}

std::string TDoorlockRequest::Operand(std::size_t position) const {
    // A missing operand throws, which fails the request; callers ask HasOperand first where an
    // operand may be absent.
    if (!HasOperand(position))
        throw std::runtime_error("The request has no operand at position " + std::to_string(position));
    return OperandValue(impl_->operands[position]);
}

// Anything that is neither a number nor "true" reads as false, the empty text and "2x" included.
bool ReadBoolText(const std::string &text) {
    // A number in decimal form, optionally signed, with fraction and exponent; true unless zero.
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        ++pos;
    bool anyDigit = false;
    bool nonZero = false;
    bool seenPoint = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (IsDecimalDigit(c)) {
            anyDigit = true;
            // Only a digit other than 0 is looked for and no value is computed: "0.00" is false,
            // ".5" is true, and a tiny "1e-999" cannot underflow to false.
            nonZero = nonZero || c != '0';
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    if (anyDigit && pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        std::size_t exp = pos + 1;
        if (exp < text.size() && (text[exp] == '+' || text[exp] == '-'))
            ++exp;
        const std::size_t expDigits = exp;
        while (exp < text.size() && IsDecimalDigit(text[exp]))
            ++exp;
        // The exponent is skipped, since it cannot make zero nonzero or the reverse. In "1e" no
        // digits follow, so pos stays on the "e" and the text does not count as a number.
        if (exp > expDigits)
            pos = exp;
    }
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    if (anyDigit && pos == text.size())
        return nonZero;

    auto equalsIgnoringCase = [&](std::string_view word) {
        // The whole text has to match: "TRUE" does, but " true" with its blank does not.
        if (text.size() != word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i])
                return false;
        }
        return true;
    };
    return equalsIgnoringCase("true");
}

TDateTime ReadDateTimeTexts(const std::string &dateText, const std::string &timeText) {
    // The handler's ExaminedLength joins date and time with the same single space to measure how
    // much is read; the two have to stay alike.
    return StrToDateTime(dateText + " " + timeText);
}
