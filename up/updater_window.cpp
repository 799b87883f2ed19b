/*
 * Builds up's fixed-size window from absolutely placed children, each given the object name its
 * accessor's comment mentions. Updater sets a close guard. closeEvent asks that guard, ignores the
 * close when it returns false, and otherwise emits closing before Qt closes the window. LinkLabel
 * turns a left-button press into its pressed signal.
 */
#include "up/updater_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

namespace collector::up {

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    // The press still goes on to QLabel's own handling.
    if (event->button() == Qt::LeftButton) emit pressed();
    QLabel::mousePressEvent(event);
}

// Only a title, system menu and close button: no minimise or maximise, and a fixed-size frame on
// Windows.
UpdaterWindow::UpdaterWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint) {
    setWindowTitle(QString::fromUtf8("霁隼采集软件自动更新"));
    setFixedSize(442, 186);

    notes_ = new QPlainTextEdit(this);
    notes_->setObjectName(QString::fromUtf8("编辑框1"));
    notes_->setGeometry(8, 0, 424, 112);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QString::fromUtf8("进度条1"));
    progress_->setGeometry(8, 112, 336, 16);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);

    progressText_ = new QLabel(this);
    progressText_->setObjectName(QString::fromUtf8("标签1"));
    progressText_->setGeometry(8, 136, 176, 16);

    manual_ = new LinkLabel(QString::fromUtf8("无法更新，到官方"), this);
    manual_->setObjectName(QString::fromUtf8("标签2"));
    manual_->setGeometry(232, 136, 128, 16);
    manual_->setCursor(Qt::PointingHandCursor);

    ok_ = new QPushButton(QString::fromUtf8("确定"), this);
    ok_->setObjectName(QString::fromUtf8("按钮1"));
    ok_->setGeometry(352, 128, 80, 24);
    ok_->setEnabled(false);
    ok_->setAutoDefault(false);  // it has no action of its own

    // Not started here: Updater connects its timeout to showProgress and starts it, one tick per
    // second.
    clock_ = new QTimer(this);
    clock_->setObjectName(QString::fromUtf8("时钟"));
    clock_->setInterval(1000);

    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape goes through close(), so it meets closeEvent and the guard just as the close box
    // does.
    connect(esc, &QShortcut::activated, this, &QWidget::close);

    // Centred in the primary screen's available area; with no screen the default position stays.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void UpdaterWindow::closeEvent(QCloseEvent* event) {
    // With no guard set, closing is always allowed.
    if (closeGuard_ && !closeGuard_()) {
        event->ignore();
        return;
    }
    emit closing();
    QWidget::closeEvent(event);
}

}  // namespace collector::up
