#pragma once
// What a task view shows of its task's rows: the rows that pass the filter
// bar (a text found in any column, only rows with a mobile number, no failed
// rows), in queue order or sorted by one column. Only the view changes; the
// rows, their order in the task and in the store stay as they are.
//
// Built for 100,000 rows: the text is searched in the rows' packed GBK text
// without copies, typing one more character searches only the rows shown,
// and the sorted order of all rows is kept, so a new filter on a sorted view
// needs no new sort. Rows that arrive while a task runs go to their place.

#include <QAbstractProxyModel>
#include <string>
#include <vector>

namespace collector {

class ContactTableModel;

class ContactFilterModel : public QAbstractProxyModel {
    Q_OBJECT
public:
    explicit ContactFilterModel(ContactTableModel* contacts, QObject* parent = nullptr);

    // The filter bar's settings. A text holding a character GBK cannot hold
    // matches no row.
    void setFilter(const QString& text, bool mobileOnly, bool hideFailed);
    QString filterText() const { return text_; }
    bool mobileOnly() const { return mobileOnly_; }
    bool hideFailed() const { return hideFailed_; }
    // The lead switches beside them: 我的线索 (mine), 无人跟进 (in the pool),
    // 今天要跟进 (下次跟进 today or before), and one status (-1: any but 勿扰
    // and 已是客户, which are hidden unless chosen).
    struct LeadFilter {
        bool mine = false;
        bool unowned = false;
        bool due = false;
        int status = -1;
        bool operator==(const LeadFilter&) const = default;
    };
    void setLeadFilter(const LeadFilter& filter);
    const LeadFilter& leadFilter() const { return leadFilter_; }
    // Some rows may be hidden: a text or a switch is on.
    bool filterActive() const;

    // Sorts by `column` (0 to 11, or a lead column); a column of -1 (or the untitled one)
    // brings back queue order. Empty cells go last in either order; equal
    // cells keep queue order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int sortColumn() const { return sortColumn_; }
    Qt::SortOrder sortOrder() const { return sortOrder_; }
    // A header click: by this column, then reversed, then queue order again.
    void cycleSort(int column);

    ContactTableModel* contacts() const { return contacts_; }
    // The task's row (0-based) shown as view row `row`.
    std::size_t taskRow(int row) const { return static_cast<std::size_t>(shown_[static_cast<std::size_t>(row)]); }
    // The task's rows shown, in view order.
    const std::vector<int>& shownTaskRows() const { return shown_; }
    int totalRows() const;

    // Whether task row `row` passes the filter.
    bool accepts(std::size_t row) const;

    // QAbstractProxyModel
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

signals:
    // The filter or the sort has changed (the counts may have, too).
    void viewChanged();

private:
    bool less(int a, int b) const;
    bool matchesText(std::size_t row) const;
    bool passesLeadFilter(std::size_t row) const;
    // The text row `row` is sorted by in `column`.
    std::string_view sortKey(std::size_t row, int column) const;
    static bool sortable(int column);
    void rebuildShown(bool narrowOnly);
    void ensureViewRows() const;
    std::size_t insertPosition(int row) const;
    void showRow(int row);
    void hideRow(int row);

    void onRowsInserted(const QModelIndex& parent, int first, int last);
    void onDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight);
    void onReset();
    void sortAll();

    ContactTableModel* contacts_;
    QString text_;
    std::string needle_;        // GBK, ASCII letters folded to lower case
    bool needleHasLetters_ = false;  // searched ignoring ASCII case
    bool unmatchable_ = false;  // the text has a character outside GBK
    bool mobileOnly_ = false;
    bool hideFailed_ = false;
    std::string needleUtf8_;  // the text as UTF-8, ASCII folded (the lead cells)
    bool needleInNewStatus_ = false;  // it is found in 新线索 (companies without a lead)
    LeadFilter leadFilter_;
    std::string today_;       // YYYY-MM-DD when the lead filter was set
    int sortColumn_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;

    std::vector<int> order_;  // every task row, in sort order
    std::vector<int> shown_;  // the rows that pass, in sort order
    // Task row -> view row (-1: hidden); rebuilt when needed.
    mutable std::vector<int> viewRows_;
    mutable bool viewRowsStale_ = true;

    struct Recent {
        std::string needle;
        bool unmatchable, mobileOnly, hideFailed;
        std::vector<int> shown;
    };
    std::vector<Recent> recent_;  // the last filters and their rows
};

}  // namespace collector
