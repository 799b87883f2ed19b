#include "contact_table_model.h"

#include <array>

#include "common/gbk_text.h"
#include "shell_texts.h"

namespace collector {

namespace {

constexpr std::array<int, ContactTableModel::kColumnCount> kWidths = {
    100, 50, 70, 50, 50, 50, 50, 50, 100, 100, 50, 100, 50};

}  // namespace

QString fromGbk(const std::string& gbkText) {
    bool ascii = true;
    for (unsigned char c : gbkText) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return QString::fromLatin1(gbkText.data(), static_cast<qsizetype>(gbkText.size()));
    const std::string utf8 = gbk::toUtf8(gbkText);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string toGbk(const QString& text, bool* exact) {
    const QByteArray utf8 = text.toUtf8();
    const std::string_view utf8View(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    std::string bytes = gbk::fromUtf8(utf8View);
    // The conversion drops what GBK cannot hold; a round trip shows it.
    if (exact) *exact = gbk::toUtf8(bytes) == utf8View;
    return bytes;
}

ContactTableModel::ContactTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int ContactTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ContactTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant ContactTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const int column = index.column();
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(columnAlignment(column) | Qt::AlignVCenter);
    if (role != Qt::DisplayRole || column >= static_cast<int>(kContactFieldCount)) return {};
    return fromGbk(rows_[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(column)]);
}

QVariant ContactTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    if (role == Qt::DisplayRole) return texts::taskViewColumnTitles().at(section);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(columnAlignment(section) | Qt::AlignVCenter);
    return {};
}

void ContactTableModel::appendRows(std::vector<ContactRecord> rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    if (rows_.empty()) {
        rows_ = std::move(rows);
    } else {
        rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
                     std::make_move_iterator(rows.end()));
    }
    endInsertRows();
}

void ContactTableModel::setRows(std::vector<ContactRecord> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

Qt::Alignment ContactTableModel::columnAlignment(int column) {
    return (column == kMobile || column == kAddress) ? Qt::AlignHCenter : Qt::AlignLeft;
}

int ContactTableModel::columnWidth(int column) {
    return (column >= 0 && column < kColumnCount) ? kWidths[static_cast<std::size_t>(column)] : 0;
}

}  // namespace collector
