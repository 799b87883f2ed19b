// The platform layer with the names users have: Chinese folder and file
// names, blanks and quotes in arguments. Files are reached through the
// platform's path functions (wide-character calls on Windows) by the
// database, the workbook, the INI file and plain file replacement.

#include "common/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_process.h"
#include "common/gbk_text.h"
#include "common/ini_file.h"
#include "common/program_start.h"
#include "store/sqlite/task_database.h"
#include "export/workbook_export.h"
#include "export/xlsx_check.h"
#include "temp_dir.h"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A folder name in Chinese (not in every ANSI code page) with a blank.
const std::string kFolder = "采集 数据";

std::string utf8Path(const TempDir& dir, const std::string& relative) {
    return platform::fromPath(dir.path()) + "/" + relative;
}

std::string readAll(const std::string& path) {
    std::ifstream in(platform::toPath(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeAll(const std::string& path, const std::string& content) {
    std::FILE* f = platform::openFile(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

TEST(PlatformPaths, ChineseNamesRoundTripThroughTheFileFunctions) {
    TempDir dir;
    const std::string folder = utf8Path(dir, kFolder);
    ASSERT_TRUE(fs::create_directories(platform::toPath(folder)));
    // The system sees the characters, not code-page bytes.
    bool listed = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
        listed |= platform::fromPath(e.path().filename()) == kFolder;
    EXPECT_TRUE(listed);

    const std::string file = folder + "/联系人.txt";
    ASSERT_TRUE(writeAll(file, "first"));
    EXPECT_EQ(readAll(file), "first");

    // "x": a new file only.
    errno = 0;
    EXPECT_EQ(platform::openFile(file, "wbx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    std::FILE* fresh = platform::openFile(folder + "/新.tmp", "wbx");
    ASSERT_NE(fresh, nullptr);
    std::fclose(fresh);

    // Replacing moves the new content over the old name in one step.
    const std::string next = folder + "/联系人.txt.new";
    ASSERT_TRUE(writeAll(next, "second"));
    ASSERT_TRUE(platform::replaceFile(next, file));
    EXPECT_EQ(readAll(file), "second");
    EXPECT_FALSE(fs::exists(platform::toPath(next)));
    EXPECT_FALSE(platform::replaceFile(folder + "/缺少.txt", file));  // nothing to move
    EXPECT_EQ(readAll(file), "second");

    EXPECT_TRUE(platform::removeFile(file));
    EXPECT_FALSE(fs::exists(platform::toPath(file)));
    EXPECT_FALSE(platform::removeFile(file));
}

TEST(PlatformPaths, RunDirectoryIsTheFolderOfTheRunningProgram) {
    const fs::path exe = platform::toPath(platform::executablePath());
    EXPECT_TRUE(fs::is_regular_file(exe)) << platform::executablePath();
    EXPECT_EQ(platform::toPath(platform::runDirectory()), exe.parent_path());
    EXPECT_EQ(exe.extension().string(), platform::executableSuffix());
}

TEST(PlatformPaths, IniFileInAChineseFolder) {
    TempDir dir;
    const std::string folder = utf8Path(dir, kFolder);
    fs::create_directories(platform::toPath(folder));
    const std::string ini = folder + "/up.ini";
    const std::string version = gbk::fromUtf8("版本");
    ASSERT_TRUE(ini::writeValue(ini, version, version, gbk::fromUtf8("v2.0 新版")));
    EXPECT_EQ(ini::readValue(ini, version, version), gbk::fromUtf8("v2.0 新版"));
    EXPECT_TRUE(fs::is_regular_file(platform::toPath(ini)));
}

TEST(PlatformPaths, DatabaseAndWorkbookInAChineseFolder) {
    TempDir dir;
    const std::string run = utf8Path(dir, kFolder);
    const std::string dbFile = databasePath(run);
    const std::string keyword = gbk::fromUtf8("手机");
    ContactRecord r;
    r[kCompany] = gbk::fromUtf8("杭州某某公司");
    r[kMobile] = "13800138000";
    {
        TaskDatabase db;
        ASSERT_TRUE(db.prepareTemporaryDatabase(dbFile)) << db.error();
        const fs::path p = platform::toPath(dbFile);
        ASSERT_EQ(db.createTaskTable(platform::fromPath(p.parent_path()),
                                     platform::fromPath(p.filename()), keyword, taskTableColumns()),
                  0);
        ASSERT_TRUE(db.insertContactRow(keyword, r));
    }
    EXPECT_TRUE(fs::is_regular_file(platform::toPath(dbFile)));
    TaskDatabase again;
    ASSERT_TRUE(again.prepareTemporaryDatabase(dbFile));
    const auto rows = again.reloadTaskRows(keyword);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], r);

    const std::string workbook = run + "/导出 手机.xlsx";
    const ExportResult e = writeTaskWorkbook(workbook, rows);
    ASSERT_TRUE(e.ok) << e.error;
    std::string why;
    EXPECT_TRUE(checkWrittenWorkbook(workbook, 2, why)) << why;
    // No temporary file is left beside it.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(platform::toPath(run)))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

std::string argsChild() { return ARGS_CHILD_PATH; }

// The marker file args_child writes, by name in the environment its children
// inherit (wide on Windows: the name is Chinese).
void setMarkerVariable(const std::string& path) {
#ifdef _WIN32
    _wputenv_s(L"ARGS_CHILD_MARKER", platform::widen(path).c_str());
#else
    if (path.empty())
        ::unsetenv("ARGS_CHILD_MARKER");
    else
        ::setenv("ARGS_CHILD_MARKER", path.c_str(), 1);
#endif
}

// Arguments reach the child exactly: blanks, quotes, backslashes before a
// quote and at the end, empty ones, Chinese text.
TEST(PlatformStart, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "plain", "two words", "", "quote\"inside", "back\\slash", "ends with\\",
        "\\\"", "手机 配件", "tab\there"};
    const auto r = testing::runChild(argsChild(), args);
    ASSERT_EQ(r.exitCode, 7) << r.err;
    std::string expected;
    for (const auto& a : args) expected += a + "|\n";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
}

// Started by path from a Chinese folder, with no shell in between: a name
// with a blank or a shell character is just a name.
TEST(PlatformStart, StartsAProgramByPathInAChineseFolder) {
    TempDir dir;
    const std::string folder = utf8Path(dir, kFolder + " & more");
    fs::create_directories(platform::toPath(folder));
    const std::string copy = folder + "/子程序 (1)" + platform::executableSuffix();
    fs::copy_file(platform::toPath(argsChild()), platform::toPath(copy));
#ifndef _WIN32
    fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
#endif
    const auto r = testing::runChild(copy, {"a"});
    ASSERT_EQ(r.exitCode, 7) << r.err;
    const auto dirLine = r.out.find("dir=");
    ASSERT_NE(dirLine, std::string::npos) << r.out;
    const std::string runDir = r.out.substr(dirLine + 4, r.out.find('\n', dirLine) - dirLine - 4);
    EXPECT_EQ(platform::toPath(runDir), platform::toPath(folder)) << runDir;

    // startProgram and startProgramWaitReady: the child leaves a marker
    // file named by the environment it inherits.
    auto waitFor = [](const std::string& file) {
        for (int i = 0; i < 600 && readAll(file) != "started"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return readAll(file);
    };
    const std::string marker1 = folder + "/已启动 1.txt", marker2 = folder + "/已启动 2.txt";
    setMarkerVariable(marker1);
    ASSERT_TRUE(platform::startProgram(copy, {"x y"}));
    EXPECT_EQ(waitFor(marker1), "started");
    setMarkerVariable(marker2);
    ASSERT_TRUE(platform::startProgramWaitReady(copy, std::chrono::milliseconds(1000)));
    EXPECT_EQ(waitFor(marker2), "started");
    setMarkerVariable("");

    // Both ways of starting report a program that is not there.
    const std::string missing = folder + "/缺少" + platform::executableSuffix();
    EXPECT_FALSE(platform::startProgram(missing, {}));
    EXPECT_FALSE(platform::startProgramWaitReady(missing, std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace collector
