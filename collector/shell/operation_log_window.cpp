/*
 * Builds a read-only dialog that lists operation records in a six-column table, with the newest
 * record at the top. The table gets one row per record up front, and the rows are filled in by
 * walking the log backwards. A label below the table stands for the empty log and is shown only
 * when there are no records.
 */
#include "operation_log_window.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "contact_table_model.h"
#include "store_texts.h"
#include "window_geometry.h"

namespace collector {
namespace {

// Passes the length explicitly, so the whole std::string is converted without relying on a
// terminating null.
QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The flags leave out ItemIsEditable, so a cell stays uneditable even apart from the table's edit
// triggers.
QTableWidgetItem* cell(const QString& text,
                       Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setTextAlignment(align);
    return item;
}

}  // namespace

OperationLogWindow::OperationLogWindow(const std::vector<OperationRecord>& log, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("操作记录窗口"));
    setWindowTitle(texts::operationLogTitle());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    const QStringList headers = texts::operationLogHeaders();
    // All rows exist before the loop, so each setItem below fills a row that is already there.
    table_ = new QTableWidget(static_cast<int>(log.size()), static_cast<int>(headers.size()), this);
    table_->setObjectName(QStringLiteral("操作记录表"));
    table_->setHorizontalHeaderLabels(headers);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setStretchLastSection(false);
    table_->setWordWrap(false);
    // Newest first: what a team asks about is mostly what happened lately.
    int row = 0;
    // The record index runs backwards while row runs forwards. For a log of 3 records, record 2
    // goes to row 0 and record 0 goes to row 2.
    for (auto r = log.rbegin(); r != log.rend(); ++r, ++row) {
        // atMs is milliseconds since the epoch, shown in local time.
        const QString when = QDateTime::fromMSecsSinceEpoch(r->atMs).toLocalTime().toString(
            QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        table_->setItem(row, 0, cell(when));
        table_->setItem(row, 1, cell(fromUtf8(r->who)));
        table_->setItem(row, 2, cell(fromUtf8(r->machine)));
        table_->setItem(row, 3, cell(texts::operationActionName(r->action)));
        // The keyword is GBK, unlike the UTF-8 who and machine fields.
        table_->setItem(row, 4, cell(fromGbk(r->keyword)));
        table_->setItem(row, 5,
                        cell(QString::number(static_cast<qulonglong>(r->rowsRemoved)),
                             Qt::AlignRight | Qt::AlignVCenter));
    }
    // Widths are measured from the contents before column 4 switches to Stretch.
    table_->resizeColumnsToContents();
    // The keyword takes the room left; the counts stand at the right edge.
    table_->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    // Adds 16 pixels of room to each column; a column measured at 80 becomes 96.
    for (int c = 0; c < table_->columnCount(); ++c)
        table_->setColumnWidth(c, table_->columnWidth(c) + 16);

    empty_ = new QLabel(texts::operationLogEmptyText(), this);
    empty_->setObjectName(QStringLiteral("没有操作记录"));
    // When the log is empty the table stays, with headers only, and this label explains it.
    empty_->setVisible(log.empty());

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button emits rejected, which closes the dialog through reject.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* note = new QLabel(texts::operationLogNote(), this);
    note->setObjectName(QStringLiteral("操作记录说明"));
    note->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addWidget(table_, 1);
    layout->addWidget(empty_);
    layout->addWidget(buttons);
    // The starting size is set before centring, so the dialog is centred at that size.
    resize(720, 360);
    centreOnScreen(this);
}

}  // namespace collector
