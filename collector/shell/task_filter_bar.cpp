/*
 * Builds the filter bar's widgets, lays them out in one row and turns their changes into two
 * signals. A change of the text or of the first two switches emits filterChanged with all three
 * current values, and a change of a lead switch or of the status choice emits leadFilterChanged
 * with all four. Each signal carries the whole current state rather than just the part that
 * changed, so a receiver can apply it as it comes. An event filter on the text box takes Esc only
 * while the box holds text.
 */
#include "task_filter_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>

#include "shell_texts.h"
#include "store/lead_store.h"

namespace collector {

TaskFilterBar::TaskFilterBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("筛选栏"));
    text_ = new QLineEdit(this);
    text_->setObjectName(QStringLiteral("筛选框"));
    text_->setPlaceholderText(texts::filterPlaceholder());
    text_->setClearButtonEnabled(true);
    text_->installEventFilter(this);
    mobileOnly_ = new QCheckBox(texts::filterMobileOnlyCaption(), this);
    mobileOnly_->setObjectName(QStringLiteral("只看有手机"));
    hideFailed_ = new QCheckBox(texts::filterHideFailedCaption(), this);
    hideFailed_->setObjectName(QStringLiteral("隐藏失败"));

    mine_ = new QCheckBox(QStringLiteral("我的线索"), this);
    mine_->setObjectName(QStringLiteral("我的线索"));
    unowned_ = new QCheckBox(QStringLiteral("无人跟进"), this);
    unowned_->setObjectName(QStringLiteral("无人跟进"));
    due_ = new QCheckBox(QStringLiteral("今天要跟进"), this);
    due_->setObjectName(QStringLiteral("今天要跟进"));
    status_ = new QComboBox(this);
    status_->setObjectName(QStringLiteral("状态选择"));
    // The first entry's data -1 stands for any status; each later entry carries its status number
    // s, so combo index k holds status k - 1.
    status_->addItem(QStringLiteral("全部状态"), -1);
    for (int s = 0; s < kLeadStatusCount; ++s)
        status_->addItem(QString::fromUtf8(leadStatusText(static_cast<LeadStatus>(s))), s);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 1, 0, 3);
    layout->setSpacing(8);
    // The text box gets stretch factor 1, so it takes whatever width the switches and the status
    // choice leave.
    layout->addWidget(text_, 1);
    layout->addWidget(mobileOnly_);
    layout->addWidget(hideFailed_);
    layout->addWidget(mine_);
    layout->addWidget(unowned_);
    layout->addWidget(due_);
    layout->addWidget(status_);

    connect(text_, &QLineEdit::textChanged, this, &TaskFilterBar::changed);
    connect(mobileOnly_, &QCheckBox::toggled, this, &TaskFilterBar::changed);
    connect(hideFailed_, &QCheckBox::toggled, this, &TaskFilterBar::changed);
    connect(mine_, &QCheckBox::toggled, this, &TaskFilterBar::leadChanged);
    connect(unowned_, &QCheckBox::toggled, this, &TaskFilterBar::leadChanged);
    connect(due_, &QCheckBox::toggled, this, &TaskFilterBar::leadChanged);
    connect(status_, &QComboBox::currentIndexChanged, this, &TaskFilterBar::leadChanged);
}

void TaskFilterBar::leadChanged() {
    emit leadFilterChanged(mine_->isChecked(), unowned_->isChecked(), due_->isChecked(),
                           status_->currentData().toInt());
}

void TaskFilterBar::changed() {
    emit filterChanged(text_->text(), mobileOnly_->isChecked(), hideFailed_->isChecked());
}

bool TaskFilterBar::eventFilter(QObject* watched, QEvent* event) {
    // Returning true consumes the key press only when it clears text; with an empty box the event
    // goes through the base filter and on as usual.
    if (watched == text_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !text_->text().isEmpty()) {
        text_->clear();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace collector
