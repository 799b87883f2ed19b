/*
 * Presents the task's contact rows as a flat Qt proxy model, filtered and sorted, and keeps it in
 * step with the source model's signals. order_ holds every task row in sort order, which is queue
 * order when unsorted. shown_ is the part of order_ that passes the filters, and viewRows_ maps
 * each task row back to its view row or -1, rebuilt lazily when viewRowsStale_ is set. Filter and
 * sort changes rebuild shown_, while inserted or changed source rows are placed one by one or,
 * past a size limit, merged or rebuilt. recent_ keeps up to 16 filters' shown_ lists.
 */
#include "contact_filter_model.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <QDate>

#include "contact_table_model.h"
#include "lead_book.h"

namespace collector {

namespace {

// A sorted batch of more rows than this is merged in with one reset instead
// of one insertion per row.
constexpr std::size_t kInsertOneByOne = 256;
// A change to more rows than this rebuilds the view.
constexpr int kChangeOneByOne = 512;
// Filters whose rows are kept for going back to them.
constexpr std::size_t kRecentFilters = 16;

// Maps only A to Z to a to z; every other byte, including all from 0x80 up, maps to itself.
constexpr std::array<unsigned char, 256> makeFoldTable() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] =
            static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
}
constexpr std::array<unsigned char, 256> kFold = makeFoldTable();

unsigned char fold(char c) { return kFold[static_cast<unsigned char>(c)]; }

// ASCII letters to lower case; the second byte of a double-byte character
// (which may be a letter's code) is left alone.
std::string foldGbk(std::string text) {
    // A byte from 0x80 up starts a two-byte character, and the second byte may fall in the letter
    // range; skipping it leaves that byte as it is.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            ++i;
        else
            text[i] = static_cast<char>(fold(text[i]));
    }
    return text;
}

// Whether `needle` (folded) stands at character start `at` of `text`.
bool matchesAt(std::string_view text, std::size_t at, std::string_view needle) {
    // `text` must hold needle.size() bytes from `at`; containsInAField checks this before calling.
    for (std::size_t j = 0; j < needle.size(); ++j) {
        const unsigned char n = static_cast<unsigned char>(needle[j]);
        if (n >= 0x80) {
            // A double-byte character compares exactly, both bytes.
            if (text[at + j] != needle[j]) return false;
            // A needle ending in a lone first byte matches once that byte matches.
            if (++j >= needle.size()) return true;  // a cut-off character
            if (text[at + j] != needle[j]) return false;
        } else if (fold(text[at + j]) != n) {
            return false;
        }
    }
    return true;
}

// Whether `needle` (ASCII folded) is in `text`, ASCII letters of `text`
// folded as compared (UTF-8: bytes of other characters compare exactly).
bool containsFolded(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (text.size() < needle.size()) return false;
    // Folding a text byte only changes ASCII letters; bytes of other UTF-8 characters are 0x80 or
    // above and compare exactly.
    for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
        std::size_t j = 0;
        while (j < needle.size() && fold(text[at + j]) == static_cast<unsigned char>(needle[j])) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// Runs on the folded needle, so only lower-case letters are looked for; second bytes of
// double-byte characters are skipped, as in foldGbk.
bool hasAsciiLetter(std::string_view needle) {
    for (std::size_t i = 0; i < needle.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(needle[i]);
        if (c >= 0x80)
            ++i;
        else if (c >= 'a' && c <= 'z')
            return true;
    }
    return false;
}

// Whether byte `at` is a character start within the field that holds it,
// and `length` bytes from there stay inside that field.
bool startsACharacterInOneField(std::string_view text,
                                const std::array<std::uint32_t, kContactFieldCount>& ends,
                                std::size_t at, std::size_t length) {
    // `ends` holds each field's end offset in the row's joined text, and the field holding `at` is
    // the first whose end lies beyond it. With ends 5, 9, ..., at 6 with length 3 ends at 9 and
    // fits the second field; length 4 would run into the third and fails.
    std::size_t begin = 0;
    for (std::uint32_t end : ends) {
        if (at < end) {
            if (at + length > end) return false;
            // Walks from the field's start one character at a time, one or two bytes each. Landing
            // on `at` makes it a character start; stepping past it means `at` is a second byte.
            std::size_t i = begin;
            while (i < at) i += static_cast<unsigned char>(text[i]) >= 0x80 ? 2 : 1;
            return i == at;
        }
        begin = end;
    }
    // An offset past every field end lies in no field.
    return false;
}

// The GBK text search of the program (matches at character starts only),
// ignoring ASCII case, and only within one field. A needle without letters
// is found by the library's byte search, then checked for its place.
bool containsInAField(std::string_view text,
                      const std::array<std::uint32_t, kContactFieldCount>& ends,
                      std::string_view needle, bool caseFolded) {
    const std::size_t m = needle.size();
    if (m == 0) return true;
    if (text.size() < m) return false;
    if (!caseFolded) {
        // Without letters, letter case cannot matter, so each byte match only needs checking for
        // its place; the search resumes at at + 1.
        for (std::size_t at = text.find(needle); at != std::string_view::npos;
             at = text.find(needle, at + 1))
            if (startsACharacterInOneField(text, ends, at, m)) return true;
        return false;
    }
    // Candidates by the library's byte search for either case of the first
    // byte, each then compared ignoring case and checked for its place.
    const char lower = needle[0];
    // The needle is folded, so its first byte is lower case if it is a letter, while the text may
    // hold either case.
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    for (std::size_t from = 0;;) {
        std::size_t at = text.find(lower, from);
        // npos is the largest value, so min picks the earlier hit and stays npos only when neither
        // case is found.
        if (upper != lower) at = std::min(at, text.find(upper, from));
        // A candidate too near the end means every later one is too, so the search stops.
        if (at == std::string_view::npos || at + m > text.size()) return false;
        if (matchesAt(text, at, needle) && startsACharacterInOneField(text, ends, at, m))
            return true;
        from = at + 1;
    }
}

}  // namespace

ContactFilterModel::ContactFilterModel(ContactTableModel* contacts, QObject* parent)
    : QAbstractProxyModel(parent), contacts_(contacts) {
    QAbstractProxyModel::setSourceModel(contacts);
    connect(contacts, &QAbstractItemModel::rowsInserted, this, &ContactFilterModel::onRowsInserted);
    connect(contacts, &QAbstractItemModel::dataChanged, this, &ContactFilterModel::onDataChanged);
    // The proxy reset begins with the source's and ends only after onReset has rebuilt the lists
    // from the reset rows.
    connect(contacts, &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { beginResetModel(); });
    connect(contacts, &QAbstractItemModel::modelReset, this, [this] {
        onReset();
        endResetModel();
        emit viewChanged();
    });
    // The task model inserts, replaces and resets; anything else is taken as
    // a new set of rows.
    auto rebuild = [this] {
        beginResetModel();
        onReset();
        endResetModel();
        emit viewChanged();
    };
    connect(contacts, &QAbstractItemModel::rowsRemoved, this, rebuild);
    connect(contacts, &QAbstractItemModel::rowsMoved, this, rebuild);
    connect(contacts, &QAbstractItemModel::layoutChanged, this, rebuild);
    // Builds order_ and shown_ for the rows the source already holds.
    onReset();
}

int ContactFilterModel::totalRows() const { return contacts_->rowCount(); }

bool ContactFilterModel::filterActive() const {
    const LeadBook* book = contacts_->leadBook();
    // A lead book that hides some statuses filters even when every control is empty.
    return !needle_.empty() || unmatchable_ || mobileOnly_ || hideFailed_ ||
           !(leadFilter_ == LeadFilter{}) || (book && book->anySuppressed());
}

void ContactFilterModel::setLeadFilter(const LeadFilter& filter) {
    // Refreshed on every call, even an unchanged one, so the due test uses the current date.
    today_ = QDate::currentDate().toString(Qt::ISODate).toStdString();
    if (filter == leadFilter_) return;
    leadFilter_ = filter;
    // The cached lists do not record the lead filter they were made under, so they are dropped.
    recent_.clear();
    beginResetModel();
    rebuildShown(false);
    endResetModel();
    emit viewChanged();
}

bool ContactFilterModel::passesLeadFilter(std::size_t row) const {
    const LeadBook* book = contacts_->leadBook();
    // Without a lead book, or with the default filter and nothing hidden, every row passes.
    if (!book || (leadFilter_ == LeadFilter{} && !book->anySuppressed())) return true;
    const Lead* lead = contacts_->lead(row);
    const LeadStatus status = lead ? lead->status : LeadStatus::New;
    // A status of 0 or more asks for exactly that status; a negative one hides the suppressed
    // statuses instead.
    if (leadFilter_.status >= 0 ? static_cast<int>(status) != leadFilter_.status
                                : suppressedLeadStatus(status))
        return false;
    if (leadFilter_.mine && (!lead || lead->owner != book->me())) return false;
    // Unowned also needs a login ID, so a row without one is excluded.
    if (leadFilter_.unowned && ((lead && !lead->owner.empty()) || contacts_->field(row, kLoginId).empty()))
        return false;
    // ISO text dates sort like the dates themselves, so a row is due when its next date is on or
    // before today.
    if (leadFilter_.due && (!lead || lead->nextDate.empty() || lead->nextDate > today_)) return false;
    return true;
}

bool ContactFilterModel::sortable(int column) {
    return (column >= 0 && column < static_cast<int>(kContactFieldCount)) ||
           (column >= ContactTableModel::kLeadColumn && column < ContactTableModel::kColumnCount);
}

std::string_view ContactFilterModel::sortKey(std::size_t row, int column) const {
    // Lead columns are numbered from kLeadColumn. Their text comes from the lead; the other
    // columns come from the contact fields.
    if (column >= ContactTableModel::kLeadColumn)
        return contacts_->leadText(row, column - ContactTableModel::kLeadColumn);
    return contacts_->field(row, static_cast<std::size_t>(column));
}

void ContactFilterModel::setFilter(const QString& text, bool mobileOnly, bool hideFailed) {
    const QString trimmed = text.trimmed();
    if (trimmed == text_ && mobileOnly == mobileOnly_ && hideFailed == hideFailed_) return;
    bool exact = true;
    // exact turns false when the text has characters GBK cannot hold. Such a needle can match no
    // row, hence unmatchable_ below.
    std::string needle = foldGbk(toGbk(trimmed, &exact));
    // Typing on narrows what is shown: only the rows shown can still pass.
    const bool narrowOnly = !unmatchable_ && exact && needle.starts_with(needle_) &&
                            (mobileOnly || !mobileOnly_) && (hideFailed || !hideFailed_);
    text_ = trimmed;
    needle_ = std::move(needle);
    needleHasLetters_ = hasAsciiLetter(needle_);
    {
        const QByteArray u = trimmed.toUtf8();
        needleUtf8_.assign(u.constData(), static_cast<std::size_t>(u.size()));
        // The UTF-8 copy is folded byte by byte for the lead cells; the table leaves bytes from
        // 0x80 alone.
        for (char& c : needleUtf8_) c = static_cast<char>(fold(c));
        // Worked out once here for rows that have no lead entry.
        needleInNewStatus_ = containsFolded(leadStatusText(LeadStatus::New), needleUtf8_);
    }
    unmatchable_ = !exact;
    mobileOnly_ = mobileOnly;
    hideFailed_ = hideFailed;
    beginResetModel();
    // Deleting what was typed comes back to filters just shown: their rows
    // are kept until the rows or the order change.
    const auto cached = std::find_if(recent_.begin(), recent_.end(), [this](const Recent& r) {
        return r.needle == needle_ && r.unmatchable == unmatchable_ &&
               r.mobileOnly == mobileOnly_ && r.hideFailed == hideFailed_;
    });
    // A cached list is reused as it stands; only the reverse map is rebuilt.
    if (cached != recent_.end()) {
        shown_ = cached->shown;
        viewRowsStale_ = true;
    } else {
        rebuildShown(narrowOnly);
        // Only filtered lists are cached, at most 16, dropping the oldest first.
        if (filterActive()) {
            if (recent_.size() >= kRecentFilters) recent_.erase(recent_.begin());
            recent_.push_back({needle_, unmatchable_, mobileOnly_, hideFailed_, shown_});
        }
    }
    endResetModel();
    emit viewChanged();
}

bool ContactFilterModel::matchesText(std::size_t row) const {
    if (unmatchable_) return false;
    if (needle_.empty()) return true;
    if (containsInAField(contacts_->rowText(row), contacts_->fieldEnds(row), needle_, needleHasLetters_))
        return true;
    // The lead cells (UTF-8) of the row's company.
    if (!contacts_->leadBook() || contacts_->field(row, kLoginId).empty()) return false;
    // Reached only for rows with a login ID in a program with a lead book; a row without an entry
    // is matched against the New status text.
    const LeadBook::Entry* entry = contacts_->leadEntry(row);
    if (!entry) return needleInNewStatus_;
    for (int c = 0; c < LeadBook::kColumns; ++c)
        if (containsFolded(LeadBook::cellOf(entry, c), needleUtf8_)) return true;
    return false;
}

bool ContactFilterModel::accepts(std::size_t row) const {
    // The cheap checks run first and the text search last.
    if (hideFailed_ && contacts_->rowFailed(row)) return false;
    if (mobileOnly_ && contacts_->field(row, kMobile).empty()) return false;
    if (!passesLeadFilter(row)) return false;
    return matchesText(row);
}

void ContactFilterModel::rebuildShown(bool narrowOnly) {
    if (!filterActive()) {
        shown_ = order_;
    } else {
        // Either source is a subsequence of order_, so the result keeps the sort order. The new
        // list is built in `out` because `from` may be shown_ itself.
        const std::vector<int>& from = narrowOnly ? shown_ : order_;
        std::vector<int> out;
        out.reserve(narrowOnly ? from.size() : from.size() / 4);
        for (int r : from)
            if (accepts(static_cast<std::size_t>(r))) out.push_back(r);
        shown_.swap(out);
    }
    viewRowsStale_ = true;
}

bool ContactFilterModel::less(int a, int b) const {
    if (sortColumn_ >= 0) {
        const std::string_view fa = sortKey(static_cast<std::size_t>(a), sortColumn_);
        const std::string_view fb = sortKey(static_cast<std::size_t>(b), sortColumn_);
        // Empty cells last, in either order.
        if (fa.empty() != fb.empty()) return fb.empty();
        // GBK byte order: the common characters (GB2312 level 1) by pinyin.
        int c = fa.compare(fb);
        // The comparison is negated, but not the tie-break below, so equal keys stay in queue
        // order in both directions.
        if (sortOrder_ == Qt::DescendingOrder) c = -c;
        if (c != 0) return c < 0;
    }
    return a < b;  // ties keep queue order
}

void ContactFilterModel::sort(int column, Qt::SortOrder order) {
    // An unsortable column, -1 included, means queue order.
    if (!sortable(column)) column = -1;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The selection and the current row stay on their rows.
    const QModelIndexList before = persistentIndexList();
    // Persistent indexes are recorded by task row, which survives the reorder; an invalid index is
    // kept as -1 and restored as invalid.
    std::vector<std::pair<int, int>> kept;  // task row, column
    kept.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& i : before)
        kept.emplace_back(i.isValid() ? shown_[static_cast<std::size_t>(i.row())] : -1, i.column());

    // Built before the reorder. viewRows_ is indexed by task row, so here it serves only as a
    // record of which rows are shown.
    ensureViewRows();  // which rows are shown, by task row
    sortColumn_ = column;
    sortOrder_ = order;
    sortAll();
    // Equal sizes mean every row is shown, so shown_ becomes order_ itself. Otherwise order_ is
    // filtered by the old membership, keeping the filter under the new order.
    if (shown_.size() == order_.size()) {
        shown_ = order_;
    } else {
        std::vector<int> out;
        out.reserve(shown_.size());
        for (int r : order_)
            if (viewRows_[static_cast<std::size_t>(r)] >= 0) out.push_back(r);
        shown_.swap(out);
    }
    viewRowsStale_ = true;
    // Rebuilt so the saved task rows find their new view rows.
    ensureViewRows();

    QModelIndexList after;
    after.reserve(before.size());
    for (const auto& [row, column] : kept)
        after.push_back(row < 0 ? QModelIndex()
                                : createIndex(viewRows_[static_cast<std::size_t>(row)], column));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    emit viewChanged();
}

void ContactFilterModel::cycleSort(int column) {
    if (!sortable(column)) return;
    // Clicking the same column goes ascending, then descending, then back to queue order; another
    // column starts ascending.
    if (column != sortColumn_)
        sort(column, Qt::AscendingOrder);
    else if (sortOrder_ == Qt::AscendingOrder)
        sort(column, Qt::DescendingOrder);
    else
        sort(-1);
}

void ContactFilterModel::ensureViewRows() const {
    if (!viewRowsStale_) return;
    // Every row is -1 unless shown, so viewRows_ also serves as a membership test.
    viewRows_.assign(static_cast<std::size_t>(contacts_->rowCount()), -1);
    for (std::size_t i = 0; i < shown_.size(); ++i)
        viewRows_[static_cast<std::size_t>(shown_[i])] = static_cast<int>(i);
    viewRowsStale_ = false;
}

std::size_t ContactFilterModel::insertPosition(int row) const {
    // The binary search holds because shown_ is kept in less order.
    const auto at = std::lower_bound(shown_.begin(), shown_.end(), row,
                                     [this](int a, int b) { return less(a, b); });
    return static_cast<std::size_t>(at - shown_.begin());
}

void ContactFilterModel::showRow(int row) {
    const std::size_t at = insertPosition(row);
    beginInsertRows({}, static_cast<int>(at), static_cast<int>(at));
    shown_.insert(shown_.begin() + static_cast<std::ptrdiff_t>(at), row);
    viewRowsStale_ = true;
    endInsertRows();
}

void ContactFilterModel::hideRow(int row) {
    ensureViewRows();
    // A row that is not shown is left alone.
    const int at = viewRows_[static_cast<std::size_t>(row)];
    if (at < 0) return;
    beginRemoveRows({}, at, at);
    shown_.erase(shown_.begin() + at);
    viewRowsStale_ = true;
    endRemoveRows();
}

void ContactFilterModel::onRowsInserted(const QModelIndex& parent, int first, int last) {
    // The model is flat, so rows under a parent are ignored.
    if (parent.isValid()) return;
    // The cached lists hold row numbers that change from here on.
    recent_.clear();
    const int count = last - first + 1;
    // Rows added at the end leave every existing number as it was.
    const bool append = first == static_cast<int>(order_.size());
    if (!append) {
        // Rows went in between (another worker's rows in their queue
        // places): the task rows below them moved down; the view keeps its
        // rows, only their numbers in the task change.
        for (int& r : order_)
            if (r >= first) r += count;
        // Every number from first up moves by the same count, so relative order and tie-breaks
        // under less stay as they were: with first 3 and count 2, rows 3, 4, 5 become 5, 6, 7.
        for (int& r : shown_)
            if (r >= first) r += count;
    }
    std::vector<int> added(static_cast<std::size_t>(count));
    std::iota(added.begin(), added.end(), first);
    auto byOrder = [this](int a, int b) { return less(a, b); };
    if (sortColumn_ >= 0) {
        // The new rows are sorted among themselves, then merged into order_, which is already in
        // less order.
        std::sort(added.begin(), added.end(), byOrder);
        const auto middle = static_cast<std::ptrdiff_t>(order_.size());
        order_.insert(order_.end(), added.begin(), added.end());
        std::inplace_merge(order_.begin(), order_.begin() + middle, order_.end(), byOrder);
    } else {
        // Unsorted, order_ lists 0 to n-1 in turn, so the new numbers go in at index `first`.
        order_.insert(order_.begin() + first, added.begin(), added.end());
    }
    viewRowsStale_ = true;

    std::vector<int> accepted;
    accepted.reserve(added.size());
    for (int r : added)
        if (accepts(static_cast<std::size_t>(r))) accepted.push_back(r);
    if (!accepted.empty()) {
        // In queue order shown_ ascends by row number, and after the shift every shown row below
        // the insertion is at least first + count. So lower_bound of `first` finds where the new
        // rows go.
        if (sortColumn_ < 0 && !append) {
            // Queue order: the new rows go before the first shown row below them.
            const auto at = static_cast<int>(
                std::lower_bound(shown_.begin(), shown_.end(), first) - shown_.begin());
            beginInsertRows({}, at, at + static_cast<int>(accepted.size()) - 1);
            shown_.insert(shown_.begin() + at, accepted.begin(), accepted.end());
            endInsertRows();
        } else if (sortColumn_ < 0) {
            // Queue order: the new rows come last, in one insertion.
            const int at = static_cast<int>(shown_.size());
            beginInsertRows({}, at, at + static_cast<int>(accepted.size()) - 1);
            shown_.insert(shown_.end(), accepted.begin(), accepted.end());
            endInsertRows();
        } else if (accepted.size() > kInsertOneByOne) {
            // Over 256 sorted rows are merged in under one reset instead of one insertion signal
            // per row; `accepted` is already sorted, as `added` was.
            beginResetModel();
            const auto mid = static_cast<std::ptrdiff_t>(shown_.size());
            shown_.insert(shown_.end(), accepted.begin(), accepted.end());
            std::inplace_merge(shown_.begin(), shown_.begin() + mid, shown_.end(), byOrder);
            endResetModel();
        } else {
            // Each at its place in the sorted view.
            for (int r : accepted) showRow(r);
        }
    }
    emit viewChanged();
}

void ContactFilterModel::onDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight) {
    if (!topLeft.isValid() || !bottomRight.isValid()) return;
    recent_.clear();
    const int top = topLeft.row();
    const int bottom = bottomRight.row();
    // bottom - top of 512 or more, i.e. 513 rows or more, rebuilds everything; rows 0 to 511 are
    // still handled one by one.
    if (bottom - top >= kChangeOneByOne) {
        beginResetModel();
        onReset();
        endResetModel();
        emit viewChanged();
        return;
    }
    for (int r = top; r <= bottom; ++r) {
        if (sortColumn_ >= 0) {
            // Its sort cell may have changed: its place in the order too.
            const auto it = std::find(order_.begin(), order_.end(), r);
            if (it != order_.end()) order_.erase(it);
            const auto at = std::lower_bound(order_.begin(), order_.end(), r,
                                             [this](int a, int b) { return less(a, b); });
            order_.insert(at, r);
        }
        // hideRow and showRow mark the map stale, so it is checked again for each row.
        ensureViewRows();
        const int viewRow = viewRows_[static_cast<std::size_t>(r)];
        const bool now = accepts(static_cast<std::size_t>(r));
        if (viewRow >= 0 && now) {
            const auto n = static_cast<int>(shown_.size());
            // A shown row stays put when unsorted, or when it still sorts after the row above it
            // and before the row below it. Otherwise it is removed and inserted again at its new
            // place.
            const bool inPlace = sortColumn_ < 0 ||
                                 ((viewRow == 0 || less(shown_[static_cast<std::size_t>(viewRow - 1)], r)) &&
                                  (viewRow == n - 1 || less(r, shown_[static_cast<std::size_t>(viewRow + 1)])));
            if (inPlace) {
                // The whole row is reported, since any of its cells may have changed.
                emit dataChanged(index(viewRow, 0), index(viewRow, columnCount() - 1));
            } else {
                hideRow(r);
                showRow(r);
            }
        } else if (viewRow >= 0) {
            hideRow(r);
        } else if (now) {
            showRow(r);
        }
    }
    emit viewChanged();
}

void ContactFilterModel::sortAll() {
    recent_.clear();
    order_.resize(static_cast<std::size_t>(contacts_->rowCount()));
    std::iota(order_.begin(), order_.end(), 0);
    // Unsorted, the identity order is queue order.
    if (sortColumn_ < 0) return;
    // The cells of the column side by side: the comparisons stay in cache.
    std::vector<std::string_view> keys(order_.size());
    for (std::size_t r = 0; r < keys.size(); ++r)
        keys[r] = sortKey(r, sortColumn_);
    const bool descending = sortOrder_ == Qt::DescendingOrder;
    // Same rule as less, but each key is read once instead of in every comparison.
    std::sort(order_.begin(), order_.end(), [&keys, descending](int a, int b) {
        const std::string_view ka = keys[static_cast<std::size_t>(a)];
        const std::string_view kb = keys[static_cast<std::size_t>(b)];
        if (ka.empty() != kb.empty()) return kb.empty();
        int c = ka.compare(kb);
        if (descending) c = -c;
        return c != 0 ? c < 0 : a < b;
    });
}

void ContactFilterModel::onReset() {
    sortAll();
    // Sorting first gives rebuildShown the order_ it filters.
    rebuildShown(false);
}

QModelIndex ContactFilterModel::index(int row, int column, const QModelIndex& parent) const {
    if (parent.isValid() || row < 0 || column < 0 || row >= static_cast<int>(shown_.size()) ||
        column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex ContactFilterModel::parent(const QModelIndex&) const { return {}; }

int ContactFilterModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int ContactFilterModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ContactTableModel::kColumnCount;
}

bool ContactFilterModel::hasChildren(const QModelIndex& parent) const {
    return !parent.isValid() && !shown_.empty();
}

QModelIndex ContactFilterModel::mapToSource(const QModelIndex& proxyIndex) const {
    if (!proxyIndex.isValid() || proxyIndex.row() >= static_cast<int>(shown_.size())) return {};
    // View row r shows task row shown_[r], with the column passed on unchanged.
    return contacts_->index(shown_[static_cast<std::size_t>(proxyIndex.row())], proxyIndex.column());
}

QModelIndex ContactFilterModel::mapFromSource(const QModelIndex& sourceIndex) const {
    if (!sourceIndex.isValid() || sourceIndex.row() >= contacts_->rowCount()) return {};
    ensureViewRows();
    // -1 marks a hidden row, which maps to an invalid index.
    const int row = viewRows_[static_cast<std::size_t>(sourceIndex.row())];
    return row < 0 ? QModelIndex() : createIndex(row, sourceIndex.column());
}

QVariant ContactFilterModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Column titles do not depend on the rows (an empty view keeps them).
    if (orientation == Qt::Horizontal) return contacts_->headerData(section, orientation, role);
    // Vertical headers come from the base class.
    return QAbstractProxyModel::headerData(section, orientation, role);
}

}  // namespace collector
