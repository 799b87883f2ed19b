#include "store/workbook_export.h"

#include <xlsxwriter.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/gbk_text.h"
#include "common/platform.h"
#include "store/text_codec.h"
#include "store/xlsx_check.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCellChars = 32767;  // what one Excel cell holds
constexpr std::size_t kMaxSheetRows = 1048576;

void toUtf8(const std::string& gbkText, std::string& utf8) {
    if (!store_text::gbkToUtf8(gbkText, utf8)) utf8 = gbk::toUtf8(gbkText);  // drops bad bytes
}

// Cuts `utf8` to Excel's cell limit at a character boundary.
void limitCellLength(std::string& utf8) {
    if (utf8.size() <= kMaxCellChars) return;  // never more characters than bytes
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (++chars > kMaxCellChars) {
            utf8.resize(i);
            return;
        }
    }
}

// Creates a new, empty file next to `target` and gives its name.
bool createTemporaryFile(const fs::path& target, std::string& tempName, std::string& why) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                      static_cast<unsigned long long>(random()));
#ifdef _WIN32
        // An ASCII name: libxlsxwriter opens it through the ANSI code page.
        fs::path candidate = target.parent_path() / (std::string("collector-export") + suffix);
#else
        fs::path candidate = target;
        candidate += suffix;
#endif
        errno = 0;
        if (FILE* f = platform::openFile(platform::fromPath(candidate), "wbx")) {
            std::fclose(f);
            tempName = platform::fromPath(candidate);
            return true;
        }
        if (errno != EEXIST) {
            why = "cannot write in the folder " + platform::fromPath(target.parent_path()) + ": " +
                  std::strerror(errno);
            return false;
        }
    }
    why = "cannot find a free temporary file name in " + platform::fromPath(target.parent_path());
    return false;
}

// Makes the finished file durable before it replaces the old one.
bool flushToDisk(const std::string& path) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
#else
    HANDLE h = CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    return ok;
#endif
}

class TemporaryFile {
public:
    explicit TemporaryFile(std::string name) : name_(std::move(name)) {}
    ~TemporaryFile() {
        if (!name_.empty()) {
            std::error_code ec;
            fs::remove(platform::toPath(name_), ec);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& name() const { return name_; }
    void release() { name_.clear(); }

private:
    std::string name_;
};

ExportResult failure(std::string why, bool cancelled = false) {
    ExportResult r;
    r.error = std::move(why);
    r.cancelled = cancelled;
    return r;
}

}  // namespace

const std::array<const char*, kContactFieldCount>& workbookHeadingsUtf8() {
    static const std::array<const char*, kContactFieldCount> headings = {
        "公司名称", "联系人", "用户账户", "部门", "职位", "称呼",
        "电话",     "传真",   "移动电话", "地址", "邮编", "网站"};
    return headings;
}

ExportResult writeTaskWorkbook(const std::string& pathUtf8, const std::vector<ContactRecord>& rows,
                               const ExportProgress& progress) {
    if (rows.size() + 1 > kMaxSheetRows)
        return failure("too many rows for one sheet: " + std::to_string(rows.size()));
    const fs::path target = platform::toPath(pathUtf8);
    std::error_code ec;
    if (fs::is_directory(target, ec)) return failure(pathUtf8 + " is a folder");

    std::string tempName;
    std::string why;
    if (!createTemporaryFile(target, tempName, why)) return failure(why);
    TemporaryFile temp(tempName);

    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    // libxlsxwriter opens files with the narrow C functions (the ANSI code
    // page on Windows): it gets a name of the temporary file it can open.
    const std::string libraryName = platform::narrowApiPath(temp.name());
    if (libraryName.empty())
        return failure("cannot write in the folder " + platform::fromPath(target.parent_path()) +
                       ": its name has characters this system's code page lacks");
    lxw_workbook* workbook = workbook_new_opt(libraryName.c_str(), &options);
    if (!workbook) return failure("cannot start the workbook " + temp.name());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    lxw_format* text = workbook_add_format(workbook);
    if (!sheet || !text) {
        workbook_close(workbook);
        return failure("cannot start the workbook " + temp.name());
    }
    format_set_num_format(text, "@");

    // Every cell gets the text format; its value is always written as a
    // string, even when it looks like a number, a date or a formula.
    lxw_error cellError = LXW_NO_ERROR;
    auto writeCell = [&](lxw_row_t row, lxw_col_t col, std::string& utf8) {
        if (cellError != LXW_NO_ERROR) return;
        limitCellLength(utf8);
        cellError = utf8.empty() ? worksheet_write_blank(sheet, row, col, text)
                                 : worksheet_write_string(sheet, row, col, utf8.c_str(), text);
    };
    std::string cell;  // reused for every value
    for (std::size_t c = 0; c < kContactFieldCount; ++c) {
        cell = workbookHeadingsUtf8()[c];
        writeCell(0, static_cast<lxw_col_t>(c), cell);
    }

    const std::size_t total = rows.size();
    const std::size_t step = total / 1000 + 1;
    bool cancelled = progress && !progress(0);
    for (std::size_t r = 0; r < total && !cancelled && cellError == LXW_NO_ERROR; ++r) {
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            toUtf8(rows[r][c], cell);
            writeCell(static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c), cell);
        }
        const std::size_t done = r + 1;
        if (progress && (done % step == 0 || done == total)) cancelled = !progress(done);
    }

    errno = 0;
    const lxw_error closeError = workbook_close(workbook);
    if (cancelled) return failure("the export was cancelled", true);
    if (cellError != LXW_NO_ERROR)
        return failure(std::string("cannot write a cell: ") + lxw_strerror(cellError));
    if (closeError != LXW_NO_ERROR)
        return failure("cannot write " + pathUtf8 + ": " + lxw_strerror(closeError) +
                       (errno ? std::string(" (") + std::strerror(errno) + ")" : std::string()));
    // libxlsxwriter does not see failed writes to its temporary files (a full
    // disk); read the result back before it replaces anything.
    if (!checkWrittenWorkbook(temp.name(), total + 1, why))
        return failure("cannot write " + pathUtf8 + ": " + why);
    if (!flushToDisk(temp.name()))
        return failure("cannot write " + pathUtf8 + ": " + std::strerror(errno));
    if (!platform::replaceFile(temp.name(), pathUtf8))
        return failure("cannot replace " + pathUtf8 + ": " + std::strerror(errno));
    temp.release();
    return ExportResult{true, {}, false};
}

std::string safeFileName(const std::string& keywordUtf8) {
    std::string name;
    for (unsigned char c : keywordUtf8) {
        const bool refused = c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr;
        name += refused ? '_' : static_cast<char>(c);
    }
    // Bounded, so "<name>.xlsx" fits any file system; cut at a character start.
    constexpr std::size_t kMaxBytes = 200;
    if (name.size() > kMaxBytes) {
        std::size_t cut = kMaxBytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    // Windows drops trailing dots and blanks; a leading dot hides the file.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    for (char& c : name) {
        if (c != '.') break;
        c = '_';
    }
    if (name.empty()) return "_";
    // Device names Windows reserves, with or without an extension.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL"};
    bool isReserved = false;
    for (const char* r : reserved) isReserved = isReserved || stem == r;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
        stem[3] >= '1' && stem[3] <= '9')
        isReserved = true;
    if (isReserved) name = "_" + name;
    return name;
}

}  // namespace collector
