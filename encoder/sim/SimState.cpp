/*
 * Holds the encoder's state as an ordered list of key and value texts and carries it between
 * memory and the file. WithState drives a whole cycle: open, lock, read, Parse over the defaults,
 * the caller's function, then Text and the write when something changed. Parse and Set both end in
 * Put, so the key matching and the line-break rule are the same for file and caller. The small
 * text helpers at the end serve the values stored here.
 */
#include "SimState.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k9rfsim {

namespace {

// Folds only the ASCII letters by hand, so the result does not depend on the process's locale.
bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The result points into the caller's text and must not outlive it. Carriage returns count as
// blanks, so files with CRLF line ends parse too.
std::string_view Trim(std::string_view s) {
    const char *blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Reads errno, so call it before anything else can change the failed call's code.
std::runtime_error SystemError(const std::string &what, const std::string &path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Closes the descriptor, and with it the flock, on every way out.
struct FileHandle {
    int fd;
    ~FileHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

const std::vector<std::pair<std::string, std::string>> &State::Defaults() {
    static const std::vector<std::pair<std::string, std::string>> defaults = {
        {"Connected", "1"}, {"Card", "blank"},      {"CardHotelId", "0"},
        {"LockNo", ""},     {"IssueTime", ""},      {"ValidUntil", ""},
        {"Deadlock", "0"},  {"CardNo", "00000000"}, {"NextCardNo", "00000001"},
        {"FailWrite", "0"}, {"FailRead", "0"},      {"FailErase", "0"},
        {"Beeps", "0"},     {"LastWrite", ""},
    };
    return defaults;
}

// Starting from the defaults means that a key the file lacks keeps its default, and that unknown
// keys come after the known ones when written.
State::State() : entries_(Defaults()) {}

// A key that occurs twice takes its last value. Comment lines and other sections are not stored,
// so they are gone once Text has been written back.
void State::Parse(const std::string &text) {
    bool inEncoder = false;
    const std::string_view all(text);
    std::size_t start = 0;
    // A last line without a line break is still read: for "a\nb" start goes 0, 2, 4, and 4 is past
    // the size of 3.
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view line = Trim(all.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        // One character cannot be both brackets, so the line has at least two and size() - 2
        // cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            inEncoder = SameKey(Trim(line.substr(1, line.size() - 2)), "Encoder");
            continue;
        }
        // Splits at the first equals sign, so a value may contain more of them.
        const auto eq = line.find('=');
        if (!inEncoder || eq == std::string_view::npos)
            continue;
        Put(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
}

std::string State::Text() const {
    // Ten is the length of the section line with its line break; the 2 per entry is the equals
    // sign and line break.
    std::size_t size = 10;
    for (const auto &[key, value] : entries_)
        size += key.size() + value.size() + 2;
    std::string text;
    text.reserve(size);
    text += "[Encoder]\n";
    for (const auto &[key, value] : entries_) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    return text;
}

// Gives an empty text for a missing key as well as for an empty value; Has tells them apart. Do
// not keep the reference across a Set, which may move the entries.
const std::string &State::Get(const std::string &key) const {
    for (const auto &entry : entries_)
        if (SameKey(entry.first, key))
            return entry.second;
    static const std::string empty;
    return empty;
}

void State::Set(const std::string &key, const std::string &value) {
    Put(key, value);
}

void State::Put(std::string_view key, std::string_view value) {
    // A file the library wrote holds the keys in their own order: look right after the last one first.
    std::size_t found = entries_.size();
    if (hint_ < entries_.size() && SameKey(entries_[hint_].first, key))
        found = hint_;
    // Runs only when the hint missed; found equal to the size means not found yet.
    for (std::size_t i = 0; found == entries_.size() && i < entries_.size(); ++i)
        if (SameKey(entries_[i].first, key))
            found = i;
    if (found == entries_.size())
        entries_.emplace_back(std::string(key), std::string());
    // With the keys in order, Connected at 0 sets the hint to 1, where Card is then matched at the
    // first comparison. Past the last entry the hint is ignored.
    hint_ = found + 1;
    std::string &slot = entries_[found].second;
    slot.assign(value);
    // A line break in a value would split the file's line.
    for (char &c : slot)
        if (c == '\r' || c == '\n')
            c = ' ';
}

bool State::Has(const std::string &key) const {
    for (const auto &entry : entries_)
        if (SameKey(entry.first, key))
            return true;
    return false;
}

std::int64_t State::Int(const std::string &key, std::int64_t fallback) const {
    const std::string &text = Get(key);
    if (text.empty())
        return fallback;
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would look like a bad
    // number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return fallback;
    return value;
}

void State::SetInt(const std::string &key, std::int64_t value) {
    Set(key, std::to_string(value));
}

std::string StatePath(std::string_view besideDir) {
    const char *env = std::getenv("K9RF_SIM_STATE");
    // A variable that is set but empty counts as unset.
    if (env != nullptr && *env != '\0')
        return env;
    std::string dir(besideDir);
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + "k9rf-sim.ini";
}

// act runs while the lock is held, so it must not call WithState on the same path: with an
// exclusive lock involved, the inner call would wait for the outer one forever. Without writeBack,
// changes act makes are dropped.
void WithState(const std::string &path, bool writeBack, const std::function<void(State &)> &act) {
    // Programs of several accounts may share one encoder (a desk's group): the umask decides.
    FileHandle file{
        ::open(path.c_str(), writeBack ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0666)};
    State state;
    if (file.fd < 0) {
        // Only a reader may go on without a file; any other failure to open is an error.
        if (writeBack || errno != ENOENT)
            throw SystemError("cannot open", path);
        act(state); // nothing to show yet: the defaults
        return;
    }
    // Readers share the lock; a writer holds it alone from before the read until after the write,
    // so no other writer's change falls in between. A signal only restarts the wait.
    while (::flock(file.fd, writeBack ? LOCK_EX : LOCK_SH) != 0)
        if (errno != EINTR)
            throw SystemError("cannot lock", path);

    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError("cannot read", path);
        }
        text.append(chunk, static_cast<std::size_t>(n));
        // A regular file's read comes back short only at its end: no second call to find it.
        if (static_cast<std::size_t>(n) < sizeof chunk)
            break;
    }
    state.Parse(text);
    // If act throws, nothing has been written and file's destructor releases the lock.
    act(state);
    if (!writeBack)
        return;

    // Written in place: a rename would hand waiting processes a lock on the old file.
    const std::string out = state.Text();
    // A file just created is empty and so always differs from the text, which gets the defaults
    // written.
    if (out == text)
        return;
    std::size_t done = 0;
    while (done < out.size()) {
        // Reading has moved the file position, so each write names its own offset; done advances
        // by what was really written.
        const ssize_t n = ::pwrite(file.fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError("cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Without the cut, going from 200 to 190 bytes would leave the last 10 old bytes behind the
    // new text.
    if (out.size() < text.size() && ::ftruncate(file.fd, static_cast<off_t>(out.size())) != 0)
        throw SystemError("cannot write", path);
}

std::string NowStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The stamp takes 12 characters and the terminator.
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M", &local);
    return text;
}

// "101" at width 9 gives "000000101"; "1234567" at width 4 gives "4567".
std::string FixedWidth(const std::string &s, std::size_t width) {
    if (s.size() >= width)
        return s.substr(s.size() - width);
    return std::string(width - s.size(), '0') + s;
}

bool ParseHex32(const std::string &s, std::uint32_t &value) {
    // Eight digits fill exactly 32 bits, so the sum below cannot overflow. value is left untouched
    // on failure.
    if (s.empty() || s.size() > 8)
        return false;
    std::uint32_t v = 0;
    for (const char c : s) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // "1F" gives 1, then 1 * 16 + 15 = 31.
        v = v * 16 + static_cast<std::uint32_t>(digit);
    }
    value = v;
    return true;
}

// Always eight upper-case digits, which ParseHex32 reads back: 31 gives "0000001F".
std::string Hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

} // namespace k9rfsim
