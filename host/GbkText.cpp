#include "GbkText.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <iconv.h>

namespace gbk {

namespace {

// iconv descriptors carry state and are not thread-safe, and opening one costs more than converting
// a request: each direction keeps the descriptors it opened, lent to one caller at a time.
class Converter {
public:
    Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // Converts as much as it can; returns false at the first byte sequence it cannot take,
    // leaving in and inLeft there (errno tells which kind).
    bool Run(const char *&in, std::size_t &inLeft, std::string &out) {
        char buffer[1024];
        while (inLeft > 0) {
            char *outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            char *inPtr = const_cast<char *>(in);
            const std::size_t rc = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
            const int error = errno;
            in = inPtr;
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            if (rc == static_cast<std::size_t>(-1) && error != E2BIG) {
                errno = error;
                return false;
            }
        }
        return true;
    }

    void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
};

class ConverterPool {
public:
    ConverterPool(const char *to, const char *from) : to_(to), from_(from) {}

    // A converter in its initial state for as long as the lease lives.
    class Lease {
    public:
        explicit Lease(ConverterPool &pool) : pool_(pool), converter_(pool.Take()) { converter_->Reset(); }
        ~Lease() { pool_.Give(std::move(converter_)); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Converter &operator*() { return *converter_; }
        Converter *operator->() { return converter_.get(); }

    private:
        ConverterPool &pool_;
        std::unique_ptr<Converter> converter_;
    };

private:
    // Every request converts several times: slots taken and given back without a lock. More are
    // opened while that many conversions run at once; beyond the slots they are closed again.
    std::unique_ptr<Converter> Take() {
        for (auto &slot : idle_) {
            if (Converter *converter = slot.exchange(nullptr, std::memory_order_acquire))
                return std::unique_ptr<Converter>(converter);
        }
        return std::make_unique<Converter>(to_, from_);
    }

    void Give(std::unique_ptr<Converter> converter) {
        for (auto &slot : idle_) {
            Converter *empty = nullptr;
            if (slot.compare_exchange_strong(empty, converter.get(), std::memory_order_release)) {
                converter.release();
                return;
            }
        }
    }

    const char *to_;
    const char *from_;
    std::array<std::atomic<Converter *>, 16> idle_{};
};

// Never destroyed: a connection thread may still convert while the process exits.
ConverterPool &Utf8ToGbk() {
    static auto *pool = new ConverterPool("CP936", "UTF-8");
    return *pool;
}

ConverterPool &GbkToUtf8() {
    static auto *pool = new ConverterPool("UTF-8", "CP936");
    return *pool;
}

bool IsAscii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

// Both encodings write the characters below 0x80 as those single bytes, so ASCII passes through
// unchanged and only the runs between go through iconv. A character is never split: in UTF-8 every
// byte of a longer character is 0x80 or above; in GBK the second byte of a character may be ASCII,
// so a run that iconv does not take whole ends the shortcut there. Returns how much of text was
// done; the rest starts at a character boundary with the converter in its initial state.
std::size_t ConvertCleanRuns(Converter &converter, std::string_view text, std::string &out) {
    std::size_t done = 0;
    while (done < text.size()) {
        std::size_t end = done;
        while (end < text.size() && IsAscii(text[end]))
            ++end;
        out.append(text.substr(done, end - done));
        done = end;
        while (end < text.size() && !IsAscii(text[end]))
            ++end;
        if (end == done)
            break;
        const char *in = text.data() + done;
        std::size_t left = end - done;
        const std::size_t mark = out.size();
        if (!converter.Run(in, left, out)) {
            out.resize(mark);
            converter.Reset();
            return done;
        }
        done = end;
    }
    return done;
}

// Length of the well-formed UTF-8 sequence at p, or 0 when there is none.
std::size_t Utf8SequenceLength(const unsigned char *p, std::size_t left) {
    if (left == 0)
        return 0;
    const unsigned char b0 = p[0];
    if (b0 < 0x80)
        return 1;
    std::size_t length;
    std::uint32_t code;
    std::uint32_t minimum;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0; // stray continuation byte, overlong lead (C0, C1) or beyond U+10FFFF
    }
    if (left < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

bool AllAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), IsAscii);
}

} // namespace

std::string FromUtf8(std::string_view utf8) {
    // Most texts are plain ASCII, which both encodings write alike: no converter needed.
    if (AllAscii(utf8))
        return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    ConverterPool::Lease converter(Utf8ToGbk());
    const std::size_t done = ConvertCleanRuns(*converter, utf8, out);
    const char *in = utf8.data() + done;
    std::size_t left = utf8.size() - done;
    while (!converter->Run(in, left, out)) {
        // One '?' per character that GBK lacks, or per byte that is not UTF-8 at all.
        std::size_t skip = Utf8SequenceLength(reinterpret_cast<const unsigned char *>(in), left);
        if (skip == 0)
            skip = 1;
        out += '?';
        in += skip;
        left -= skip;
        converter->Reset();
    }
    return out;
}

std::string ToUtf8(std::string_view gbkText) {
    if (AllAscii(gbkText))
        return std::string(gbkText);
    std::string out;
    out.reserve(gbkText.size() * 3 / 2);
    ConverterPool::Lease converter(GbkToUtf8());
    const std::size_t done = ConvertCleanRuns(*converter, gbkText, out);
    const char *in = gbkText.data() + done;
    std::size_t left = gbkText.size() - done;
    while (!converter->Run(in, left, out)) {
        out += "\xEF\xBF\xBD";
        ++in;
        --left;
        converter->Reset();
    }
    return out;
}

std::string DecodeRequestUtf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t length = Utf8SequenceLength(p, left);
        if (length == 0)
            return {};
        p += length;
        left -= length;
    }
    return std::string(bytes);
}

} // namespace gbk
