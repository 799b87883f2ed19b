#pragma once
// The window of up, "霁隼采集软件自动更新": release notes, progress bar,
// progress text, the manual download link and the button that the end of the
// download enables.

#include <QLabel>
#include <QWidget>

#include <functional>

class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace collector::up {

// A label that reports a press of the left mouse button.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void pressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class UpdaterWindow : public QWidget {
    Q_OBJECT
public:
    UpdaterWindow();

    QPlainTextEdit* notesBox() const { return notes_; }       // 编辑框1
    QProgressBar* progressBar() const { return progress_; }   // 进度条1
    QLabel* progressLabel() const { return progressText_; }   // 标签1
    LinkLabel* manualLink() const { return manual_; }         // 标签2
    QPushButton* okButton() const { return ok_; }             // 按钮1
    QTimer* clock() const { return clock_; }                  // 时钟

    // Asked when the window is about to close; false keeps it open.
    void setCloseGuard(std::function<bool()> guard) { closeGuard_ = std::move(guard); }

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPlainTextEdit* notes_;
    QProgressBar* progress_;
    QLabel* progressText_;
    LinkLabel* manual_;
    QPushButton* ok_;
    QTimer* clock_;
    std::function<bool()> closeGuard_;
};

}  // namespace collector::up
