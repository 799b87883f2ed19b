#pragma once
// Copying rows of a task view to the clipboard: the selected rows, in the
// order the view shows them, as tab-separated text with the column titles
// in the first line (a spreadsheet pastes it cell by cell), or just their
// mobile numbers, one per line. Rows go as plain text and as an HTML table.

#include <QString>
#include <vector>

class QTableView;

namespace collector {

class ContactFilterModel;

// The view rows selected in `view`, top to bottom.
std::vector<int> selectedViewRows(const QTableView& view);

// The rows `viewRows` of `model` as tab-separated lines under a title line.
// A tab or line break inside a value becomes a blank, so that every value
// stays in its cell.
QString rowsAsTabSeparated(const ContactFilterModel& model, const std::vector<int>& viewRows);
// The same rows as an HTML table whose cells are marked as text, which
// spreadsheets prefer when pasting (no 13800138000 turned into 1.38E+10).
QString rowsAsHtmlTable(const ContactFilterModel& model, const std::vector<int>& viewRows);
// The non-empty mobile numbers of the rows, one per line.
QString mobileNumbers(const ContactFilterModel& model, const std::vector<int>& viewRows);

// Put the selected rows (or their mobile numbers) of `view` on the
// clipboard; false when nothing is selected (the clipboard is left alone).
bool copySelectedRows(const QTableView& view);
bool copySelectedMobileNumbers(const QTableView& view);

}  // namespace collector
