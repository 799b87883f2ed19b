#pragma once
// The filter bar above a task view: a text looked for in every column, and
// the switches 只看有手机 (only rows with a mobile number) and 隐藏失败 (no
// failed rows), then the lead switches 我的线索, 无人跟进, 今天要跟进 and a
// status choice (勿扰 and 已是客户 are shown only when chosen). Esc in a text box that holds text empties it; in an empty
// one it goes on to the window as anywhere else.

#include <QWidget>

class QCheckBox;
class QComboBox;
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
    QCheckBox* mineBox() const { return mine_; }
    QCheckBox* unownedBox() const { return unowned_; }
    QCheckBox* dueBox() const { return due_; }
    QComboBox* statusBox() const { return status_; }

signals:
    // On every change of the text or of a switch.
    void filterChanged(const QString& text, bool mobileOnly, bool hideFailed);
    // On every change of a lead switch; `status` -1: any (but 勿扰, 已是客户).
    void leadFilterChanged(bool mine, bool unowned, bool due, int status);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void changed();
    void leadChanged();

    QLineEdit* text_;
    QCheckBox* mobileOnly_;
    QCheckBox* hideFailed_;
    QCheckBox* mine_;
    QCheckBox* unowned_;
    QCheckBox* due_;
    QComboBox* status_;
};

}  // namespace collector
