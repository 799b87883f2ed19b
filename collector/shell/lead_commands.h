#pragma once
// What the window does with the team's leads: 我来跟进, 放回公共池, a status
// (the row menu, keys 1-7), the note editor, 下次跟进, 跟进记录…, the page
// 我的跟进 and 导入客户名单…. Each change goes to the store with the lead as
// the window shows it, so a change someone else made meanwhile is not
// overwritten: the refusal is said, and the lead shown anew.

#include <QObject>
#include <string>
#include <vector>

class QDialog;
class QMenu;
class QTableView;
class QTableWidget;
class QWidget;

namespace collector {

class ProgramState;
struct LeadEdit;
struct Lead;
struct LeadResult;

class LeadCommands : public QObject {
    Q_OBJECT
public:
    LeadCommands(ProgramState& state, QWidget* window);

    // The lead entries of a task view's row menu.
    void addToMenu(QMenu& menu, QTableView* view);

    void take(QTableView* view);
    void release(QTableView* view);
    void setStatus(QTableView* view, int status);
    void editNote(QTableView* view);
    void editNextDate(QTableView* view);
    void showHistory(QTableView* view);
    // 我的跟进: my leads across all keywords, those due today first.
    QDialog* showMine();
    void importCustomers();
    // The same with the file chosen already (tests, and the dialog's answer).
    bool importCustomersFrom(const QString& path, QString& summary);

    // My leads' rows as 我的跟进 lists them: login ID (GBK), company (GBK),
    // status, next date; due ones first, then by 下次跟进.
    struct MineRow {
        std::string loginId, company, status, nextDate, note;
        bool due = false;
    };
    std::vector<MineRow> mineRows() const;

private:
    // The login IDs (GBK) of the view's selected rows, each once.
    std::vector<std::string> selectedLogins(QTableView* view) const;
    // The lead of the first selected row as the window shows it (null when
    // none is kept); false when no row is selected.
    bool firstSelected(QTableView* view, const Lead*& kept) const;
    // Shows what became of a change (nothing when done); false when refused.
    bool said(const LeadResult& r, const std::string& loginGbk);
    void change(QTableView* view, int action, const LeadEdit* edit);

    ProgramState& state_;
    QWidget* window_;
};

}  // namespace collector
