/*
 * Manages 选择夹1 and the task views laid over its page area. Tab 0 is the start page with the notice
 * box; tab k (k ≥ 1) belongs to state_.taskViews[k - 1]. Each view's page, a filter bar above a
 * table, is a child of the window, not of the tab control, and is shown or hidden when the current
 * tab changes. The tabs themselves hold empty widgets, so a view and its tab are tied only by
 * position: each created view needs its tab appended, and removeTaskPage drops both.
 * state_.shownViewNumber records which view page is visible, 0 for none.
 */
#include "task_tabs.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>

#include "contact_filter_model.h"
#include "contact_table_model.h"
#include "program_state.h"
#include "shell_texts.h"
#include "task_filter_bar.h"
#include "view_copy.h"

namespace collector {

namespace {

// Place and size of 选择夹1 and of the views laid over its page area.
constexpr QRect kTabControl(8, 168, 848, 256);
// Relative to the tab control, of which the notice box is a child; the view pages are the window's
// children and are placed from the tab control's position instead.
constexpr QRect kNoticeBox(8, 32, 832, 216);  // inside 选择夹1
constexpr int kViewWidth = 829;
constexpr int kViewHeight = 232;
// A view page starts this many pixels below the tab control's top, which leaves the tab row
// uncovered.
constexpr int kTabRowHeight = 22;

}  // namespace

TaskTabs::TaskTabs(ProgramState& state, QWidget* window)
    : QObject(window), state_(state), window_(window) {
    tabs_ = new QTabWidget(window);
    tabs_->setObjectName(QStringLiteral("选择夹1"));
    tabs_->setGeometry(kTabControl);
    tabs_->setFocusPolicy(Qt::NoFocus);
    tabs_->setUsesScrollButtons(true);
    // The start page takes index 0, so task tabs start at 1, matching view numbers.
    tabs_->addTab(new QWidget(tabs_), texts::startPageCaption());

    notice_ = new QPlainTextEdit(tabs_);
    notice_->setObjectName(QStringLiteral("版本框"));
    notice_->setAccessibleName(QStringLiteral("版本框"));
    notice_->setGeometry(kNoticeBox);
    notice_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    notice_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    notice_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    notice_->setFrameShape(QFrame::StyledPanel);
    notice_->setFrameShadow(QFrame::Sunken);
    QPalette palette = notice_->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    notice_->setPalette(palette);
    // Raised above the tab control's page so it stays visible on tab 0.
    notice_->raise();

    // Pages are added (which never changes the current page) and closed by
    // the user's 删除任务; the program never sets the current page itself.
    connect(tabs_, &QTabWidget::currentChanged, this, &TaskTabs::showTaskView);
}

QTableView* TaskTabs::createTaskListView() {
    // The view's position in taskViews plus one, matching the tab index it will get; it is used
    // only in the objects' names.
    const int number = static_cast<int>(state_.taskViews.size()) + 1;
    // The page area holds the filter bar and, below it, the view.
    auto* page = new QWidget(window_);
    page->setObjectName(QStringLiteral("任务页%1").arg(number));
    page->setGeometry(tabs_->x(), tabs_->y() + kTabRowHeight, kViewWidth, kViewHeight);
    auto* bar = new TaskFilterBar(page);
    bar->setGeometry(0, 0, kViewWidth, TaskFilterBar::kHeight);
    auto* view = new QTableView(page);
    // The table fills the page below the filter bar: 232 - 26 = 206 pixels high.
    view->setGeometry(0, TaskFilterBar::kHeight, kViewWidth, kViewHeight - TaskFilterBar::kHeight);
    // The view owns both models, and it is given only the filter model, so modelOf reaches the
    // contacts through the filter.
    auto* model = new ContactTableModel(view);
    model->setLeadBook(state_.leadBook);
    auto* shown = new ContactFilterModel(model, view);
    view->setObjectName(QStringLiteral("任务视图%1").arg(number));
    view->setModel(shown);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows at once (Shift, Ctrl, Ctrl+A), for copying them.
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setShowGrid(false);
    view->setSortingEnabled(false);  // sorted by the header's clicks below
    view->setWordWrap(false);
    view->setAlternatingRowColors(false);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    view->setPalette(palette);
    view->verticalHeader()->hide();
    // Fixed row heights keep 100,000 rows cheap to lay out and scroll.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Row height is the font's line height plus 4 pixels.
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
    QHeaderView* header = view->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // Column -1 shows no indicator at first, while the rows stand in queue order.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    // A click sorts by the column, a second one reverses, a third brings
    // back queue order; the indicator shows what the view does.
    connect(header, &QHeaderView::sectionClicked, shown, [shown, header](int column) {
        shown->cycleSort(column);
        // The indicator is read back from the filter model after cycleSort, so it shows whatever
        // order cycleSort chose rather than the column clicked.
        header->setSortIndicator(shown->sortColumn(), shown->sortOrder());
    });
    // The styles' own minimum (wider on Windows) would widen the 50-pixel columns.
    header->setMinimumSectionSize(20);
    for (int c = 0; c < ContactTableModel::kColumnCount; ++c)
        view->setColumnWidth(c, ContactTableModel::columnWidth(c));
    connect(bar, &TaskFilterBar::filterChanged, shown, &ContactFilterModel::setFilter);
    connect(bar, &TaskFilterBar::leadFilterChanged, shown, [shown](bool mine, bool unowned, bool due, int status) {
        shown->setLeadFilter({mine, unowned, due, status});
    });
    // Each change of what the filter shows reports this view, so the counts shown for it can be
    // updated.
    connect(shown, &ContactFilterModel::viewChanged, this, [this, view] { emit viewCountsChanged(view); });
    // Key presses on the view go through eventFilter below, for the copy shortcut and the 1-7
    // status keys.
    view->installEventFilter(this);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& pos) {
        emit viewMenuRequested(view, view->viewport()->mapToGlobal(pos));
    });
    // Hidden until its tab becomes current; raised so that, when shown, it covers the tab
    // control's empty page.
    page->hide();
    page->raise();  // above the tab control
    state_.taskViews.push_back(view);
    return view;
}

void TaskTabs::appendTaskTab(const QString& keyword) {
    tabs_->addTab(new QWidget(tabs_), keyword);
}

void TaskTabs::removeTaskPage(int page) {
    // `page` is a tab index: 0, the start page, is never removed, and page k removes taskViews[k -
    // 1].
    if (page < 1 || page > static_cast<int>(state_.taskViews.size())) return;
    QTableView* view = state_.taskViews[static_cast<std::size_t>(page - 1)];
    QWidget* viewPage = view->parentWidget();
    viewPage->hide();
    state_.taskViews.erase(state_.taskViews.begin() + (page - 1));
    // Keeps shownViewNumber on the same view: cleared if that view goes, one lower if it came
    // after the removed one; removing page 2 while view 4 is shown makes it 3.
    if (state_.shownViewNumber == page)
        state_.shownViewNumber = 0;
    else if (state_.shownViewNumber > page)
        --state_.shownViewNumber;
    // Removing the page may change the current one, which shows its view.
    QWidget* pageWidget = tabs_->widget(page);
    // The view is already out of taskViews here, so a currentChanged this triggers meets the new
    // numbering.
    tabs_->removeTab(page);
    delete pageWidget;
    // deleteLater leaves deleting the view page, with its view and models, to the event loop.
    viewPage->deleteLater();
}

// The tab index of `view`, or 0, the start page's index, when it is not a task view.
int TaskTabs::pageOfView(const QTableView* view) const {
    for (std::size_t k = 0; k < state_.taskViews.size(); ++k)
        if (state_.taskViews[k] == view) return static_cast<int>(k) + 1;
    return 0;
}

void TaskTabs::showTaskView() {
    const int page = tabs_->currentIndex();
    // Maps a page number to its view; null for 0 or for any number past the views.
    auto view = [this](int number) -> QTableView* {
        return (number >= 1 && number <= static_cast<int>(state_.taskViews.size()))
                   ? state_.taskViews[static_cast<std::size_t>(number - 1)]
                   : nullptr;
    };
    // On the start page, or at -1 when no tab is current, the visible view page is hidden and the
    // notice shown; null is reported because no view is current.
    if (page <= 0) {
        if (QTableView* v = view(state_.shownViewNumber)) v->parentWidget()->hide();
        notice_->show();
        emit viewCountsChanged(nullptr);
        return;
    }
    notice_->hide();
    // The page shown so far is hidden before the new one is shown, so at most one view page is
    // visible after the switch.
    if (QTableView* v = view(state_.shownViewNumber)) v->parentWidget()->hide();
    if (QTableView* v = view(page)) {
        v->parentWidget()->show();
        v->parentWidget()->raise();
    }
    state_.shownViewNumber = page;
    emit viewCountsChanged(view(page));
}

QTableView* TaskTabs::currentView() const {
    // Derived from the current tab each time, not from shownViewNumber.
    const int page = tabs_->currentIndex();
    return (page >= 1 && page <= static_cast<int>(state_.taskViews.size()))
               ? state_.taskViews[static_cast<std::size_t>(page - 1)]
               : nullptr;
}

bool TaskTabs::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* view = qobject_cast<QTableView*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        // The platform's copy shortcut copies the selected rows.
        if (view && key->matches(QKeySequence::Copy)) {
            copySelectedRows(*view);
            return true;
        }
        // 1-7: the status of the selected rows' leads.
        if (view && key->modifiers() == Qt::NoModifier && key->key() >= Qt::Key_1 && key->key() <= Qt::Key_7) {
            emit leadStatusKey(view, key->key() - Qt::Key_1);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

ContactTableModel* TaskTabs::modelOf(QTableView* view) {
    // The filter model's source is taken first; a view whose model is the contact table itself is
    // accepted too, and anything else gives null.
    if (ContactFilterModel* shown = filterOf(view)) return shown->contacts();
    return view ? qobject_cast<ContactTableModel*>(view->model()) : nullptr;
}

ContactFilterModel* TaskTabs::filterOf(const QTableView* view) {
    return view ? qobject_cast<ContactFilterModel*>(view->model()) : nullptr;
}

TaskFilterBar* TaskTabs::filterBarOf(const QTableView* view) {
    // The bar is looked up among the children of the view's page, where createTaskListView put it.
    return view && view->parentWidget() ? view->parentWidget()->findChild<TaskFilterBar*>()
                                        : nullptr;
}

}  // namespace collector
