#include "task_filter_bar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>

#include "shell_texts.h"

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

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 1, 0, 3);
    layout->setSpacing(12);
    layout->addWidget(text_, 1);
    layout->addWidget(mobileOnly_);
    layout->addWidget(hideFailed_);

    connect(text_, &QLineEdit::textChanged, this, &TaskFilterBar::changed);
    connect(mobileOnly_, &QCheckBox::toggled, this, &TaskFilterBar::changed);
    connect(hideFailed_, &QCheckBox::toggled, this, &TaskFilterBar::changed);
}

void TaskFilterBar::changed() {
    emit filterChanged(text_->text(), mobileOnly_->isChecked(), hideFailed_->isChecked());
}

bool TaskFilterBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == text_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !text_->text().isEmpty()) {
        text_->clear();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace collector
