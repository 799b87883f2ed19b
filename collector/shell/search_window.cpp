#include "search_window.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "common/gbk_text.h"
#include "store/keyword_identity.h"
#include "contact_table_model.h"
#include "message_box.h"
#include "program_state.h"
#include "shell_texts.h"
#include "window_geometry.h"

namespace collector {

QString checkKeyword(const QString& keyword, std::string* gbk) {
    if (keyword.isEmpty()) return texts::emptyKeywordText();
    bool exact = false;
    std::string bytes = toGbk(keyword, &exact);
    // A character GBK cannot hold at all, or a GBK character outside GB2312.
    if (!exact || !gbk::isGb2312(bytes)) return texts::keywordOutsideGb2312Text();
    if (isReservedName(bytes)) return texts::reservedKeywordText();
    if (gbk) *gbk = std::move(bytes);
    return {};
}

SearchWindow::SearchWindow(ProgramState& state, Submit submit, QWidget* parent)
    : QDialog(parent), onSubmit_(std::move(submit)) {
    setObjectName(QStringLiteral("搜索窗口"));
    setWindowTitle(texts::searchWindowTitle());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(clientSizeFor(QSize(392, 149)));

    // Created in the window design's order: 按钮2, an1, then the group box
    // with 编辑框1.
    cancel_ = new QPushButton(texts::cancelCaption(), this);
    cancel_->setObjectName(QStringLiteral("按钮2"));
    cancel_->setGeometry(224, 80, 88, 24);
    cancel_->setAutoDefault(false);

    submit_ = new QPushButton(texts::submitCaption(), this);
    submit_->setObjectName(QStringLiteral("an1"));
    submit_->setGeometry(120, 80, 80, 24);
    submit_->setAutoDefault(false);

    group_ = new QGroupBox(texts::searchGroupCaption(), this);
    group_->setObjectName(QStringLiteral("分组框1"));
    group_->setGeometry(32, 8, 288, 56);
    group_->setAlignment(Qt::AlignHCenter);
    QPalette palette = group_->palette();
    palette.setColor(QPalette::WindowText, QColor(128, 0, 0));
    group_->setPalette(palette);

    keyword_ = new QLineEdit(group_);
    keyword_->setObjectName(QStringLiteral("编辑框1"));
    keyword_->setGeometry(16, 16, 256, 24);
    QPalette editPalette = keyword_->palette();
    editPalette.setColor(QPalette::Text, Qt::black);
    keyword_->setPalette(editPalette);
    keyword_->installEventFilter(this);
    keyword_->setFocus();

    connect(submit_, &QPushButton::clicked, this, &SearchWindow::submitSearch);
    connect(cancel_, &QPushButton::clicked, this, &SearchWindow::reject);

    centreOnScreen(this);
    // The window's created step: the stored table names of this opening.
    state.loadStoredTableNames();
}

void SearchWindow::submitSearch() {
    std::string gbk;
    const QString refusal = checkKeyword(keyword_->text(), &gbk);
    if (!refusal.isEmpty()) {
        showInfo(refusal);
        return;
    }
    if (onSubmit_) onSubmit_(gbk);
}

void SearchWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The keyword box takes the keyboard as soon as the window is up.
    activateWindow();
}

bool SearchWindow::eventFilter(QObject* watched, QEvent* event) {
    // Enter submits when the key is released; no other key does anything.
    // Only a release whose press this box received counts: the Enter that
    // dismisses a message box is pressed in the box and released here, and
    // must not submit again (the box would come back at once, in a loop).
    if (watched == keyword_ &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && event->type() == QEvent::KeyPress) {
            enterPressed_ = true;
        } else if (enter && !key->isAutoRepeat()) {
            const bool pressedHere = enterPressed_;
            enterPressed_ = false;
            if (pressedHere) submitSearch();
            return true;
        }
    } else if (watched == keyword_ && event->type() == QEvent::FocusOut) {
        enterPressed_ = false;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace collector
