#pragma once
// The filter bar above a task view: a text looked for in every column, and
// the switches 只看有手机 (only rows with a mobile number) and 隐藏失败 (no
// failed rows). Esc in a text box that holds text empties it; in an empty
// one it goes on to the window as anywhere else.

#include <QWidget>

class QCheckBox;
class QLineEdit;

namespace collector {

class TaskFilterBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 26;

    explicit TaskFilterBar(QWidget* parent = nullptr);

    QLineEdit* textBox() const { return text_; }
    QCheckBox* mobileOnlyBox() const { return mobileOnly_; }
    QCheckBox* hideFailedBox() const { return hideFailed_; }

signals:
    // On every change of the text or of a switch.
    void filterChanged(const QString& text, bool mobileOnly, bool hideFailed);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void changed();

    QLineEdit* text_;
    QCheckBox* mobileOnly_;
    QCheckBox* hideFailed_;
};

}  // namespace collector
