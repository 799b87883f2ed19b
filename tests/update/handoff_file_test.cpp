/*
 * Checks the file through which the collector hands an update to the updater: the exact bytes
 * writeHandOffFile produces, reading them back, changing only the mark, keeping a refused version
 * beside the seven values, the paths both programs derive, and the rules for versions and file
 * names. Each test writes into its own TempDir, and comparisons are made on raw bytes, so line
 * endings and the GBK encoding of section and key names are part of what is checked.
 */
#include "common/handoff_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/gbk_text.h"
#include "common/ini_file.h"
#include "temp_dir.h"

namespace collector {
namespace {

// Reads the whole file in binary mode so the CRLF pairs reach the comparison untranslated on every
// platform; a file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Section names, keys and notes are compared as GBK bytes, so every expected text with Chinese in
// it goes through this conversion.
std::string g(const char* utf8) { return gbk::fromUtf8(utf8); }

// One filled set of the seven values; runFolder ends with a separator, and the mark is "1", which
// later tests rely on when they rewrite the file from a copy of this set.
handoff::HandOffValues sample() {
    handoff::HandOffValues v;
    v.manualDownloadAddress = "http://example.test/manual";
    v.version = "v0.2";
    v.updateAddress = "http://example.test/collector-new";
    v.releaseNotes = g("修正了导出");
    v.runFolder = "/opt/tools/";
    v.programName = "collector";
    v.mark = "1";
    return v;
}

TEST(HandOffFile, SevenValuesInTheirSectionsInTheFixedOrderWithTheMarkLast) {
    testing::TempDir dir;
    const auto path = (dir / "up.ini").string();
    ASSERT_TRUE(handoff::writeHandOffFile(path, sample()));
    // The whole file image: one section per value, each with a single key, in this order, with
    // CRLF line ends and the mark as the last line.
    const std::string expected = g("[手动更新]\r\n手动更新=http://example.test/manual\r\n"
                                   "[版本号]\r\n版本号=v0.2\r\n"
                                   "[更新路径]\r\n版本更新地址=http://example.test/collector-new\r\n"
                                   "[版本说明]\r\n更新版本说明=修正了导出\r\n"
                                   "[软件运行目录]\r\n软件运行目录=/opt/tools/\r\n"
                                   "[软件名]\r\n软件名称=collector\r\n"
                                   "[更新确定]\r\n更新确定=1\r\n");
    EXPECT_EQ(slurp(path), expected);

    const auto back = handoff::readHandOffFile(path);
    const auto want = sample();
    EXPECT_EQ(back.manualDownloadAddress, want.manualDownloadAddress);
    EXPECT_EQ(back.version, want.version);
    EXPECT_EQ(back.updateAddress, want.updateAddress);
    EXPECT_EQ(back.releaseNotes, want.releaseNotes);
    EXPECT_EQ(back.runFolder, want.runFolder);
    EXPECT_EQ(back.programName, want.programName);
    EXPECT_EQ(back.mark, "1");
}

TEST(HandOffFile, TheDoneMarkChangesOnlyTheMarkAndANewAnnouncementRewritesAll) {
    testing::TempDir dir;
    const auto path = (dir / "up.ini").string();
    ASSERT_TRUE(handoff::writeHandOffFile(path, sample()));
    const std::string before = slurp(path);
    // writeMark must change only the mark byte; the expected image below is derived from the
    // earlier bytes, which works because the mark is the last line and one byte long, so size-3
    // points at the '1' before the final CRLF.
    ASSERT_TRUE(handoff::writeMark(path, handoff::kMarkDone));
    EXPECT_EQ(handoff::readMark(path), "2");
    std::string expected = before;
    expected.replace(expected.size() - 3, 1, "2");  // "...=1\r\n" -> "...=2\r\n"
    EXPECT_EQ(slurp(path), expected);

    auto next = sample();
    next.version = "v0.3";
    next.releaseNotes = "";  // an empty field is written empty and read back empty
    // Rewriting the file from the sample's values brings the mark back to "1", replacing the done
    // mark set above.
    ASSERT_TRUE(handoff::writeHandOffFile(path, next));
    const auto back = handoff::readHandOffFile(path);
    EXPECT_EQ(back.version, "v0.3");
    EXPECT_EQ(back.releaseNotes, "");
    EXPECT_EQ(back.mark, "1");
}

// A file that does not exist is no error: each value reads as the empty string.
TEST(HandOffFile, MissingFileReadsEmpty) {
    testing::TempDir dir;
    const auto v = handoff::readHandOffFile((dir / "up.ini").string());
    EXPECT_EQ(v.mark, "");
    EXPECT_EQ(v.version, "");
    EXPECT_EQ(v.updateAddress, "");
}

TEST(HandOffFile, PathsOfBothPrograms) {
    // The expectations are built from pathSeparator so the same assertions hold on Windows and
    // elsewhere; only the updater's name and the new executable's name differ, by the .exe suffix.
    const char sep = handoff::pathSeparator();
    const std::string s(1, sep);
    EXPECT_EQ(handoff::handOffPathFromCollector("/r"), "/r" + s + "up" + s + "up.ini");
    EXPECT_EQ(handoff::handOffPathFromUpdater("/r" + s + "up"), "/r" + s + "up" + s + "up.ini");
#ifdef _WIN32
    EXPECT_EQ(handoff::updaterPath("C:\\r"), "C:\\r\\up\\up.exe");
    EXPECT_EQ(handoff::newExecutableName("v0.2"), "collectorv0.2.exe");
#else
    EXPECT_EQ(handoff::updaterPath("/r"), "/r/up/up");
    EXPECT_EQ(handoff::newExecutableName("v0.2"), "collectorv0.2");
#endif
}

TEST(HandOffFile, VersionAndProgramNameRules) {
    // Each text is judged by both predicates; rows where they differ show that a version is held
    // to a narrower character set and to at most 64 bytes, while a file name accepts non-ASCII
    // text in the platform's encoding, GBK on Windows and only well-formed UTF-8 elsewhere.
    struct Case {
        std::string text;
        bool safeVersion;
        bool plainName;
    } cases[] = {
        {"v0.2", true, true},
        {"V0.1", true, true},
        {"v1.0-rc_2", true, true},
        {std::string(64, '9'), true, true},
        {std::string(65, '9'), false, true},  // a version has at most 64 bytes
        {"v0.1 ", false, true},               // a blank is no version character
        {"", false, false},
        {"../v0.2", false, false},
        {"v0..2", false, true},               // ".." in a version is refused outright
        {"..", false, false},
        {".", true, false},
        {"a/b", false, false},
        {"v0.2\n", false, false},
        {std::string("v0\0.2", 5), false, false},
        {"v\x7f", false, false},
        {"v0.2\t", false, false},
        // A byte over 0x80 no longer takes the next byte with it: the
        // separator after it counts.
        {"\x81/\x81.\x81.\x81/x", false, false},
        {"v\x95", false, false},
#ifdef _WIN32
        {g("v0.2正式版"), false, true},  // GBK names on Windows
        {"\x95\x5c", false, true},     // a GBK character whose trail byte is '\'
        {"a\\b", false, false},
        {"a:b", false, false},
        {"a*b", false, false},
        {"a|b", false, false},
#else
        {"\xE9\x87\x87\xE9\x9B\x86\xE5\x99\xA8", false, true},  // 采集器 in UTF-8
        {g("采集器"), false, false},  // GBK bytes are no UTF-8 name
        {"\xC0\xAF", false, false},  // an overlong '/'
        {"\xED\xA0\x80", false, false},  // a surrogate
        {"\xE9\x87", false, false},  // a cut sequence
        {"a\\b", false, true},       // '\' is a character of a name here
        {"a:b", false, true},
#endif
    };
    for (const auto& c : cases) {
        // The text is shown in brackets so a trailing blank or control byte is visible when a case
        // fails.
        EXPECT_EQ(handoff::isSafeVersion(c.text), c.safeVersion) << "version [" << c.text << "]";
        EXPECT_EQ(handoff::isPlainFileName(c.text), c.plainName) << "name [" << c.text << "]";
    }
}

TEST(HandOffFile, TheRefusedVersionStandsBesideTheSevenValues) {
    testing::TempDir dir;
    const auto path = (dir / "up.ini").string();
    ASSERT_TRUE(handoff::writeHandOffFile(path, sample()));
    const std::string seven = slurp(path);
    EXPECT_EQ(handoff::readRefusedVersion(path), "");
    ASSERT_TRUE(handoff::writeRefusedVersion(path, "v0.2"));
    EXPECT_EQ(handoff::readRefusedVersion(path), "v0.2");
    // Added after the seven, which keep their bytes and their order.
    EXPECT_EQ(slurp(path), seven + g("[已拒绝版本]\r\n已拒绝版本=v0.2\r\n"));

    // A new announcement rewrites the seven and leaves the refusal alone.
    auto next = sample();
    next.version = "v0.3";
    // writeHandOffFile replaces the seven values but must keep the refusal section, and the mark
    // reads "1" again because the sample carries it.
    ASSERT_TRUE(handoff::writeHandOffFile(path, next));
    EXPECT_EQ(handoff::readHandOffFile(path).version, "v0.3");
    EXPECT_EQ(handoff::readRefusedVersion(path), "v0.2");
    EXPECT_EQ(handoff::readHandOffFile(path).mark, "1");
}

}  // namespace
}  // namespace collector
