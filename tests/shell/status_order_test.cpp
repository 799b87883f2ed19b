// Status texts of many tasks reach the window in batches, one batch per task;
// the text last written must still be the one that shows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "shell_test_support.h"
#include "shell/status_texts_bar.h"
#include "shell/task_event_relay.h"
#include "shell/task_list_model.h"

namespace collector {
namespace {

TEST(StatusOrder, AnOlderTextNeverReplacesANewerOne) {
    testing::qtApp();
    StatusTextsBar bar;
    const auto first = StatusTextsBar::issueTicket();
    const auto second = StatusTextsBar::issueTicket();
    bar.setPartText(1, QStringLiteral("second"), second);
    bar.setPartText(1, QStringLiteral("first"), first);
    EXPECT_EQ(bar.partText(1), QStringLiteral("second"));
    // A write on the UI thread is issued now: newer than both.
    bar.setPartText(1, QStringLiteral("ui"));
    bar.setPartText(1, QStringLiteral("late"), second);
    EXPECT_EQ(bar.partText(1), QStringLiteral("ui"));
    // The parts keep their order apart.
    bar.setPartText(0, QStringLiteral("zero"), first);
    EXPECT_EQ(bar.partText(0), QStringLiteral("zero"));
}

TEST(StatusOrder, BatchesOfTwoTasksKeepTheOrderTheTextsWereWritten) {
    testing::qtApp();
    StatusTextsBar bar;
    TaskListModel taskList;
    TaskEventRelay a("a", nullptr, nullptr, taskList, bar);
    TaskEventRelay b("b", nullptr, nullptr, taskList, bar);
    // Task a's batch is due first, but its last text is the newest of all.
    a.status(1, "a1");
    b.status(1, "b1");
    a.status(1, "a2");
    for (int i = 0; i < 50 && bar.partText(1) != QStringLiteral("a2"); ++i) {
        QApplication::processEvents();
        QTest::qWait(10);
    }
    QTest::qWait(100);  // both batches have been applied by now
    QApplication::processEvents();
    EXPECT_EQ(bar.partText(1), QStringLiteral("a2"));
}

}  // namespace
}  // namespace collector
