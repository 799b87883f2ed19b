#pragma once
// The search window 公司信息搜索: a keyword box, 确定提交 and 取消. Opened
// modally; it stays open after a submit with the keyword kept, so several
// keywords can be submitted in a row.

#include <QDialog>
#include <functional>
#include <string>

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace collector {

class ProgramState;

// Why a keyword cannot be searched, or empty when it can. `gbk` receives the
// keyword as GBK bytes.
QString checkKeyword(const QString& keyword, std::string* gbk);

class SearchWindow : public QDialog {
    Q_OBJECT
public:
    using Submit = std::function<void(const std::string& keywordGbk)>;

    // The created step lists the stored table names into `state`.
    SearchWindow(ProgramState& state, Submit submit, QWidget* parent = nullptr);

    QLineEdit* keywordBox() const { return keyword_; }
    QPushButton* submitButton() const { return submit_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Reads 编辑框1; refuses an empty keyword or one outside GB2312 with a
    // message, otherwise hands it on.
    void submitSearch();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    Submit onSubmit_;
    QGroupBox* group_;
    QLineEdit* keyword_;
    QPushButton* submit_;
    QPushButton* cancel_;
    // 编辑框1 received the press of the Enter key now being released (a
    // release whose press went to a message box submits nothing).
    bool enterPressed_ = false;
};

}  // namespace collector
