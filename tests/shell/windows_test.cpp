// The three windows as the user sees them, the toolbar's dispatch by caption
// and the status texts written by the UI thread.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "shell/contact_table_model.h"
#include "shell/search_window.h"
#include "shell_test_support.h"
#include "shell/shell_texts.h"
#include "shell/status_texts_bar.h"
#include "shell/task_list_model.h"
#include "shell/task_tabs.h"
#include "shell/toolbar.h"

namespace collector {
namespace {

using testing::MessageBoxAnswerer;
using testing::Program;

// Finds the control by object name anywhere under root, since findChild searches recursively by
// default. The rect is relative to the control's own parent. A missing control gives an empty
// QRect, so its comparison fails instead of dereferencing null.
QRect geometryOf(QWidget* root, const char* name) {
    auto* w = root->findChild<QWidget*>(QString::fromUtf8(name));
    return w ? w->geometry() : QRect();
}

TEST(MainWindow, TitleSizeFlagsAndPlacesOfTheControls) {
    Program p;
    MainWindow& w = *p.window;
    EXPECT_EQ(w.windowTitle(), QStringLiteral("霁隼用户采集器（阿里巴巴）V01"));
    // Outer 867 x 544 with a 3-pixel frame and a 23-pixel title bar.
    EXPECT_EQ(w.minimumSize(), QSize(861, 515));
    // Equal minimum and maximum fix the client area: 867 - 2×3 = 861 wide and 544 - 23 - 2×3 = 515
    // tall.
    EXPECT_EQ(w.maximumSize(), QSize(861, 515));
    const Qt::WindowFlags flags = w.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    // A fixed-size window offers no maximize button.
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    struct Place {
        const char* name;
        QRect rect;
    };
    // Each rect is in its parent's coordinates. 版本框 at (8, 32) is measured inside 选择夹1, not the
    // window, and the parent checks below confirm that nesting.
    const Place places[] = {
        {"选择夹1", QRect(8, 168, 848, 256)},
        {"版本框", QRect(8, 32, 832, 216)},  // inside 选择夹1
        {"分组框1", QRect(1, 64, 853, 96)},
        {"超级列表框1", QRect(5, 16, 840, 72)},  // inside 分组框1
    };
    for (const Place& place : places) EXPECT_EQ(geometryOf(&w, place.name), place.rect) << place.name;
    EXPECT_EQ(w.noticeBox()->parentWidget(), w.tabControl());
    EXPECT_EQ(w.taskList()->parentWidget(), w.taskGroup());
    EXPECT_TRUE(w.noticeBox()->toPlainText().isEmpty());
    EXPECT_FALSE(w.noticeBox()->isReadOnly());
    // The notice box is editable but never shows a vertical scroll bar, whatever its text length.
    EXPECT_EQ(w.noticeBox()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(w.noticeBox()->accessibleName(), QStringLiteral("版本框"));
    EXPECT_EQ(w.taskGroup()->title(), QStringLiteral("采集任务"));
    EXPECT_EQ(w.taskGroup()->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

    ASSERT_EQ(w.tabControl()->count(), 1);
    EXPECT_EQ(w.tabControl()->tabText(0), QStringLiteral("起始页"));
    EXPECT_EQ(w.tabControl()->currentIndex(), 0);

    // The task list: the design's three columns, 100 wide, then the task's
    // state, its failed members, what its last refresh added and its live
    // workers; no rows.
    ASSERT_EQ(w.taskListModel()->columnCount(), 7);
    // The titles are UTF-8 literals and are compared through QString::fromUtf8.
    const char* listTitles[] = {"任务名称", "任务总量", "完成数量", "状态", "失败数量", "新增", "工作者"};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(w.taskListModel()->headerData(c, Qt::Horizontal).toString(),
                  QString::fromUtf8(listTitles[c]));
    // Only the three design columns have a fixed width of 100; the widths of the last four are not
    // asserted.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(w.taskList()->columnWidth(c), 100);
    EXPECT_EQ(w.taskListModel()->rowCount(), 0);
    // Cells are selected one by one here, while the task view below selects whole rows.
    EXPECT_EQ(w.taskList()->selectionBehavior(), QAbstractItemView::SelectItems);
    EXPECT_FALSE(w.taskList()->showGrid());

    // The status bar docks at the bottom edge, full width.
    EXPECT_EQ(w.statusBar()->geometry().bottom(), w.height() - 1);
    // Matching widths together with the bottom check places the bar flush along the whole lower
    // edge.
    EXPECT_EQ(w.statusBar()->width(), w.width());
    EXPECT_EQ(w.toolbar()->geometry().top(), 0);
    EXPECT_LE(w.toolbar()->geometry().bottom(), 64);  // above 分组框1
}

TEST(MainWindow, ToolbarHasFiveCaptionedImageButtonsWithoutTooltips) {
    Program p;
    p.window->show();
    Toolbar* bar = p.window->toolbar();
    EXPECT_EQ(bar->objectName(), QStringLiteral("工具条_顶部"));
    const char* captions[] = {"客服信息", "导出", "帮助", "关于", "退出"};
    ASSERT_EQ(bar->buttonCount(), 5);
    std::vector<QImage> images;
    for (int i = 0; i < 5; ++i) {
        QToolButton* b = bar->button(i);
        EXPECT_EQ(b->text(), QString::fromUtf8(captions[i]));
        EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        EXPECT_EQ(b->iconSize(), QSize(32, 32));
        EXPECT_TRUE(b->toolTip().isEmpty());
        EXPECT_TRUE(b->autoRaise());
        EXPECT_TRUE(b->isEnabled());
        // The image is taken from toolbarImage by index, the same order as the captions, not read
        // back from the button's icon.
        const QImage image = toolbarImage(i).toImage();
        EXPECT_EQ(image.size(), QSize(32, 32));
        EXPECT_TRUE(image.hasAlphaChannel());
        // Pixel (0, 31) is the bottom-left corner. A zero alpha there means the image is not a
        // filled square.
        EXPECT_EQ(qAlpha(image.pixel(0, 31)), 0) << "corner is transparent";
        images.push_back(image);
    }
    // All ten pairs of the five images are compared, so no two buttons share a picture.
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) EXPECT_NE(images[i], images[j]) << i << " " << j;
    // Left to right in that order.
    for (int i = 1; i < 5; ++i) EXPECT_LT(bar->button(i - 1)->x(), bar->button(i)->x());
}

TEST(MainWindow, StatusBarPartsAndTheirStartText) {
    Program p;
    StatusTextsBar* bar = p.window->statusBar();
    EXPECT_EQ(bar->objectName(), QStringLiteral("状态条1"));
    EXPECT_EQ(bar->part(0)->width(), 200);
    EXPECT_EQ(bar->part(1)->width(), 250);
    EXPECT_EQ(bar->part(0)->frameShadow(), QFrame::Raised);
    // The start text has no comma after 准备好. The customer-service button later writes a different
    // text, with a full-width comma.
    EXPECT_EQ(bar->partText(0), QStringLiteral("状态：程序准备好可以搜索"));
    EXPECT_TRUE(bar->partText(1).isEmpty());
}

// The model has seventeen columns: thirteen design columns, the thirteenth untitled, then four
// lead columns.
TEST(MainWindow, TaskViewHasThirteenColumnsTheLastUntitled) {
    Program p;
    QTableView* view = p.window->tabs()->createTaskListView();
    ContactTableModel* model = TaskTabs::modelOf(view);
    ASSERT_NE(model, nullptr);
    struct Column {
        const char* title;
        int width;
        Qt::Alignment align;
    };
    const Column columns[17] = {
        {"公司名称", 100, Qt::AlignLeft}, {"联系人", 50, Qt::AlignLeft},
        {"用户账号", 70, Qt::AlignLeft},  {"部门", 50, Qt::AlignLeft},
        {"职位", 50, Qt::AlignLeft},      {"称呼", 50, Qt::AlignLeft},
        {"电话", 50, Qt::AlignLeft},      {"传真", 50, Qt::AlignLeft},
        {"移动电话", 100, Qt::AlignHCenter}, {"地址", 100, Qt::AlignHCenter},
        {"邮编", 50, Qt::AlignLeft},      {"网站", 100, Qt::AlignLeft},
        {"", 50, Qt::AlignLeft},
        // The lead columns of the row's company.
        {"跟进人", 60, Qt::AlignLeft},    {"状态", 60, Qt::AlignLeft},
        {"下次跟进", 80, Qt::AlignLeft},  {"备注", 120, Qt::AlignLeft},
    };
    ASSERT_EQ(model->columnCount(), 17);
    ContactRecord r;
    // Only fields 0 to 11 are filled, so column 12 has no source value; the check after the loop
    // relies on that.
    for (std::size_t i = 0; i < 12; ++i) r[i] = "v" + std::to_string(i);
    model->appendRows({r});
    for (int c = 0; c < 17; ++c) {
        EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), QString::fromUtf8(columns[c].title));
        EXPECT_EQ(view->columnWidth(c), columns[c].width) << c;
        // Alignment comes from the model's TextAlignmentRole, not the view. It is masked to its
        // horizontal part, so any vertical flag does not matter.
        const auto align = Qt::Alignment(model->data(model->index(0, c), Qt::TextAlignmentRole).toInt());
        EXPECT_EQ(align & Qt::AlignHorizontal_Mask, columns[c].align) << c;
    }
    EXPECT_FALSE(model->data(model->index(0, 12)).isValid()) << "column 12 is never written";
    EXPECT_EQ(model->data(model->index(0, 11)).toString(), QStringLiteral("v11"));
    // Size and place: over the page area of 选择夹1 (under the filter bar),
    // hidden when made.
    EXPECT_EQ(view->parentWidget()->geometry(), QRect(8, 190, 829, 232));
    EXPECT_TRUE(view->parentWidget()->isHidden());
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    // Several rows at once, to copy them; sorted by the titles' clicks,
    // which change only the view.
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_FALSE(view->isSortingEnabled());
    EXPECT_TRUE(view->horizontalHeader()->sectionsClickable());
    EXPECT_FALSE(view->showGrid());
}

TEST(SearchWindow, TitleSizeControlsAndCreatedStep) {
    Program p;
    // The created step must run before the search window is shown. It is also what fills
    // storedTableNames, checked at the end of the lambda.
    p.window->onMainWindowCreated();
    bool checked = false;
    // The lambda runs while the search window is up. The checked flag shows afterwards that it ran
    // at all.
    testing::withSearchWindow(*p.window, [&](SearchWindow& s) {
        checked = true;
        // The leading spaces are part of the title as the program sets it.
        EXPECT_EQ(s.windowTitle(), QStringLiteral("              公司信息搜索"));
        EXPECT_EQ(s.minimumSize(), QSize(386, 120));
        EXPECT_EQ(s.maximumSize(), QSize(386, 120));
        EXPECT_TRUE(s.isModal());
        EXPECT_FALSE(s.windowFlags() & Qt::WindowMaximizeButtonHint);
        EXPECT_EQ(s.cancelButton()->text(), QStringLiteral("取消"));
        EXPECT_EQ(s.cancelButton()->geometry(), QRect(224, 80, 88, 24));
        EXPECT_EQ(s.submitButton()->text(), QStringLiteral("确定提交"));
        EXPECT_EQ(s.submitButton()->geometry(), QRect(120, 80, 80, 24));
        // Neither button is default or auto-default, so neither gets default-button treatment.
        EXPECT_FALSE(s.submitButton()->autoDefault() || s.submitButton()->isDefault());
        EXPECT_FALSE(s.cancelButton()->autoDefault() || s.cancelButton()->isDefault());
        EXPECT_EQ(s.keywordBox()->geometry(), QRect(16, 16, 256, 24));
        EXPECT_TRUE(s.keywordBox()->text().isEmpty());
        auto* group = qobject_cast<QGroupBox*>(s.keywordBox()->parentWidget());
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->title(), QStringLiteral("输入搜索关键字"));
        EXPECT_EQ(group->geometry(), QRect(32, 8, 288, 56));
        EXPECT_EQ(group->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        // The group box's title text is drawn in dark red, RGB (128, 0, 0).
        EXPECT_EQ(group->palette().color(QPalette::WindowText), QColor(128, 0, 0));
        // The created step listed the stored tables: the first start made "123".
        EXPECT_EQ(p.state->storedTableNames, std::vector<std::string>{"123"});
    });
    EXPECT_TRUE(checked);
}

TEST(SearchWindow, CancelEscapeAndCloseEachCloseIt) {
    Program p;
    p.window->onMainWindowCreated();
    const std::function<void(SearchWindow&)> closers[] = {
        [](SearchWindow& s) { QTest::mouseClick(s.cancelButton(), Qt::LeftButton); },
        [](SearchWindow& s) { QTest::keyClick(s.keywordBox(), Qt::Key_Escape); },
        [](SearchWindow& s) { s.close(); },
    };
    // Each closer gets a freshly opened window. Visibility is read right after closing, still
    // inside the lambda.
    for (const auto& close : closers) {
        bool closed = false;
        testing::withSearchWindow(*p.window, [&](SearchWindow& s) {
            close(s);
            closed = !s.isVisible();
        });
        EXPECT_TRUE(closed);
        // No task was created, so none of the three ways submitted a search.
        EXPECT_TRUE(p.state->tasks.empty());
    }
}

TEST(Toolbar, AboutAndHelpShowTheirBoxAndChangeNothingElse) {
    Program p;
    struct Case {
        int button;
        QString text;
    };
    const Case cases[] = {
        {3, QStringLiteral("霁隼采集器（阿里巴巴）v01测试版\r\n软件官方网址：") + texts::makerSiteAddress()},
        {2, QStringLiteral("详细看软件起始页说明！")},
    };
    // The about text ends with this address, so the expected text above is built from it.
    EXPECT_TRUE(texts::makerSiteAddress().startsWith(QStringLiteral("https://")));
    for (const Case& c : cases) {
        MessageBoxAnswerer answerer;
        // The status text is saved before the click, to show the box leaves it unchanged.
        const QString status0 = p.window->statusBar()->partText(0);
        p.window->toolbar()->button(c.button)->click();
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].title, QStringLiteral("信息："));
        EXPECT_EQ(answerer.seen[0].text, c.text);
        // The icon is compared as an int, the form in which the answerer records it.
        EXPECT_EQ(answerer.seen[0].icon, static_cast<int>(QMessageBox::Information));
        EXPECT_EQ(p.window->statusBar()->partText(0), status0);
        EXPECT_TRUE(p.state->tasks.empty());
        EXPECT_EQ(p.window->tabControl()->count(), 1);
    }
}

TEST(Toolbar, DispatchIsByCaptionNotByPosition) {
    Program p;
    p.window->onMainWindowCreated();
    Toolbar* bar = p.window->toolbar();
    // Swap the captions of buttons 2 and 3: the button at index 2 now is 关于.
    bar->button(2)->setText(texts::aboutCaption());
    bar->button(3)->setText(texts::helpCaption());
    {
        MessageBoxAnswerer answerer;
        bar->button(2)->click();
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_TRUE(answerer.seen[0].text.startsWith(QStringLiteral("霁隼采集器")));
    }
    // A caption that is none of the five does nothing at all.
    bar->button(0)->setText(QStringLiteral("客服"));
    bar->button(4)->setText(QStringLiteral("退出 "));
    for (int i : {0, 4}) {
        MessageBoxAnswerer answerer;
        const QString s0 = p.window->statusBar()->partText(0);
        bool modal = false;
        // A zero timer fires at the next event processing. If the click had opened a modal box,
        // the timer would fire inside the box's loop and see it. Without one, processEvents below
        // runs the timer with no modal widget.
        QTimer::singleShot(0, [&] { modal = QApplication::activeModalWidget() != nullptr; });
        bar->button(i)->click();
        QCoreApplication::processEvents();
        EXPECT_FALSE(modal);
        EXPECT_TRUE(answerer.seen.empty());
        EXPECT_EQ(p.window->statusBar()->partText(0), s0);
        EXPECT_TRUE(p.state->tasks.empty());
        // ending() stays false, so even the near-exit caption did not start the program's ending.
        EXPECT_FALSE(p.window->ending());
    }
}

TEST(Toolbar, CustomerServiceWritesBothStatusTextsBeforeTheModalSearchWindow) {
    Program p;
    p.window->onMainWindowCreated();
    // Part 1 is set to "x" first so that the button's clearing of it can be seen.
    p.window->statusBar()->setPartText(1, QStringLiteral("x"));
    QString seen0, seen1;
    Qt::WindowModality modality = Qt::NonModal;
    // Both texts are read while the search window is open, which shows they were written before it
    // appeared.
    testing::withSearchWindow(*p.window, [&](SearchWindow& s) {
        seen0 = p.window->statusBar()->partText(0);
        seen1 = p.window->statusBar()->partText(1);
        modality = s.windowModality();
    });
    EXPECT_EQ(seen0, QStringLiteral("状态：程序准备好，可以搜索"));
    EXPECT_TRUE(seen1.isEmpty());
    EXPECT_EQ(modality, Qt::ApplicationModal);
}

TEST(Toolbar, ExitEndsTheEventLoopWithCodeZero) {
    Program p;
    p.window->onMainWindowCreated();
    p.window->show();
    // The click is queued so that it runs only once exec has started the event loop it is meant to
    // end.
    QTimer::singleShot(0, [&] { p.window->toolbar()->button(4)->click(); });
    // Exit ends that loop with return code 0, and the window is hidden afterwards.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(p.window->ending());
    EXPECT_FALSE(p.window->isVisible());
}

TEST(MainWindow, EscapeClosesIt) {
    Program p;
    p.window->show();
    // Escape is sent to the notice box, not the window, and still closes the main window.
    QTest::keyClick(p.window->noticeBox(), Qt::Key_Escape);
    EXPECT_FALSE(p.window->isVisible());
}

}  // namespace
}  // namespace collector
