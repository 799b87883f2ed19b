/*
 * Checks the INI reader and writer against raw file contents: written files use CRLF lines, reads
 * ignore case in section and key names, trim blanks and take the first match, writes replace a
 * value in place and keep every other line, long values are cut at kMaxValueBytes, line breaks in
 * a value add no keys, and a missing folder makes writing fail. Files are built byte by byte with
 * put and inspected with slurp, so line endings are part of each check.
 */
#include "common/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "temp_dir.h"

namespace collector {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the bytes as given in binary mode, so a test can mix CRLF and bare LF lines; the
// temporary stream is flushed and closed at the end of the statement.
void put(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

TEST(IniFile, WriteCreatesTheFileWithCrLfLinesAndReadsBack) {
    testing::TempDir dir;
    const std::string path = (dir / "a.ini").string();
    ASSERT_TRUE(ini::writeValue(path, "Sec", "Key", "value one"));
    ASSERT_TRUE(ini::writeValue(path, "Sec", "Other", "2"));
    ASSERT_TRUE(ini::writeValue(path, "Next", "Key", "3"));
    // Keys added to an existing section follow its last key, and a new section goes at the end of
    // the file.
    EXPECT_EQ(slurp(dir / "a.ini"), "[Sec]\r\nKey=value one\r\nOther=2\r\n[Next]\r\nKey=3\r\n");
    EXPECT_EQ(ini::readValue(path, "Sec", "Key"), "value one");
    EXPECT_EQ(ini::readValue(path, "Next", "Key"), "3");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(IniFile, ReadsFollowThePrivateProfileRules) {
    testing::TempDir dir;
    const auto p = dir / "r.ini";
    put(p,
        "; comment\r\n"
        "  [ Mixed Case ]  \r\n"
        "  Spaced Key  =   padded value \t \r\n"
        "empty=\r\n"
        "eq=a=b\r\n"
        "[mixed case]\r\n"
        "spaced key=second section of the same name\r\n"
        "[Dup]\r\n"
        "k=first\r\n"
        "K=second\r\n"
        "[LfOnly]\n"
        "k=lf line\n"
        "[\x81\x41]\r\n"
        "k=upper trail\r\n"
        "[\x81\x61]\r\n"
        "k=lower trail\r\n");
    const std::string path = p.string();
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"mixed case", "SPACED KEY", "padded value"},  // names without regard to case
        {"Mixed Case", "empty", ""},
        {"Mixed Case", "eq", "a=b"},                   // the rest of the line after the first '='
        {"Dup", "k", "first"},                         // the first key of a name counts
        {"LfOnly", "k", "lf line"},
        {"\x81\x41", "k", "upper trail"},              // GBK trail bytes are not case-folded
        {"\x81\x61", "k", "lower trail"},
        {"Missing", "k", ""},
        {"Dup", "missing", ""},
    };
    // The lookups cover blank trimming around names and values, the first of two same-named
    // sections or keys winning, bare LF lines, and GBK sections whose trail bytes differ only by
    // ASCII case staying distinct.
    for (const auto& c : cases)
        EXPECT_EQ(ini::readValue(path, c.section, c.key), c.expected)
            << c.section << " / " << c.key;
    EXPECT_EQ(ini::readValue((dir / "absent.ini").string(), "Dup", "k"), "");
}

TEST(IniFile, WriteReplacesTheValueAndKeepsEveryOtherLine) {
    testing::TempDir dir;
    const auto p = dir / "w.ini";
    put(p,
        "; keep me\r\n"
        "[First]\r\n"
        "a=1\r\n"
        "B = old\r\n"
        "\r\n"
        "[Second]\r\n"
        "c=3\r\n");
    const std::string path = p.string();
    // The caller's spelling replaces the whole line, so "B = old" becomes "b=new" without the
    // blanks; "d=4" then follows it, ahead of the blank line that ends the section.
    ASSERT_TRUE(ini::writeValue(path, "first", "b", "new"));     // replaced in place
    ASSERT_TRUE(ini::writeValue(path, "FIRST", "d", "4"));       // added after the last key
    ASSERT_TRUE(ini::writeValue(path, "Third", "e", "5"));       // new section at the end
    EXPECT_EQ(slurp(p),
              "; keep me\r\n"
              "[First]\r\n"
              "a=1\r\n"
              "b=new\r\n"
              "d=4\r\n"
              "\r\n"
              "[Second]\r\n"
              "c=3\r\n"
              "[Third]\r\n"
              "e=5\r\n");
}

TEST(IniFile, LongValuesAreCutAtTheReadLimit) {
    testing::TempDir dir;
    const std::string path = (dir / "l.ini").string();
    const std::string exact(ini::kMaxValueBytes, 'x');
    ASSERT_TRUE(ini::writeValue(path, "S", "exact", exact));
    // A value exactly at the limit reads back whole; the longer one is still written, and its two
    // extra bytes are dropped on read.
    ASSERT_TRUE(ini::writeValue(path, "S", "long", exact + "yz"));
    EXPECT_EQ(ini::readValue(path, "S", "exact"), exact);
    EXPECT_EQ(ini::readValue(path, "S", "long"), exact);
    EXPECT_EQ(ini::kMaxValueBytes, 10239u);
}

TEST(IniFile, AValueWithALineBreakReadsAsItsFirstLineAndAddsNoKeys) {
    testing::TempDir dir;
    const std::string path = (dir / "n.ini").string();
    // The "[T]" and "k=" text inside these values must not become a section or key when read back.
    ASSERT_TRUE(ini::writeValue(path, "S", "notes", "line one\r\n[T]\r\nk=injected"));
    ASSERT_TRUE(ini::writeValue(path, "S", "lf", "only this\nk=injected"));
    EXPECT_EQ(ini::readValue(path, "S", "notes"), "line one");
    EXPECT_EQ(ini::readValue(path, "S", "lf"), "only this");
    EXPECT_EQ(ini::readValue(path, "T", "k"), "");
    EXPECT_EQ(ini::readValue(path, "S", "k"), "");
}

TEST(IniFile, NoFolderIsCreated) {
    testing::TempDir dir;
    const auto folder = dir / "up";
    // Writing into a folder that does not exist fails and leaves no folder behind.
    EXPECT_FALSE(ini::writeValue((folder / "up.ini").string(), "S", "k", "v"));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace collector
