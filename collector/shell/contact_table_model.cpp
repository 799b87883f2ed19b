/*
 * Holds a task's contact rows for Qt views, each row packed into one GBK string with the end
 * offset of every field, and adds four lead columns read from a LeadBook by the row's login id.
 * Rows arrive by full replacement (setRows, reload from a store, setPlacedRows) or by merging
 * (appendRows, placeRows), and each of these calls rowsTouched first. positions_ runs parallel to
 * rows_ and holds each row's queue position in ascending order, which placeRows searches to find a
 * row or its insertion point. Failed and new marks are maps keyed by row index, so an insertion in
 * the middle must renumber them. Lead entries are cached per row and rebuilt when the book's
 * generation or the row count changes.
 */
#include "contact_table_model.h"

#ifndef _WIN32
#include <iconv.h>
#endif

#include <QColor>
#include <QDateTime>
#include <QFont>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/gbk_text.h"
#include "lead_book.h"
#include "shell_texts.h"
#include "store/store.h"

namespace collector {

namespace {

// Column widths returned by columnWidth, indexed by column number.
constexpr std::array<int, ContactTableModel::kColumnCount> kWidths = {
    100, 50, 70, 50, 50, 50, 50, 50, 100, 100, 50, 100, 50, 60, 60, 80, 120};
// Titles of the lead columns, indexed by column minus kLeadColumn in headerData.
constexpr std::array<const char*, LeadBook::kColumns> kLeadTitles = {"跟进人", "状态", "下次跟进", "备注"};

}  // namespace

// Converts packed GBK bytes for display; text with no byte of 0x80 or above is plain ASCII, which
// Latin-1 decoding reads byte for byte, so it skips conversion.
QString fromGbk(std::string_view gbkText) {
    bool ascii = true;
    for (unsigned char c : gbkText) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return QString::fromLatin1(gbkText.data(), static_cast<qsizetype>(gbkText.size()));
#ifdef _WIN32
    // No iconv here: gbk::toUtf8 converts by table lookup.
    const std::string utf8 = gbk::toUtf8(gbkText);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
#else
    // Painting converts every visible cell: keep one converter per thread
    // instead of opening one per cell.
    thread_local const iconv_t cd = iconv_open("UTF-8", "GBK");
    // iconv_open failed for this thread, so this and every later call on the thread use the table
    // conversion.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        const std::string utf8 = gbk::toUtf8(gbkText);
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    }
    // The converter is reused across calls, so any shift state left by the previous cell is reset
    // first.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial state
    // A GBK character (at most two bytes) takes at most three UTF-8 bytes.
    QByteArray out(static_cast<qsizetype>(gbkText.size() * 2 + 4), Qt::Uninitialized);
    char* in = const_cast<char*>(gbkText.data());
    std::size_t inLeft = gbkText.size();
    char* outPtr = out.data();
    std::size_t outLeft = static_cast<std::size_t>(out.size());
    while (inLeft > 0) {
        // Any result other than -1 means all remaining input was converted.
        if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) break;  // cannot happen with the size above
        // Covers EILSEQ and EINVAL: skipping one byte lets the loop resume at the next byte
        // instead of stopping the cell.
        ++in;  // an invalid or cut-off sequence: drop the byte, as gbk::toUtf8 does
        --inLeft;
    }
    // The bytes written are the buffer size minus what iconv left unused in outLeft.
    return QString::fromUtf8(out.constData(), out.size() - static_cast<qsizetype>(outLeft));
#endif
}

// When `exact` is given it becomes false if the text held a character GBK cannot hold (an emoji,
// say), since the converted bytes then do not read back to the same UTF-8.
std::string toGbk(const QString& text, bool* exact) {
    const QByteArray utf8 = text.toUtf8();
    const std::string_view utf8View(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    std::string bytes = gbk::fromUtf8(utf8View);
    // The conversion drops what GBK cannot hold; a round trip shows it.
    if (exact) *exact = gbk::toUtf8(bytes) == utf8View;
    return bytes;
}

ContactTableModel::ContactTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// A flat table: any valid parent has no rows.
int ContactTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ContactTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

// Roles are checked in order: alignment, the lead tooltip on lead columns, then the failed and new
// marks, the bold font, lead text, and last the contact field text.
QVariant ContactTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const int column = index.column();
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(columnAlignment(column) | Qt::AlignVCenter);
    // A lead column of a row with no lead entry falls through to the failed or new tooltip below.
    if (role == Qt::ToolTipRole && column >= kLeadColumn) {
        // The whole note and 最后更新 (when, by whom).
        if (const Lead* l = lead(static_cast<std::size_t>(index.row()))) {
            QString tip = QString::fromUtf8(l->note.data(), static_cast<qsizetype>(l->note.size()));
            if (!tip.isEmpty()) tip += QLatin1Char('\n');
            // An empty changedBy is shown as a team rule; the time is formatted in local time from
            // milliseconds since the epoch.
            const QString who = l->changedBy.empty() ? QStringLiteral("团队规则")
                                                     : QString::fromUtf8(l->changedBy.data(),
                                                                         static_cast<qsizetype>(l->changedBy.size()));
            return tip + QStringLiteral("最后更新：%1 %2")
                             .arg(QDateTime::fromMSecsSinceEpoch(l->changedAtMs)
                                      .toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                                  who);
        }
    }
    // A row without a failed mark gets no colours, and a tooltip only if it carries a new mark.
    if (role == Qt::ForegroundRole || role == Qt::BackgroundRole || role == Qt::ToolTipRole) {
        const auto failed = failed_.find(static_cast<std::size_t>(index.row()));
        if (failed == failed_.end()) {
            const auto added = new_.find(static_cast<std::size_t>(index.row()));
            if (role == Qt::ToolTipRole && added != new_.end()) return added->second;
            return {};
        }
        // A failed member's row is greyed and says why, so nobody takes its
        // empty fields for a contact.
        if (role == Qt::ForegroundRole) return QColor(128, 128, 128);
        if (role == Qt::BackgroundRole) return QColor(232, 232, 232);
        return texts::failedRowTip(failed->second);
    }
    // Rows marked new are shown in bold in every column.
    if (role == Qt::FontRole) {
        if (!new_.count(static_cast<std::size_t>(index.row()))) return {};
        QFont bold;
        bold.setBold(true);
        return bold;
    }
    if (role == Qt::DisplayRole && column >= kLeadColumn) {
        const std::string_view text = leadText(static_cast<std::size_t>(index.row()), column - kLeadColumn);
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    // Any column past the contact fields that is not a lead column shows no text.
    if (role != Qt::DisplayRole || column >= static_cast<int>(kContactFieldCount)) return {};
    return fromGbk(field(static_cast<std::size_t>(index.row()), static_cast<std::size_t>(column)));
}

// Only horizontal headers have data; lead titles come from kLeadTitles, the rest from the shared
// title list.
QVariant ContactTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    if (role == Qt::DisplayRole && section >= kLeadColumn)
        return QString::fromUtf8(kLeadTitles[static_cast<std::size_t>(section - kLeadColumn)]);
    if (role == Qt::DisplayRole) return texts::taskViewColumnTitles().at(section);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(columnAlignment(section) | Qt::AlignVCenter);
    return {};
}

// Concatenates the fields and records where each one ends; field i runs from ends[i-1] (0 for the
// first) to ends[i]. Example: fields "ab", "", "c" give text "abc" and ends 2, 2, 3. The record's
// fields are left empty.
ContactTableModel::PackedRow ContactTableModel::pack(ContactRecord&& record) {
    PackedRow row;
    std::size_t size = 0;
    for (const auto& f : record.fields) size += f.size();
    row.text.reserve(size);
    for (std::size_t i = 0; i < kContactFieldCount; ++i) {
        row.text += record.fields[i];
        row.ends[i] = static_cast<std::uint32_t>(row.text.size());
        std::string().swap(record.fields[i]);  // give the memory back as we go
    }
    return row;
}

// Like pack, but leaves the record as it is and writes into an existing row.
void ContactTableModel::packCopy(const ContactRecord& record, PackedRow& into) {
    std::size_t size = 0;
    for (const auto& f : record.fields) size += f.size();
    std::string text;
    text.reserve(size);  // exactly: 100,000 rows keep no slack
    for (std::size_t i = 0; i < kContactFieldCount; ++i) {
        text += record.fields[i];
        into.ends[i] = static_cast<std::uint32_t>(text.size());
    }
    into.text = std::move(text);
}

// Returns a view into the packed text, valid only until rows_ changes; an out-of-range row or
// column gives an empty view.
std::string_view ContactTableModel::field(std::size_t row, std::size_t column) const {
    if (row >= rows_.size() || column >= kContactFieldCount) return {};
    const PackedRow& r = rows_[row];
    const std::uint32_t begin = column == 0 ? 0 : r.ends[column - 1];
    return std::string_view(r.text).substr(begin, r.ends[column] - begin);
}

// Drops every connection from the previous book to this model; a null book detaches lead data.
void ContactTableModel::setLeadBook(LeadBook* book) {
    if (leads_) disconnect(leads_, nullptr, this, nullptr);
    leads_ = book;
    if (!book) return;
    connect(book, &LeadBook::leadsChanged, this, [this](const std::vector<std::string>& logins) {
        if (rows_.empty()) return;
        // An empty list or more than 256 logins repaints every row at once instead of searching
        // the list for each row.
        if (logins.empty() || logins.size() > 256) {
            emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumnCount - 1));
            return;
        }
        // Otherwise only rows whose login id appears in the list are repainted; rows with no login
        // id never match.
        std::vector<std::size_t> changed;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const std::string_view login = field(r, kLoginId);
            if (!login.empty() && std::find(logins.begin(), logins.end(), login) != logins.end())
                changed.push_back(r);
        }
        emitRowsChanged(std::move(changed));
    });
}

// The cache holds one entry pointer per row and is rebuilt whole, for all rows, on the first
// lookup after the book's generation changes or the row count differs.
const LeadBook::Entry* ContactTableModel::leadEntry(std::size_t row) const {
    if (!leads_ || row >= rows_.size()) return nullptr;
    if (!leadCacheValid_ || leadCacheOf_ != leads_->generation() || leadCache_.size() != rows_.size()) {
        leadCache_.resize(rows_.size());
        for (std::size_t r = 0; r < rows_.size(); ++r) leadCache_[r] = leads_->entry(field(r, kLoginId));
        leadCacheOf_ = leads_->generation();
        leadCacheValid_ = true;
    }
    return leadCache_[row];
}

// A row without a login id shows empty lead cells without consulting the book.
std::string_view ContactTableModel::leadText(std::size_t row, int column) const {
    if (!leads_ || field(row, kLoginId).empty()) return {};
    return LeadBook::cellOf(leadEntry(row), column);
}

const Lead* ContactTableModel::lead(std::size_t row) const {
    const LeadBook::Entry* e = leadEntry(row);
    return e ? &e->lead : nullptr;
}

std::string_view ContactTableModel::rowText(std::size_t row) const {
    return row < rows_.size() ? std::string_view(rows_[row].text) : std::string_view();
}

// An out-of-range row gets a shared array of zero offsets, so every field reads as empty.
const std::array<std::uint32_t, kContactFieldCount>& ContactTableModel::fieldEnds(
    std::size_t row) const {
    static const std::array<std::uint32_t, kContactFieldCount> none{};
    return row < rows_.size() ? rows_[row].ends : none;
}

ContactRecord ContactTableModel::record(std::size_t row) const {
    ContactRecord r;
    for (std::size_t c = 0; c < kContactFieldCount; ++c) r[c] = std::string(field(row, c));
    return r;
}

std::vector<ContactRecord> ContactTableModel::records() const {
    std::vector<ContactRecord> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back(record(i));
    return out;
}

// New rows take the positions after the last one: with positions ending at 7, three rows get 8, 9
// and 10; an empty model starts at 1.
void ContactTableModel::appendRows(std::vector<ContactRecord> rows) {
    rowsTouched();
    if (rows.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    rows_.reserve(rows_.size() + rows.size());
    for (auto& r : rows) {
        positions_.push_back(positions_.empty() ? 1 : positions_.back() + 1);
        rows_.push_back(pack(std::move(r)));
    }
    endInsertRows();
}

// Example: rows 9, 3, 5, 4 sort to 3, 4, 5, 9 and give two signals, rows 3 to 5 and row 9; a
// repeated row joins its run because of the <= test.
void ContactTableModel::emitRowsChanged(std::vector<std::size_t> changed) {
    // One change per run of neighbouring rows: two retried rows far apart
    // must not look like a change of every row between them.
    std::sort(changed.begin(), changed.end());
    for (std::size_t i = 0; i < changed.size();) {
        std::size_t j = i;
        while (j + 1 < changed.size() && changed[j + 1] <= changed[j] + 1) ++j;
        emit dataChanged(index(static_cast<int>(changed[i]), 0),
                         index(static_cast<int>(changed[j]), kColumnCount - 1));
        i = j + 1;
    }
}

// Replaces any earlier tip for the row; the mark is tied to the row index.
void ContactTableModel::setRowNew(std::size_t row, const QString& tip) {
    if (row >= rows_.size()) return;
    new_[row] = tip;
    emit dataChanged(index(static_cast<int>(row), 0), index(static_cast<int>(row), kColumnCount - 1));
}

void ContactTableModel::clearNewRows() {
    if (new_.empty()) return;
    new_.clear();
    if (!rows_.empty())
        emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumnCount - 1));
}

// Clearing a row that was not failed changes nothing and emits no signal.
void ContactTableModel::setRowFailed(std::size_t row, bool failed, const QString& reason) {
    if (row >= rows_.size()) return;
    if (failed)
        failed_[row] = reason;
    else if (failed_.erase(row) == 0)
        return;
    emit dataChanged(index(static_cast<int>(row), 0), index(static_cast<int>(row), kColumnCount - 1));
}

QString ContactTableModel::failedReason(std::size_t row) const {
    const auto it = failed_.find(row);
    return it == failed_.end() ? QString() : it->second;
}

// shrink_to_fit frees the old packed rows before the new ones are built, and emptying `rows` frees
// the already emptied records, so both sets are not held at once.
void ContactTableModel::setRows(std::vector<ContactRecord> rows) {
    rowsTouched();
    beginResetModel();
    failed_.clear();
    new_.clear();
    rows_.clear();
    rows_.shrink_to_fit();
    rows_.reserve(rows.size());
    for (auto& r : rows) rows_.push_back(pack(std::move(r)));
    rows = {};
    // A stored table's rows are its positions 1..n (a task with members not
    // worked yet is loaded with setPlacedRows).
    positions_.resize(rows_.size());
    for (std::size_t i = 0; i < positions_.size(); ++i)
        positions_[i] = static_cast<std::uint32_t>(i + 1);
    endResetModel();
}

// The sink sizes rows_ when the store announces its count and packs each delivered record into its
// index; indices past that count are dropped and undelivered rows stay empty. Returns the store's
// count.
std::size_t ContactTableModel::reload(StoredRows& store, const std::string& keyword) {
    rowsTouched();
    // Each row is packed as it comes, into its place.
    struct Packer final : RowSink {
        std::vector<PackedRow>& rows;
        explicit Packer(std::vector<PackedRow>& r) : rows(r) {}
        void begin(std::size_t count) override {
            rows.clear();
            rows.resize(count);
        }
        void row(std::size_t index, ContactRecord& record) override {
            if (index < rows.size()) packCopy(record, rows[index]);
        }
    };
    beginResetModel();
    failed_.clear();
    new_.clear();
    rows_.clear();
    rows_.shrink_to_fit();
    Packer packer(rows_);
    const std::size_t count = store.readRows(keyword, packer);
    // A stored table's rows are its positions 1..n.
    positions_.resize(rows_.size());
    for (std::size_t i = 0; i < positions_.size(); ++i)
        positions_[i] = static_cast<std::uint32_t>(i + 1);
    endResetModel();
    return count;
}

// The stable sort keeps rows of one position in arrival order, so the later one replaces the
// earlier along with its failed mark. Example: positions 5, 3, 5 become rows for 3 and 5, holding
// the second 5.
void ContactTableModel::setPlacedRows(std::vector<PlacedRow> rows) {
    rowsTouched();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PlacedRow& a, const PlacedRow& b) { return a.position < b.position; });
    beginResetModel();
    failed_.clear();
    new_.clear();
    rows_.clear();
    positions_.clear();
    rows_.reserve(rows.size());
    positions_.reserve(rows.size());
    for (PlacedRow& r : rows) {
        if (!positions_.empty() && positions_.back() == r.position) {
            rows_.back() = pack(std::move(r.record));  // the later of two writes
            failed_.erase(rows_.size() - 1);
        } else {
            rows_.push_back(pack(std::move(r.record)));
            positions_.push_back(static_cast<std::uint32_t>(r.position));
        }
        if (r.failed) failed_[rows_.size() - 1] = r.reason;
    }
    endResetModel();
}

// Merges rows into the current ones by position: a known position replaces its row, a new one is
// inserted where its position belongs. Position 0 is skipped.
void ContactTableModel::placeRows(std::vector<PlacedRow> rows) {
    rowsTouched();
    if (rows.empty()) return;
    // The last write of a position wins; positions in ascending order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PlacedRow& a, const PlacedRow& b) { return a.position < b.position; });
    std::vector<PlacedRow> unique;
    unique.reserve(rows.size());
    for (PlacedRow& r : rows) {
        if (r.position == 0) continue;
        if (!unique.empty() && unique.back().position == r.position)
            unique.back() = std::move(r);
        else
            unique.push_back(std::move(r));
    }
    std::vector<std::size_t> changed;
    // Insertions: where (a row number before any insertion) and what.
    std::vector<std::pair<std::size_t, PlacedRow*>> inserts;
    // lower_bound relies on positions_ being ascending, which each loader builds and each
    // insertion below keeps.
    for (PlacedRow& r : unique) {
        const auto at = std::lower_bound(positions_.begin(), positions_.end(),
                                         static_cast<std::uint32_t>(r.position));
        const auto row = static_cast<std::size_t>(at - positions_.begin());
        // The row index is taken before any insertion; the pointer into `unique` stays valid
        // because `unique` is not resized again.
        if (at == positions_.end() || *at != r.position) {
            inserts.emplace_back(row, &r);
            continue;
        }
        // The same row again (another worker's row read back, or the task's
        // own row seen by the store's reader): nothing to show.
        PackedRow packed = pack(std::move(r.record));
        const auto failed = failed_.find(row);
        const bool wasFailed = failed != failed_.end();
        // Same fields, same failed state and same reason: no signal is sent.
        if (packed.text == rows_[row].text && packed.ends == rows_[row].ends &&
            wasFailed == r.failed && (!r.failed || failed->second == r.reason))
            continue;
        rows_[row] = std::move(packed);
        if (r.failed)
            failed_[row] = r.reason;
        else
            failed_.erase(row);
        changed.push_back(row);
    }
    // Changes are signalled before any insertion, while their row numbers still match the model.
    emitRowsChanged(std::move(changed));
    // Each run of rows that go to one place is one insertion; the places
    // move down by the rows inserted before them.
    std::size_t shift = 0;
    // Inserts are in ascending position order, so equal row indices are neighbours. Example:
    // positions 2, 5 and new 3, 4, 7 give inserts at 1, 1, 2; the first block goes at row 1 with
    // count 2, then shift 2 puts 7 at row 4.
    for (std::size_t i = 0; i < inserts.size();) {
        std::size_t j = i;
        while (j + 1 < inserts.size() && inserts[j + 1].first == inserts[i].first) ++j;
        const std::size_t at = inserts[i].first + shift;
        const std::size_t count = j - i + 1;
        beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + count - 1));
        std::vector<PackedRow> packed;
        std::vector<std::uint32_t> places;
        packed.reserve(count);
        for (std::size_t k = i; k <= j; ++k) {
            places.push_back(static_cast<std::uint32_t>(inserts[k].second->position));
            packed.push_back(pack(std::move(inserts[k].second->record)));
        }
        if (at < rows_.size()) {
            // Rows below move down: so do their marks.
            auto moved = [at, count](std::unordered_map<std::size_t, QString>& marks) {
                std::unordered_map<std::size_t, QString> out;
                out.reserve(marks.size());
                for (auto& [row, text] : marks)
                    out.emplace(row >= at ? row + count : row, std::move(text));
                marks.swap(out);
            };
            moved(failed_);
            moved(new_);
        }
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at),
                     std::make_move_iterator(packed.begin()), std::make_move_iterator(packed.end()));
        positions_.insert(positions_.begin() + static_cast<std::ptrdiff_t>(at), places.begin(),
                          places.end());
        for (std::size_t k = i; k <= j; ++k)
            if (inserts[k].second->failed) failed_[at + (k - i)] = inserts[k].second->reason;
        endInsertRows();
        shift += count;
        i = j + 1;
    }
}

// Mobile and address cells are centred, all others left-aligned.
Qt::Alignment ContactTableModel::columnAlignment(int column) {
    return (column == kMobile || column == kAddress) ? Qt::AlignHCenter : Qt::AlignLeft;
}

// Any column outside the table has width 0.
int ContactTableModel::columnWidth(int column) {
    return (column >= 0 && column < kColumnCount) ? kWidths[static_cast<std::size_t>(column)] : 0;
}

}  // namespace collector
