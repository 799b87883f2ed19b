#include <gtest/gtest.h>

#include "common/gbk_text.h"
#include "update/update_check.h"

namespace collector {
namespace {

std::string g(const char* utf8) { return gbk::fromUtf8(utf8); }

TEST(ExtractField, Table) {
    struct Case {
        std::string text, marker, expected;
    } cases[] = {
        {"a:1|b:2|", "b:", "2"},
        {"a:1|b:2|", "a:", "1"},
        {"a:|", "a:", ""},
        {"a:1", "a:", ""},                 // no delimiter after the value
        {"a:1|a:2|", "a:", "1"},           // the first occurrence counts
        {"x|a:", "a:", ""},                // the marker at the very end
        {"b:1|", "a:", ""},                // a marker that does not occur
        {"", "a:", ""},
        {g("名:张三|"), g("名:"), g("张三")},
        // A GBK character whose trail byte equals the delimiter is one
        // character, not a delimiter.
        {g("名:") + "\x95\x7c" + "x|", g("名:"), "\x95\x7c" "x"},
        // ... and a marker is matched only at character starts.
        {"\x95" "a:1|a:2|", "a:", "2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::extractField(c.text, c.marker, "|"), c.expected)
            << "[" << c.text << "] [" << c.marker << "]";
}

TEST(UpdateDescriptor, FieldsAndClassification) {
    const std::string well = g("版本:v0.2|更新地址:http://h/new|版本说明:修正|手动下载:http://h/m|");
    const auto d = update::parseDescriptor(well);
    EXPECT_EQ(d.version, "v0.2");
    EXPECT_EQ(d.updateAddress, "http://h/new");
    EXPECT_EQ(d.releaseNotes, g("修正"));
    EXPECT_EQ(d.manualDownloadAddress, "http://h/m");

    using update::Announcement;
    struct Case {
        const char* name;
        bool fetched;
        std::string descriptor;
        Announcement expected;
        std::string refused = {};
        bool haveKey = true;
    } cases[] = {
        {"own version", true, g("版本:v0.1|更新地址:a|版本说明:b|手动下载:c|"), Announcement::None},
        {"other order", true, g("手动下载:c|版本:v0.1|更新地址:a|版本说明:b|"), Announcement::None},
        // Versions compare by their numbers: these are all the own version.
        {"capital V", true, g("版本:V0.1|更新地址:a|版本说明:b|手动下载:c|"), Announcement::None},
        {"trailing zero", true, g("版本:v0.1.0|"), Announcement::None},
        // An older version is never installed (no downgrade).
        {"older version", true, g("版本:v0.0|"), Announcement::None},
        {"older, longer", true, g("版本:v0.0.99|"), Announcement::None},
        {"no digits", true, g("版本:latest|"), Announcement::None},
        {"newer version", true, g("手动下载:c|版本:v0.2|"), Announcement::NewVersion},
        {"newer by a part", true, g("版本:v0.1.1|"), Announcement::NewVersion},
        {"newer, two digits", true, g("版本:v0.10|"), Announcement::NewVersion},
        {"newer with a blank", true, g("版本:v0.2 |更新地址:a|"), Announcement::Refused},
        {"full-width colon is no marker", true, g("版本：v0.2|"), Announcement::None},
        {"version without delimiter", true, g("更新地址:a|版本:v0.2"), Announcement::None},
        {"empty version", true, g("版本:|更新地址:a|"), Announcement::None},
        {"error page", true, "<html>Not Found</html>", Announcement::None},
        {"not fetched", false, "", Announcement::None},
        {"path in version", true, g("版本:../../x9|"), Announcement::Refused},
        {"separator", true, g("版本:v0.2/x|"), Announcement::Refused},
        {"backslash", true, g("版本:v0.2\\x|"), Announcement::Refused},
        {"control byte", true, g("版本:v0.2\r\n|"), Announcement::Refused},
        {"not in a file name", true, g("版本:v0.2?|"), Announcement::Refused},
        // A lead byte swallowing the separator after it is no longer a way out.
        {"bytes over 0x80", true, std::string("\xB0\xE6\xB1\xBE:v9\x81/\x81.\x81.\x81/x|"),
         Announcement::Refused},
        {"refused before", true, g("版本:v0.2|"), Announcement::Refused, "v0.2"},
        {"another version than the refused", true, g("版本:v0.3|"), Announcement::NewVersion,
         "v0.2"},
        {"no update key", true, g("版本:v0.2|"), Announcement::UpdatesOff, "", false},
        {"no update key, own version", true, g("版本:v0.1|"), Announcement::None, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::classify(c.fetched, update::parseDescriptor(c.descriptor), "v0.1",
                                  c.refused, c.haveKey),
                  c.expected)
            << c.name;
}

}  // namespace
}  // namespace collector
