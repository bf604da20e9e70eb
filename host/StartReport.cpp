/*
 * Builds the program's start, stop and trouble lines as GBK strings and returns them, without
 * writing or showing them itself. Paths come in as UTF-8 and are converted on the way into a line;
 * descriptions, reasons and error texts are joined as they come, so they must already be GBK. The
 * functions share no state and can be called in any order.
 */
#include "StartReport.h"

#include "Errors.h"
#include "GbkText.h"
#include "NumberText.h"
#include "ProductVersion.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace start_report {

namespace {

// A path as a shell takes it: as it is when it holds nothing the shell would read, otherwise in
// single quotes.
std::string ShellWord(const std::string &text) {
    // Empty text does not count as plain: it becomes '' and so stays an argument of its own.
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "abcdefghijklmnopqrstuvwxyz"
                                                               "0123456789/._+-,:@%=") == std::string::npos;
    if (plain)
        return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes them, adds an
    // escaped quote and opens them again: a'b becomes 'a'\''b'.
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

std::string StartLine(const std::string &deskDirectory, std::int32_t port,
                      const std::string &storeDescription, const std::string &libraryPath) {
    return "门锁接口程序启动: 版本 "_gbk + kProductVersion + ", 目录 "_gbk + gbk::FromUtf8(deskDirectory) +
           ", 端口 "_gbk + std::to_string(port) + ", 记录库 "_gbk + storeDescription + ", 发卡器库 "_gbk +
           gbk::FromUtf8(libraryPath);
}

std::string StopLine(int exitCode) {
    return "门锁接口程序停止, 退出代码 "_gbk + std::to_string(exitCode);
}

std::string WithoutWindowLine(const std::string &reason) {
    return "没有可用的显示 ("_gbk + reason + ")，程序在无窗口模式下运行"_gbk;
}

std::string PortUnavailableLine(std::int32_t port, const std::string &errorText) {
    return "门锁接口监听服务器无法启动: 端口 "_gbk + std::to_string(port) +
           " (Option.ini 中 [SysOption] DoorlockPortNo): "_gbk + errorText;
}

// The converted number is dropped; only whether the conversion throws decides between the note and
// an empty string.
std::string HotelIdNote(const std::string &hotelId) {
    try {
        // The encoder driver's own conversion, done at every card operation.
        number_text::StrToInt(hotelId);
        return {};
    } catch (const EConvertError &) {
        return "酒店标识 HotelId \""_gbk + hotelId +
               "\" 不是数字，发卡、读卡和注销卡都会失败；请在 工具 → 选项 中设置本酒店的数字标识"_gbk;
    }
}

std::string SecondStartLine(const std::string &deskDirectory, long holderPid) {
    std::string line = "目录 "_gbk + gbk::FromUtf8(deskDirectory) + " 已有门锁接口程序在运行"_gbk;
    if (holderPid > 0)
        line += " (进程 "_gbk + std::to_string(holderPid) + ")";
    return line + "，本次启动退出"_gbk;
}

std::string LockUnavailableLine(const std::string &lockFile, const std::string &reason) {
    return "无法锁定 "_gbk + gbk::FromUtf8(lockFile) + " (" + reason +
           ")，无法确保本目录只有一个程序在运行，本次启动退出"_gbk;
}

std::string AccessStoreLine(const std::string &deskDirectory) {
    std::string directory = deskDirectory;
    // /srv/desk// becomes /srv/desk, while / alone keeps its slash.
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    const std::string file = directory == "/" ? "/Client.mdb" : directory + "/Client.mdb";
    // The words are quoted as UTF-8 and converted afterwards: the second byte of a GBK character
    // can be an ASCII one such as a backslash, which the byte-wise test in ShellWord would
    // misread.
    return "Client.mdb 是 Windows 门锁接口的 Access 数据库，本程序不能直接使用 (发卡照常，记录先暂存)；"
           "请退出本程序后用 doorlock-import 导入: doorlock-import --desk-dir "_gbk +
           gbk::FromUtf8(ShellWord(directory) + " " + ShellWord(file));
}

std::string AccessStoreShortNote() {
    return "Client.mdb 是 Access 数据库，需用 doorlock-import 导入"_gbk;
}

} // namespace start_report
