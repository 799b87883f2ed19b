// The program shows the version it was built as: in the main window's title
// and in the about box, without the version's dots ("v0.1" reads V01/v01).
#include <gtest/gtest.h>

#include "common/settings.h"
#include "shell/shell_texts.h"

namespace collector {
namespace {

TEST(VersionDisplay, TitleAndAboutNameTheBuildsVersion) {
    const Settings saved = settings();
    struct Case {
        const char* version;
        QString title;
        QString about;
    } cases[] = {
        {"v0.1", QStringLiteral("霁隼用户采集器（阿里巴巴）V01"),
         QStringLiteral("霁隼采集器（阿里巴巴）v01测试版\r\n软件官方网址：")},
        {"v0.2", QStringLiteral("霁隼用户采集器（阿里巴巴）V02"),
         QStringLiteral("霁隼采集器（阿里巴巴）v02测试版\r\n软件官方网址：")},
        {"v1.10", QStringLiteral("霁隼用户采集器（阿里巴巴）V110"),
         QStringLiteral("霁隼采集器（阿里巴巴）v110测试版\r\n软件官方网址：")},
    };
    for (const auto& c : cases) {
        Settings s = saved;
        s.ownVersion = c.version;
        setSettings(s);
        EXPECT_EQ(texts::mainWindowTitle(), c.title) << c.version;
        EXPECT_EQ(texts::aboutText(), c.about + texts::makerSiteAddress()) << c.version;
    }
    setSettings(saved);
}

}  // namespace
}  // namespace collector
