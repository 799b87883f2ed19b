/*
 * Turns a task view's selection into clipboard contents. selectedViewRows collects row numbers in
 * the view's filtered and sorted order. Each formatter maps a view row through taskRow to the
 * task's row and reads its fields from the contact model behind the filter. copySelectedRows puts
 * a tab-separated text and an HTML table into one QMimeData, so the pasting program can take
 * either format. copySelectedMobileNumbers puts plain text only.
 */
#include "view_copy.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QTableView>
#include <algorithm>

#include "contact_filter_model.h"
#include "contact_table_model.h"
#include "shell_texts.h"

namespace collector {

namespace {

// Decodes a GBK field and turns tab, CR and LF into blanks. A value such as "a<tab>b" thus cannot
// add a column or a line to the copied text.
QString cellText(std::string_view gbk) {
    QString text = fromGbk(gbk);
    for (QChar& c : text)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            c = QLatin1Char(' ');
    return text;
}

// Null when the view's model is not a ContactFilterModel, which the copy functions treat as
// nothing to copy.
const ContactFilterModel* filterOf(const QTableView& view) {
    return qobject_cast<const ContactFilterModel*>(view.model());
}

}  // namespace

std::vector<int> selectedViewRows(const QTableView& view) {
    std::vector<int> rows;
    const QItemSelectionModel* selection = view.selectionModel();
    if (!selection) return rows;
    // By ranges: Ctrl+A on 100,000 rows is one range, not 1.3 million cells.
    for (const QItemSelectionRange& range : selection->selection())
        for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(r);
    // Ranges may come in any order and may overlap. For example, 5-9 and 7-12 give 7, 8 and 9
    // twice; sorting and removing duplicates leaves each row once, top to bottom.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

QString rowsAsTabSeparated(const ContactFilterModel& model, const std::vector<int>& viewRows) {
    const ContactTableModel& contacts = *model.contacts();
    QStringList titles = texts::taskViewColumnTitles();
    titles.resize(static_cast<qsizetype>(kContactFieldCount));  // not the untitled column
    QString out = titles.join(QLatin1Char('\t'));
    out += QLatin1Char('\n');
    for (int viewRow : viewRows) {
        // A row number outside 0 to rowCount()-1 is skipped rather than mapped.
        if (viewRow < 0 || viewRow >= model.rowCount()) continue;
        // taskRow turns the view's row, after filtering and sorting, into the task's own row,
        // which field reads from.
        const std::size_t row = model.taskRow(viewRow);
        for (std::size_t c = 0; c < kContactFieldCount; ++c) {
            if (c > 0) out += QLatin1Char('\t');
            out += cellText(contacts.field(row, c));
        }
        out += QLatin1Char('\n');
    }
    return out;
}

QString rowsAsHtmlTable(const ContactFilterModel& model, const std::vector<int>& viewRows) {
    const ContactTableModel& contacts = *model.contacts();
    // Every cell as text ("@"): a spreadsheet keeps 012345 and 13800138000
    // as they are instead of taking them for numbers.
    const QString cellStart = QStringLiteral("<td style=\"mso-number-format:'\\@'\">");
    QString out = QStringLiteral("<html><body><table><tr>");
    const QStringList titles = texts::taskViewColumnTitles();
    // titles.at needs at least kContactFieldCount titles.
    for (std::size_t c = 0; c < kContactFieldCount; ++c)
        out += QStringLiteral("<th>") + titles.at(static_cast<qsizetype>(c)).toHtmlEscaped() +
               QStringLiteral("</th>");
    out += QStringLiteral("</tr>");
    for (int viewRow : viewRows) {
        if (viewRow < 0 || viewRow >= model.rowCount()) continue;
        const std::size_t row = model.taskRow(viewRow);
        out += QStringLiteral("<tr>");
        for (std::size_t c = 0; c < kContactFieldCount; ++c)
            out += cellStart + cellText(contacts.field(row, c)).toHtmlEscaped() + QStringLiteral("</td>");
        out += QStringLiteral("</tr>");
    }
    return out + QStringLiteral("</table></body></html>");
}

QString mobileNumbers(const ContactFilterModel& model, const std::vector<int>& viewRows) {
    QString out;
    for (int viewRow : viewRows) {
        if (viewRow < 0 || viewRow >= model.rowCount()) continue;
        const std::string_view mobile = model.contacts()->field(model.taskRow(viewRow), kMobile);
        // A row without a mobile number adds no empty line.
        if (mobile.empty()) continue;
        out += cellText(mobile);
        out += QLatin1Char('\n');
    }
    return out;
}

bool copySelectedRows(const QTableView& view) {
    const ContactFilterModel* model = filterOf(view);
    const std::vector<int> rows = selectedViewRows(view);
    if (!model || rows.empty()) return false;
    // setMimeData hands ownership of data to the clipboard.
    auto* data = new QMimeData;
    data->setText(rowsAsTabSeparated(*model, rows));
    data->setHtml(rowsAsHtmlTable(*model, rows));
    QGuiApplication::clipboard()->setMimeData(data);
    return true;
}

bool copySelectedMobileNumbers(const QTableView& view) {
    const ContactFilterModel* model = filterOf(view);
    const std::vector<int> rows = selectedViewRows(view);
    if (!model || rows.empty()) return false;
    const QString numbers = mobileNumbers(*model, rows);
    // When none of the selected rows has a mobile number, the result is false and the clipboard
    // keeps what it held.
    if (numbers.isEmpty()) return false;
    QGuiApplication::clipboard()->setText(numbers);
    return true;
}

}  // namespace collector
