#include "IniFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Errors.h"
#include "GbkText.h"
#include "NumberText.h"
#include "RegularFile.h"

namespace ini {

namespace {

constexpr std::size_t kMaxValueBytes = 2047;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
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

// One line of the file; text excludes its line end, ending keeps the bytes that ended it
// ("\r\n", "\n" or nothing on the last line) so untouched lines are written back unchanged.
struct Line {
    std::string_view text;
    std::string_view ending;
};

std::vector<Line> SplitLines(std::string_view content) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        std::size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
        std::size_t end = nl == std::string_view::npos ? content.size() : nl;
        if (end > start && content[end - 1] == '\r')
            --end;
        lines.push_back({content.substr(start, end - start), content.substr(end, next - end)});
        start = next;
    }
    return lines;
}

// The section name when the line opens a section.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

// The key name when the line sets a key.
std::optional<std::string_view> KeyName(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return Trim(line.substr(0, eq));
}

// Lines [first, last) of the first section of that name: first is its header.
struct SectionRange {
    std::size_t first = 0, last = 0;
    bool found = false;
};

SectionRange FindSection(const std::vector<Line> &lines, const std::string &section) {
    SectionRange range;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto name = SectionName(lines[i].text);
        if (!name)
            continue;
        if (range.found) {
            range.last = i;
            return range;
        }
        if (EqualNoCase(*name, section)) {
            range.found = true;
            range.first = i;
        }
    }
    range.last = lines.size();
    return range;
}

std::optional<std::size_t> FindKey(const std::vector<Line> &lines, const SectionRange &range,
                                   const std::string &key) {
    for (std::size_t i = range.first + 1; i < range.last; ++i) {
        auto name = KeyName(lines[i].text);
        if (name && EqualNoCase(*name, key))
            return i;
    }
    return std::nullopt;
}

// Whole file, or nothing with error set (ENOENT when it does not exist). Anything but a regular file
// is a read error, never a wait: a FIFO would hold a card write, with the device, until something
// wrote to it.
std::optional<std::string> ReadContent(const std::string &fileName, int &error) {
    error = 0;
    const int fd = OpenRegularFile(fileName, O_RDONLY);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> ReadValue(const std::string &fileName, const std::string &section,
                                     const std::string &key) {
    int error = 0;
    const auto content = ReadContent(fileName, error);
    if (!content)
        return std::nullopt;
    const auto lines = SplitLines(*content);
    const SectionRange range = FindSection(lines, section);
    if (!range.found)
        return std::nullopt;
    const auto index = FindKey(lines, range, key);
    if (!index)
        return std::nullopt;
    const std::string_view text = lines[*index].text;
    std::string_view value = Trim(text.substr(text.find('=') + 1));
    return std::string(value.substr(0, kMaxValueBytes));
}

int DigitValue(char c, int base) {
    const int v = number_text::HexDigit(c);
    return v < base ? v : -1;
}

std::optional<std::int32_t> ParseInteger(std::string_view s) {
    s = Trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == '$' || s[0] == 'x' || s[0] == 'X')) {
        base = 16;
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        const int digit = DigitValue(c, base);
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
        if (value > 2147483648LL)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Ends the last line of out, which may have no line end or a bare CR, so that what follows is a line
// of its own and not part of the value before it.
void EndLastLine(std::string &out) {
    if (!out.empty() && out.back() != '\n')
        out += out.back() == '\r' ? "\n" : "\r\n";
}

// Key writes are read-modify-replace of the whole file; two at once would lose one of them.
std::mutex &WriteMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}

std::string DirectoryOf(const std::string &fileName) {
    const std::size_t slash = fileName.rfind('/');
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

std::string BaseNameOf(const std::string &fileName) {
    const std::size_t slash = fileName.rfind('/');
    return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

// The file a write lands in: a symbolic link is followed to its target, so the write replaces the
// target in the target's directory and the link stays a link. A dangling link names the file to
// create.
std::string WriteTarget(const std::string &fileName) {
    std::string target = fileName;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return target;
        std::string content(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4096) + 1, '\0');
        const ssize_t n = ::readlink(target.c_str(), content.data(), content.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= content.size())
            return target;
        content.resize(static_cast<std::size_t>(n));
        target = content.front() == '/' ? content : DirectoryOf(target) + content;
    }
    return target; // a loop of links: the write fails on it
}

// ".Option.ini.tmp-<pid>-<counter>-<random>" beside the file.
constexpr std::string_view kTempInfix = ".tmp-";

std::string TempName(const std::string &fileName) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937 random{std::random_device{}()};
    return DirectoryOf(fileName) + "." + BaseNameOf(fileName) + std::string(kTempInfix) +
           std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random());
}

// The writer's process id when name is one of the temporary names of base.
std::optional<pid_t> TempNameOwner(std::string_view name, const std::string &base) {
    const std::string prefix = "." + base + std::string(kTempInfix);
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    name.remove_prefix(prefix.size());
    std::int64_t fields[3] = {};
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? name.find('-') : name.size();
        if (end == 0 || end == std::string_view::npos || end > 10)
            return std::nullopt;
        for (char c : name.substr(0, end)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            fields[i] = fields[i] * 10 + (c - '0');
        }
        name.remove_prefix(i < 2 ? end + 1 : end);
    }
    if (fields[0] <= 0 || fields[0] > 0x7fffffff)
        return std::nullopt;
    return static_cast<pid_t>(fields[0]);
}

bool WriteAll(int fd, const std::string &content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file with content through a temporary file beside it; false leaves the old file.
bool ReplaceFile(const std::string &linkOrFile, const std::string &content) {
    const std::string fileName = WriteTarget(linkOrFile);
    struct stat old {};
    const bool hadFile = ::stat(fileName.c_str(), &old) == 0;
    // The rename would get past a read-only file; it stays read-only here as it would for the
    // profile functions, also for root, who passes every permission check.
    if (hadFile && ((old.st_mode & 0222) == 0 || ::access(fileName.c_str(), W_OK) != 0))
        return false;
    // Not a settings file of ours: it stays in place.
    if (hadFile && !S_ISREG(old.st_mode))
        return false;
    std::string tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tempName = TempName(fileName);
        fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content);
    if (ok && hadFile) {
        // Best effort: only root can hand a file to another owner.
        [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    if (ok)
        ok = ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (ok)
        ok = ::rename(tempName.c_str(), fileName.c_str()) == 0;
    if (!ok) {
        ::unlink(tempName.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory; a failure here loses nothing written.
    const std::string dir = DirectoryOf(fileName).empty() ? "." : DirectoryOf(fileName);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

std::string ReadString(const std::string &fileName, const std::string &section, const std::string &key,
                       const std::string &defaultValue) {
    auto value = ReadValue(fileName, section, key);
    return value ? *value : defaultValue.substr(0, kMaxValueBytes);
}

std::int32_t ReadInteger(const std::string &fileName, const std::string &section, const std::string &key,
                         std::int32_t defaultValue) {
    auto value = ReadValue(fileName, section, key);
    if (!value)
        return defaultValue;
    return ParseInteger(*value).value_or(defaultValue);
}

bool ReadBool(const std::string &fileName, const std::string &section, const std::string &key,
              bool defaultValue) {
    return ReadInteger(fileName, section, key, defaultValue ? 1 : 0) != 0;
}

namespace {

// The file's content after one key write, as the profile functions would leave it.
std::string WithKey(const std::string &content, const std::string &section, const std::string &key,
                    const std::string &value) {
    const auto lines = SplitLines(content);
    const SectionRange range = FindSection(lines, section);

    std::string out;
    out.reserve(content.size() + key.size() + value.size() + section.size() + 8);
    auto appendLine = [&](const Line &line) {
        out.append(line.text);
        out.append(line.ending);
    };

    if (!range.found) {
        out = content;
        EndLastLine(out);
        out += "[" + section + "]\r\n" + key + "=" + value + "\r\n";
    } else if (auto index = FindKey(lines, range, key)) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == *index)
                out += std::string(*KeyName(lines[i].text)) + "=" + value + "\r\n";
            else
                appendLine(lines[i]);
        }
    } else {
        // After the section's last non-blank line, so blank lines that part it from the next stay there.
        std::size_t after = range.first;
        for (std::size_t i = range.first + 1; i < range.last; ++i)
            if (!Trim(lines[i].text).empty())
                after = i;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            appendLine(lines[i]);
            if (i == after) {
                EndLastLine(out);
                out += key + "=" + value + "\r\n";
            }
        }
    }
    return out;
}

} // namespace

void WriteKeys(const std::string &fileName, const std::vector<KeyWrite> &keys) {
    if (keys.empty())
        return;
    std::lock_guard lock(WriteMutex());
    // File names are UTF-8 bytes; the message is system text like any other.
    auto fail = [&] { throw EIniWriteError("Unable to write to " + gbk::FromUtf8(fileName)); };

    int error = 0;
    auto existing = ReadContent(fileName, error);
    if (!existing && error != ENOENT)
        fail();
    std::string content = existing.value_or(std::string());
    for (const KeyWrite &write : keys)
        content = WithKey(content, write.Section, write.Key, write.Value);
    if (!ReplaceFile(fileName, content))
        fail();
}

void WriteString(const std::string &fileName, const std::string &section, const std::string &key,
                 const std::string &value) {
    WriteKeys(fileName, {{section, key, value}});
}

std::string IntegerText(std::int32_t value) {
    return std::to_string(value);
}

std::string BoolText(bool value) {
    return value ? "1" : "0";
}

void WriteInteger(const std::string &fileName, const std::string &section, const std::string &key,
                  std::int32_t value) {
    WriteString(fileName, section, key, IntegerText(value));
}

void WriteBool(const std::string &fileName, const std::string &section, const std::string &key, bool value) {
    WriteString(fileName, section, key, BoolText(value));
}

int RemoveStaleTemporaryFiles(const std::string &fileName) {
    // While it is held no write of this process is under way, so a file carrying this process's id
    // comes from an earlier process that had the same id.
    std::lock_guard lock(WriteMutex());
    const std::string target = WriteTarget(fileName);
    const std::string dirName = DirectoryOf(target).empty() ? "." : DirectoryOf(target);
    const std::string base = BaseNameOf(target);
    DIR *dir = ::opendir(dirName.c_str());
    if (dir == nullptr)
        return 0;
    std::vector<std::string> stale;
    while (const dirent *entry = ::readdir(dir)) {
        const auto owner = TempNameOwner(entry->d_name, base);
        // A writer that still runs (another copy of the program) may be busy with its file.
        if (owner && (*owner == ::getpid() || (::kill(*owner, 0) != 0 && errno == ESRCH)))
            stale.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const auto &name : stale) {
        const std::string path = DirectoryOf(target) + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace ini
