#include "task_tabs.h"

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>

#include "contact_table_model.h"
#include "program_state.h"
#include "shell_texts.h"

namespace collector {

namespace {

// Place and size of 选择夹1 and of the views laid over its page area.
constexpr QRect kTabControl(8, 168, 848, 256);
constexpr QRect kNoticeBox(8, 32, 832, 216);  // inside 选择夹1
constexpr int kViewWidth = 829;
constexpr int kViewHeight = 232;
constexpr int kTabRowHeight = 22;

}  // namespace

TaskTabs::TaskTabs(ProgramState& state, QWidget* window)
    : QObject(window), state_(state), window_(window) {
    tabs_ = new QTabWidget(window);
    tabs_->setObjectName(QStringLiteral("选择夹1"));
    tabs_->setGeometry(kTabControl);
    tabs_->setFocusPolicy(Qt::NoFocus);
    tabs_->setUsesScrollButtons(true);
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
    notice_->raise();

    // Pages are added (which never changes the current page) and closed by
    // the user's 删除任务; the program never sets the current page itself.
    connect(tabs_, &QTabWidget::currentChanged, this, &TaskTabs::showTaskView);
}

QTableView* TaskTabs::createTaskListView() {
    auto* view = new QTableView(window_);
    auto* model = new ContactTableModel(view);
    const int number = static_cast<int>(state_.taskViews.size()) + 1;
    view->setObjectName(QStringLiteral("任务视图%1").arg(number));
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setShowGrid(false);
    view->setSortingEnabled(false);
    view->setWordWrap(false);
    view->setAlternatingRowColors(false);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    view->setPalette(palette);
    view->verticalHeader()->hide();
    // Fixed row heights keep 100,000 rows cheap to lay out and scroll.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
    QHeaderView* header = view->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setSectionsClickable(false);
    // The styles' own minimum (wider on Windows) would widen the 50-pixel columns.
    header->setMinimumSectionSize(20);
    for (int c = 0; c < ContactTableModel::kColumnCount; ++c)
        view->setColumnWidth(c, ContactTableModel::columnWidth(c));
    view->setGeometry(tabs_->x(), tabs_->y() + kTabRowHeight, kViewWidth, kViewHeight);
    view->hide();
    view->raise();  // above the tab control
    state_.taskViews.push_back(view);
    return view;
}

void TaskTabs::appendTaskTab(const QString& keyword) {
    tabs_->addTab(new QWidget(tabs_), keyword);
}

void TaskTabs::removeTaskPage(int page) {
    if (page < 1 || page > static_cast<int>(state_.taskViews.size())) return;
    QTableView* view = state_.taskViews[static_cast<std::size_t>(page - 1)];
    view->hide();
    state_.taskViews.erase(state_.taskViews.begin() + (page - 1));
    if (state_.shownViewNumber == page)
        state_.shownViewNumber = 0;
    else if (state_.shownViewNumber > page)
        --state_.shownViewNumber;
    // Removing the page may change the current one, which shows its view.
    QWidget* pageWidget = tabs_->widget(page);
    tabs_->removeTab(page);
    delete pageWidget;
    view->deleteLater();
}

int TaskTabs::pageOfView(const QTableView* view) const {
    for (std::size_t k = 0; k < state_.taskViews.size(); ++k)
        if (state_.taskViews[k] == view) return static_cast<int>(k) + 1;
    return 0;
}

void TaskTabs::showTaskView() {
    const int page = tabs_->currentIndex();
    auto view = [this](int number) -> QTableView* {
        return (number >= 1 && number <= static_cast<int>(state_.taskViews.size()))
                   ? state_.taskViews[static_cast<std::size_t>(number - 1)]
                   : nullptr;
    };
    if (page <= 0) {
        if (QTableView* v = view(state_.shownViewNumber)) v->hide();
        notice_->show();
        return;
    }
    notice_->hide();
    if (QTableView* v = view(state_.shownViewNumber)) v->hide();
    if (QTableView* v = view(page)) {
        v->show();
        v->raise();
    }
    state_.shownViewNumber = page;
}

ContactTableModel* TaskTabs::modelOf(QTableView* view) {
    return view ? qobject_cast<ContactTableModel*>(view->model()) : nullptr;
}

}  // namespace collector
