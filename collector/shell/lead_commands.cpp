/*
 * Turns the row menu's lead entries into lead store calls and dialogs. change() is the shared
 * path: for each selected login ID it sends the lead as the LeadBook holds it to take, release or
 * update. said() then feeds the returned lead back into the book and reports any refusal, and the
 * loop stops at the first refusal. editNote and editNextDate fill their prompt from the first
 * selected row and then change every selected row. mineRows() joins the book's leads owned by me
 * with company names from the open task models, and showMine refills its table on each
 * leadsChanged.
 */
#include "lead_commands.h"

#include <QAction>
#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <set>

#include "contact_filter_model.h"
#include "contact_table_model.h"
#include "export/customer_list.h"
#include "lead_book.h"
#include "message_box.h"
#include "program_state.h"
#include "store/lead_store.h"
#include "task_tabs.h"
#include "view_copy.h"

namespace collector {
namespace {

enum Action { Take, Release, Update };

// Converts with an explicit length, so a view that is not null-terminated is read only up to its
// size.
QString q(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// A history entry's action as the window names it.
QString actionText(const std::string& action) {
    // An action word not in this table is shown as the word itself.
    static const std::pair<const char*, const char*> kTexts[] = {
        {"take", "我来跟进"}, {"release", "放回公共池"}, {"assign", "指派"},
        {"update", "修改"},   {"lapse", "久未跟进，放回公共池"}, {"customer", "已是客户"},
    };
    for (const auto& [word, text] : kTexts)
        if (action == word) return QString::fromUtf8(text);
    return QString::fromStdString(action);
}

}  // namespace

LeadCommands::LeadCommands(ProgramState& state, QWidget* window)
    : QObject(window), state_(state), window_(window) {}

std::vector<std::string> LeadCommands::selectedLogins(QTableView* view) const {
    std::vector<std::string> out;
    const ContactFilterModel* shown = TaskTabs::filterOf(view);
    if (!shown) return out;
    std::set<std::string> seen;
    // Each view row is mapped through the filter to the contacts model's row before the login ID
    // is read. The set drops repeats while out keeps first-seen order: rows A, B, A give [A, B].
    // Empty login IDs are skipped.
    for (int r : selectedViewRows(*view)) {
        const std::string login(shown->contacts()->field(shown->taskRow(r), kLoginId));
        if (!login.empty() && seen.insert(login).second) out.push_back(login);
    }
    return out;
}

bool LeadCommands::firstSelected(QTableView* view, const Lead*& kept) const {
    const auto logins = selectedLogins(view);
    if (logins.empty()) return false;
    // kept is null both when there is no book and when the first login has no lead. True is still
    // returned, so the caller can prompt with a new lead's defaults.
    kept = state_.leadBook ? state_.leadBook->find(logins.front()) : nullptr;
    return true;
}

bool LeadCommands::said(const LeadResult& r, const std::string& loginGbk) {
    // The lead as it is now, whatever became of the change.
    if (state_.leadBook && r.lead.version > 0) state_.leadBook->apply({r.lead});
    // Done gives true with no message; every other outcome shows exactly one box and gives false.
    if (r.outcome == LeadResult::Done) return true;
    const QString who = fromGbk(loginGbk);
    switch (r.outcome) {
    case LeadResult::Held:
        showInfo(QStringLiteral("%1 已由 %2 跟进：只有 %2（或管理员）能修改它。").arg(who, q(r.holder)));
        break;
    case LeadResult::NotOwner:
        showInfo(QStringLiteral("%1 无人跟进：请先点 我来跟进。").arg(who));
        break;
    case LeadResult::Stale: {
        QStringList what;
        for (const auto& c : r.changed) what << q(c);
        showInfo(QStringLiteral("%1 在显示后已被 %2 修改（%3），您的修改没有保存；请看新的内容后再改。")
                     .arg(who, r.lead.changedBy.empty() ? QStringLiteral("团队规则") : q(r.lead.changedBy),
                          what.join(QStringLiteral("，"))));
        break;
    }
    default:
        showInfo(QStringLiteral("%1：%2").arg(who, q(r.error)));
        break;
    }
    return false;
}

void LeadCommands::change(QTableView* view, int action, const LeadEdit* edit) {
    // Without a usable database and lead store nothing happens and nothing is said.
    if (!state_.databaseUsable() || !state_.store().leads()) return;
    // A store out of reach is not waited for here: the window stays usable.
    if (const std::string why = state_.storeUnreachable(); !why.empty()) {
        showInfo(QStringLiteral("数据库现在连不上，线索没有修改：") + q(why));
        return;
    }
    LeadStore& leads = *state_.store().leads();
    for (const std::string& login : selectedLogins(view)) {
        // The lead as shown: a change made meanwhile by someone else is refused.
        const Lead* kept = state_.leadBook ? state_.leadBook->find(login) : nullptr;
        // With no kept lead the store is sent a lead carrying only the login ID, so it compares
        // against a new lead; otherwise a copy of the kept lead.
        Lead shown;
        shown.loginId = login;
        if (kept) shown = *kept;
        // Any action other than Take or Release goes to update and dereferences edit, so an Update
        // caller must pass a non-null edit.
        const LeadResult r = action == Take      ? leads.take(login, &shown)
                             : action == Release ? leads.release(login, &shown)
                                                 : leads.update(login, *edit, &shown);
        // The first refusal ends the loop: with three rows selected and the second refused, the
        // third is never sent.
        if (!said(r, login)) break;
    }
}

void LeadCommands::take(QTableView* view) { change(view, Take, nullptr); }
void LeadCommands::release(QTableView* view) { change(view, Release, nullptr); }

void LeadCommands::setStatus(QTableView* view, int status) {
    // A status index outside [0, kLeadStatusCount) is ignored, e.g. a key beyond the last status.
    if (status < 0 || status >= kLeadStatusCount) return;
    LeadEdit edit;
    edit.status = static_cast<LeadStatus>(status);
    change(view, Update, &edit);
}

void LeadCommands::editNote(QTableView* view) {
    const Lead* kept = nullptr;
    // The prompt starts from the first selected row's note, but the answer is sent as an update to
    // every selected row.
    if (!firstSelected(view, kept)) return;
    bool ok = false;
    const QString note = QInputDialog::getMultiLineText(window_, QStringLiteral("编辑备注"),
                                                        QStringLiteral("备注："), kept ? q(kept->note) : QString(), &ok);
    if (!ok) return;
    LeadEdit edit;
    // Only the note is set, so this update carries the note alone; the other LeadEdit members stay
    // as constructed.
    edit.note = note.toUtf8().toStdString();
    change(view, Update, &edit);
}

void LeadCommands::editNextDate(QTableView* view) {
    const Lead* kept = nullptr;
    if (!firstSelected(view, kept)) return;
    bool ok = false;
    const QString date = QInputDialog::getText(
        window_, QStringLiteral("下次跟进"), QStringLiteral("下次跟进（YYYY-MM-DD，空：不设）："), QLineEdit::Normal,
        kept && !kept->nextDate.empty() ? q(kept->nextDate) : QDate::currentDate().addDays(1).toString(Qt::ISODate),
        &ok);
    if (!ok) return;
    LeadEdit edit;
    // Only trimmed, not checked here. An empty answer is sent as an empty date, which the prompt
    // calls no date.
    edit.nextDate = date.trimmed().toStdString();
    change(view, Update, &edit);
}

void LeadCommands::showHistory(QTableView* view) {
    const auto logins = selectedLogins(view);
    // History is shown for the first selected login ID only.
    if (logins.empty() || !state_.databaseUsable() || !state_.store().leads()) return;
    QStringList lines;
    // Each change becomes one line: the time, who made it (the team rules when nobody is named)
    // and the action. It then gives the owner, the status and the next date before and after, with
    // (无) for an empty owner or date.
    for (const LeadChange& h : state_.store().leads()->leadHistory(logins.front())) {
        lines << QStringLiteral("%1  %2  %3：%4 → %5，%6 → %7，下次跟进 %8 → %9")
                     .arg(QDateTime::fromMSecsSinceEpoch(h.atMs).toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                          h.who.empty() ? QStringLiteral("团队规则") : q(h.who), actionText(h.action),
                          h.fromOwner.empty() ? QStringLiteral("(无)") : q(h.fromOwner),
                          h.toOwner.empty() ? QStringLiteral("(无)") : q(h.toOwner), q(leadStatusText(h.fromStatus)),
                          q(leadStatusText(h.toStatus)), h.fromNext.empty() ? QStringLiteral("(无)") : q(h.fromNext),
                          h.toNext.empty() ? QStringLiteral("(无)") : q(h.toNext));
        // A multi-line note is folded onto one indented line with " / " between its lines.
        if (!h.note.empty()) lines << QStringLiteral("    备注：") + q(h.note).replace(QLatin1Char('\n'), QStringLiteral(" / "));
    }
    if (lines.isEmpty()) lines << QStringLiteral("（还没有跟进记录）");
    // Modal and on the stack: it runs until closed and is then destroyed.
    QDialog dialog(window_);
    dialog.setObjectName(QStringLiteral("跟进记录"));
    dialog.setWindowTitle(QStringLiteral("跟进记录 — ") + fromGbk(logins.front()));
    auto* text = new QPlainTextEdit(lines.join(QLatin1Char('\n')), &dialog);
    text->setReadOnly(true);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(text);
    dialog.resize(640, 320);
    dialog.exec();
}

std::vector<LeadCommands::MineRow> LeadCommands::mineRows() const {
    std::vector<MineRow> out;
    if (!state_.leadBook) return out;
    // The company of each lead from the open pages' rows.
    std::map<std::string, std::string> companies;
    // emplace keeps the first company seen for a login ID; a later page with the same login ID
    // does not replace it.
    for (const auto& t : state_.tasks) {
        if (!t->model) continue;
        for (std::size_t r = 0; r < static_cast<std::size_t>(t->model->rowCount()); ++r) {
            const std::string login(t->model->field(r, kLoginId));
            if (!login.empty()) companies.emplace(login, std::string(t->model->field(r, kCompany)));
        }
    }
    // ISO dates compare as strings in date order, so nextDate <= today marks a lead due when its
    // date uses the same YYYY-MM-DD form.
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    const std::string& me = state_.leadBook->me();
    state_.leadBook->forEach([&](const Lead& l) {
        // Only leads whose owner equals me exactly are listed.
        if (l.owner != me) return;
        const auto c = companies.find(l.loginId);
        out.push_back({l.loginId, c == companies.end() ? std::string() : c->second, leadStatusText(l.status),
                       l.nextDate, l.noteFirstLine(), !l.nextDate.empty() && l.nextDate <= today});
    });
    // Due rows come first, then rows with a date before rows without one, then the earlier date,
    // then the login ID. Two not-due rows, one dated and one undated, put the dated one first.
    std::sort(out.begin(), out.end(), [](const MineRow& a, const MineRow& b) {
        if (a.due != b.due) return a.due;
        if (a.nextDate.empty() != b.nextDate.empty()) return b.nextDate.empty();
        return a.nextDate != b.nextDate ? a.nextDate < b.nextDate : a.loginId < b.loginId;
    });
    return out;
}

QDialog* LeadCommands::showMine() {
    // Owned by the window and deleted when closed, so the returned pointer is valid only while the
    // dialog is open.
    auto* dialog = new QDialog(window_);
    dialog->setObjectName(QStringLiteral("我的跟进"));
    dialog->setWindowTitle(QStringLiteral("我的跟进"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* table = new QTableWidget(dialog);
    table->setObjectName(QStringLiteral("我的跟进列表"));
    table->setColumnCount(5);
    table->setHorizontalHeaderLabels({QStringLiteral("用户账号"), QStringLiteral("公司名称"), QStringLiteral("状态"),
                                      QStringLiteral("下次跟进"), QStringLiteral("备注")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rebuilds every row from mineRows() on each call; setItem gives the table ownership of each
    // item, and every cell of a due row is bold.
    auto fill = [this, table] {
        const auto rows = mineRows();
        table->setRowCount(static_cast<int>(rows.size()));
        for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
            const MineRow& m = rows[static_cast<std::size_t>(i)];
            const QStringList cells = {fromGbk(m.loginId), fromGbk(m.company), q(m.status), q(m.nextDate), q(m.note)};
            for (int c = 0; c < cells.size(); ++c) {
                auto* item = new QTableWidgetItem(cells[c]);
                if (m.due) {
                    QFont bold = item->font();
                    bold.setBold(true);
                    item->setFont(bold);
                }
                table->setItem(i, c, item);
            }
        }
    };
    fill();
    // Kept up to date while open: changes of anyone come through the book.
    if (state_.leadBook) connect(state_.leadBook, &LeadBook::leadsChanged, table, fill);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(table);
    dialog->resize(640, 320);
    dialog->show();
    return dialog;
}

bool LeadCommands::importCustomersFrom(const QString& path, QString& summary) {
    if (!state_.databaseUsable()) return false;
    std::vector<std::string> lines;
    std::string why;
    // On failure the summary is the reason and the book is left as it was.
    if (!collector::importCustomers(state_.store(), path.toUtf8().toStdString(), lines, why)) {
        summary = q(why);
        return false;
    }
    QStringList text;
    for (const auto& l : lines) text << q(l);
    summary = text.join(QLatin1Char('\n'));
    // All the store's leads are re-applied after an import; apply keeps only the newer ones and
    // emits nothing when none changed.
    if (LeadStore* leads = state_.store().leads(); leads && state_.leadBook)
        state_.leadBook->apply(leads->leads());
    return true;
}

void LeadCommands::importCustomers() {
    const QString path = QFileDialog::getOpenFileName(window_, QStringLiteral("导入客户名单"), {},
                                                      QStringLiteral("客户名单 (*.csv *.xlsx)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    QString summary;
    // The summary is shown whether or not the import succeeded.
    importCustomersFrom(path, summary);
    showInfo(summary);
}

void LeadCommands::addToMenu(QMenu& menu, QTableView* view) {
    // Worked out once as the menu is built: a lead store and at least one selected row with a
    // login ID.
    const bool usable = state_.databaseUsable() && state_.store().leads() && !selectedLogins(view).empty();
    QAction* take = menu.addAction(QStringLiteral("我来跟进"), [this, view] { this->take(view); });
    QAction* release = menu.addAction(QStringLiteral("放回公共池"), [this, view] { this->release(view); });
    QMenu* status = menu.addMenu(QStringLiteral("状态"));
    for (int s = 0; s < kLeadStatusCount; ++s) {
        QAction* a = status->addAction(q(leadStatusText(static_cast<LeadStatus>(s))),
                                       [this, view, s] { setStatus(view, s); });
        // Status s gets key s+1 (status 0 is key 1). The shortcut is only shown here; the view's
        // own number keys reach setStatus through TaskTabs.
        a->setShortcut(QKeySequence(Qt::Key_1 + s));
        a->setShortcutContext(Qt::WidgetShortcut);  // the keys themselves are the view's
        a->setShortcutVisibleInContextMenu(true);
    }
    QAction* note = menu.addAction(QStringLiteral("编辑备注…"), [this, view] { editNote(view); });
    QAction* next = menu.addAction(QStringLiteral("下次跟进…"), [this, view] { editNextDate(view); });
    QAction* history = menu.addAction(QStringLiteral("跟进记录…"), [this, view] { showHistory(view); });
    for (QAction* a : {take, release, note, next, history}) a->setEnabled(usable);
    status->setEnabled(usable);
    menu.addSeparator();
    // 我的跟进 needs only the book; the import also needs the store's mayManageLeads().
    menu.addAction(QStringLiteral("我的跟进"), [this] { showMine(); })->setEnabled(state_.leadBook != nullptr);
    menu.addAction(QStringLiteral("导入客户名单…"), [this] { importCustomers(); })
        ->setEnabled(state_.databaseUsable() && state_.store().leads() && state_.store().leads()->mayManageLeads());
}

}  // namespace collector
