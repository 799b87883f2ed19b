// One language and true status texts: Qt's own buttons and the save dialog
// in Chinese, failure reasons said in Chinese, and status texts that follow
// the task's state (collecting, every member failed, stopped, deleted).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "common/gbk_text.h"
#include "common/settings.h"
#include "shell/contact_table_model.h"
#include "shell/message_box.h"
#include "shell/shell_texts.h"
#include "shell/status_texts_bar.h"
#include "shell/task_commands.h"
#include "shell/task_event_relay.h"
#include "shell/task_list_model.h"
#include "shell/task_tabs.h"
#include "shell/toolbar.h"
#include "shell_test_support.h"
#include "tools/marketsim/marketsim.h"

namespace collector {
namespace {

using testing::MessageBoxAnswerer;
using testing::Program;

// Tests only ASCII a–z and A–Z, so Chinese text, digits, punctuation and full-width letters all
// return false; "保存(&S)" returns true because of its S, which is why the save-dialog test strips
// mnemonics before calling it.
bool hasLatinLetters(const QString& s) {
    for (QChar c : s)
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            return true;
    return false;
}

// The program carries Qt's Chinese texts itself: its dialogs are Chinese
// wherever it was unpacked, whatever Qt installation is (or is not) beside it.
TEST(Language, QtsChineseTextsAreCompiledIntoTheProgram) {
    // The ":/" prefix reads from Qt's resource system, so the catalogue must be built into the
    // binary; the size floor rules out an empty or near-empty file passing.
    QFile catalogue(QStringLiteral(":/translations/qtbase_zh_CN.qm"));
    ASSERT_TRUE(catalogue.open(QIODevice::ReadOnly));
    EXPECT_GT(catalogue.size(), 10000);
}

TEST(Language, MessageBoxButtonsAreChinese) {
    Program p;
    // The answerer records every message box shown while it lives, with its button texts, so the
    // two calls below add entries in order: the info box first, then the yes/no box.
    MessageBoxAnswerer answerer;
    showInfo(QStringLiteral("信息"));
    askYesNo(QStringLiteral("确定吗？"));
    ASSERT_EQ(answerer.seen.size(), 2u);
    ASSERT_EQ(answerer.seen[0].buttons.size(), 1);
    EXPECT_EQ(answerer.seen[0].buttons[0], QStringLiteral("确定"));
    ASSERT_EQ(answerer.seen[1].buttons.size(), 2);
    for (const QString& b : answerer.seen[1].buttons) {
        // Only the first character is tested for Latin letters, so a trailing mnemonic such as
        // "(&Y)" after 是 or 否 still passes.
        EXPECT_FALSE(hasLatinLetters(b.left(1))) << b.toStdString();
        EXPECT_TRUE(b.startsWith(QStringLiteral("是")) || b.startsWith(QStringLiteral("否")))
            << b.toStdString();
    }
}

TEST(Language, SaveDialogLabelsAndButtonsAreChinese) {
    Program p;
    p.window->show();
    p.window->onMainWindowCreated();
    testing::submitKeywords(*p.window, {QStringLiteral("123")});
    QTabBar* tabs = p.window->tabControl()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    QStringList labels, buttons;
    bool seen = false;
    // The zero-delay timer runs inside the modal dialog's own event loop that click() enters
    // below, so the dialog is the active modal widget by then; if no dialog opens, seen stays
    // false and the assert fails.
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        seen = true;
        for (QLabel* l : d->findChildren<QLabel*>())
            if (l->isVisible() && !l->text().isEmpty()) labels << l->text();
        for (QAbstractButton* b : d->findChildren<QAbstractButton*>())
            if (b->isVisible() && !b->text().isEmpty()) buttons << b->text();
        // Rejecting closes the dialog, which lets the blocking click() return without saving
        // anything.
        d->reject();
    });
    p.window->toolbar()->button(1)->click();  // 导出
    ASSERT_TRUE(seen);
    // Labels and buttons go into one string, separated by "#", so a single search covers both for
    // the English phrases and every failure message shows everything that was found.
    const QString all = labels.join(QLatin1Char('|')) + QLatin1Char('#') + buttons.join(QLatin1Char('|'));
    for (const char* english : {"Look in", "File name", "Files of type", "Save", "Cancel"})
        EXPECT_FALSE(all.contains(QLatin1String(english))) << english << " in " << all.toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("保存(&S)")) || buttons.contains(QStringLiteral("保存")))
        << all.toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("取消"))) << all.toStdString();
    EXPECT_GE(labels.size(), 3) << all.toStdString();
    // Chinese labels, with their keyboard mnemonic, as 文件名称(&N)：.
    for (QString l : labels) {
        // Removes a mnemonic like "(&N)", so "文件名称(&N)：" becomes "文件名称：" before the Latin check;
        // the exact label is still checked afterwards.
        l.remove(QRegularExpression(QStringLiteral("\\(&.\\)")));
        EXPECT_FALSE(hasLatinLetters(l)) << l.toStdString() << " in " << all.toStdString();
    }
    EXPECT_TRUE(labels.contains(QStringLiteral("文件名称(&N)："))) << all.toStdString();
}

TEST(Language, FailureReasonsAreSaidInChinese) {
    struct Case {
        const char* engine;
        const char* chinese;
    };
    // The source prefix maps to a Chinese place ("member card:" to 会员名片); different engine
    // wordings such as "timeout" and "Timeout was reached" give the same text, and an unknown
    // reason is kept verbatim after 请求失败：.
    const Case cases[] = {
        {"member card: HTTP 503", "会员名片：服务器暂时不可用（HTTP 503）"},
        {"member card: HTTP 500", "会员名片：服务器出错（HTTP 500）"},
        {"member card: HTTP 404", "会员名片：页面不存在（HTTP 404）"},
        {"member card: HTTP 429", "会员名片：请求太频繁，被服务器限制（HTTP 429）"},
        {"contact page: timeout", "联系方式页面：连接超时"},
        {"contact page: Timeout was reached", "联系方式页面：连接超时"},
        {"member card: Couldn't connect to server", "会员名片：连不上服务器"},
        {"member card: Could not resolve hostname", "会员名片：找不到服务器（域名解析失败）"},
        {"contact page: Failure when receiving data from the peer", "联系方式页面：连接中断，没有收完"},
        {"contact page: Connection reset by peer", "联系方式页面：连接中断，没有收完"},
        {"member card: body larger than the size cap", "会员名片：服务器回答的内容太大"},
        {"search page: HTTP 403", "搜索结果页：服务器拒绝访问（HTTP 403）"},
        {"member card: something new", "会员名片：请求失败：something new"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts::failureReason(QString::fromUtf8(c.engine)), QString::fromUtf8(c.chinese)) << c.engine;
    // The tooltip of a failed row.
    ContactTableModel model;
    // One default record, marked failed with an engine reason; its tooltip must carry the Chinese
    // form of that reason inside the retry hint.
    model.appendRows(std::vector<ContactRecord>(1));
    model.setRowFailed(0, true, QStringLiteral("member card: HTTP 503"));
    const QString tip = model.data(model.index(0, 0), Qt::ToolTipRole).toString();
    EXPECT_EQ(tip, QStringLiteral("这一行没有采集成功（会员名片：服务器暂时不可用（HTTP 503））。用“继续采集”可以重试。"));
}

// Part 0 holds the state text ("状态：…") and part 1 the progress or result text, as the expectations
// below show.
QString part(Program& p, int i) { return p.window->statusBar()->partText(i); }

QString stateOf(Program& p, const char* keyword) {
    const TaskListModel* m = p.window->taskListModel();
    // The task list's keywords are GBK, so the UTF-8 literal is converted before rowOf looks it
    // up.
    return m->cellText(m->rowOf(gbk::fromUtf8(keyword)), TaskListModel::kState);
}

TEST(StatusTruth, CollectingThenEveryMemberFailedIsSaid) {
    marketsim::Options o;
    o.latencyMs = 20;
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    Settings s = sim.settings();
    s.cardHost = "127.0.0.1:1";  // nobody listens: every member card fails
    // No retries, so each card fails once and the run ends quickly with every row failed.
    s.retries = 0;
    setSettings(s);
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    CollectionTask& task = *p.state->tasks[0];
    testing::waitUntil([&] { return task.model->rowCount() >= 1 || testing::allTasksDone(*p.state); });
    // A fast run can end before this check; then 加载完成 alone is correct, so the collecting text is
    // checked only while tasks still run.
    if (!testing::allTasksDone(*p.state)) {
        EXPECT_EQ(part(p, 0), QStringLiteral("状态：加载完成，正在采集")) << "not 状态：加载完成 while it collects";
    }
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    // With the member count left unset, the run yields 20 rows, and all 20 must be failed ones;
    // the summary then replaces the usual "可以导出" ending.
    ASSERT_EQ(task.model->rowCount(), 20);
    EXPECT_EQ(task.model->failedRowCount(), 20u);
    EXPECT_EQ(part(p, 1), QStringLiteral("20位用户信息全部分析失败，没有资料可导出"));
    EXPECT_EQ(part(p, 0), QStringLiteral("状态：加载完成"));
    // And the reason of a failed row, in Chinese.
    const QString tip = task.model->data(task.model->index(0, 0), Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains(QStringLiteral("会员名片：连不上服务器"))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("member card"))) << tip.toStdString();
}

TEST(StatusTruth, AllCollectedKeepsTheUsualEndText) {
    marketsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    setSettings(sim.settings());
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    testing::submitKeywords(*p.window, {QStringLiteral("灯具")});
    testing::waitUntil([&] { return testing::allTasksDone(*p.state); });
    EXPECT_EQ(part(p, 1), QStringLiteral("20位用户信息分析完成可以导出"));
    EXPECT_EQ(part(p, 0), QStringLiteral("状态：加载完成"));
}

TEST(StatusTruth, StoppedThenDeletedTaskTextsSayWhatHappened) {
    marketsim::Options o;
    // Eighty members with per-request latency keep the run going long enough for stop to land
    // mid-collection, which the ASSERT_LT below confirms.
    o.members = 80;
    o.latencyMs = 15;
    marketsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    setSettings(sim.settings());
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    testing::submitKeywords(*p.window, {QStringLiteral("水泵")});
    CollectionTask& task = *p.state->tasks[0];
    const std::string kw = task.keyword;
    testing::waitUntil([&] { return task.model->rowCount() >= 5; });
    EXPECT_TRUE(part(p, 1).startsWith(QStringLiteral("正在分析用户"))) << part(p, 1).toStdString();
    EXPECT_EQ(p.window->taskCommands().stop(kw), TaskCommands::Result::Done);
    testing::waitUntil([&] { return stateOf(p, "水泵") == texts::stateStopped(); });
    const int done = task.model->rowCount();
    ASSERT_LT(done, 80);
    // The count comes from the rows actually collected; with 12 rows the text is
    // "已停止：分析了12/80位用户的信息".
    EXPECT_EQ(part(p, 1), QStringLiteral("已停止：分析了%1/80位用户的信息").arg(done));
    EXPECT_EQ(part(p, 0), QStringLiteral("状态：已停止采集"));
    {
        // Answers yes to the delete confirmation; the scope ends the answerer before the status
        // texts are read.
        MessageBoxAnswerer yes(true);
        EXPECT_EQ(p.window->taskCommands().remove(kw), TaskCommands::Result::Done);
    }
    EXPECT_EQ(part(p, 1), QStringLiteral("任务“水泵”已删除"));
    // With its only task deleted, part 0 falls back to the ready-to-search text.
    EXPECT_EQ(part(p, 0), QStringLiteral("状态：程序准备好可以搜索"));
}

TEST(StatusTruth, ARunEndingWhileAnotherCollectsDoesNotSayLoadingIsDone) {
    Program p;
    p.window->onMainWindowCreated();
    // Two relays of our own on the window's status bar, fed as workers would.
    TaskEventRelay a("a", nullptr, nullptr, *p.window->taskListModel(), *p.window->statusBar());
    TaskEventRelay b("b", nullptr, nullptr, *p.window->taskListModel(), *p.window->statusBar());
    // Both relays report the same start, so part 0 must read "collecting" once either is running.
    for (TaskEventRelay* r : {&a, &b}) {
        r->status(0, gbk::fromUtf8("状态：加载完成"));
        r->harvested({"m1", "m2"});
        r->started(2);
        r->status(1, gbk::fromUtf8("正在分析用户1/2位的信息"));
    }
    a.drain();
    b.drain();
    EXPECT_EQ(part(p, 0), QStringLiteral("状态：加载完成，正在采集"));
    // b ends, every member failed; a still collects.
    b.memberFailed(1, {}, "member card: HTTP 503");
    b.memberFailed(2, {}, "member card: HTTP 503");
    b.status(1, gbk::fromUtf8("2位用户信息分析完成可以导出"));
    b.finished(2);
    b.drain();
    EXPECT_EQ(part(p, 0), QStringLiteral("状态：加载完成，正在采集"));
    EXPECT_EQ(part(p, 1), QStringLiteral("2位用户信息全部分析失败，没有资料可导出"));
    // a ends with one of two failed.
    a.recordCollected(1, {});
    a.memberFailed(2, {}, "contact page: timeout");
    a.status(1, gbk::fromUtf8("2位用户信息分析完成可以导出"));
    a.finished(2);
    a.drain();
    EXPECT_EQ(part(p, 0), QStringLiteral("状态：加载完成"));
    EXPECT_EQ(part(p, 1), QStringLiteral("2位用户信息分析完成，其中1位失败，可以导出"));
}

}  // namespace
}  // namespace collector
