// Rows placed by their queue position, as workers sharing a keyword write
// them in any order: the task model keeps queue order, replaces a written row
// in place, ignores a row seen again, keeps failed marks on their rows; the
// filtered and sorted view on it takes rows inserted in between without
// starting over. QAbstractItemModelTester watches both models.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <algorithm>
#include <numeric>
#include <random>

#include "shell/contact_filter_model.h"
#include "shell/contact_table_model.h"
#include "shell_test_support.h"

namespace collector {
namespace {

ContactRecord recordAt(std::size_t position, const std::string& tag = "a") {
    ContactRecord r;
    for (std::size_t f = 0; f < kContactFieldCount; ++f)
        r[f] = tag + std::to_string(position) + "." + std::to_string(f);
    // Sorting by 公司名称 gives the reverse of queue order; 移动电话 only on
    // even positions.
    r[kCompany] = "c" + std::to_string(1000 - position);
    r[kMobile] = position % 2 == 0 ? "1380000" + std::to_string(1000 + position) : "";
    return r;
}

ContactTableModel::PlacedRow placed(std::size_t position, const std::string& tag = "a",
                                    bool failed = false) {
    return {position, recordAt(position, tag), failed, failed ? QStringLiteral("why") : QString()};
}

std::vector<std::size_t> positionsOf(const ContactTableModel& m) {
    std::vector<std::size_t> out;
    for (int r = 0; r < m.rowCount(); ++r) out.push_back(m.positionOf(static_cast<std::size_t>(r)));
    return out;
}

// The positions the view shows, top to bottom.
std::vector<std::size_t> shownPositions(const ContactFilterModel& f) {
    std::vector<std::size_t> out;
    for (int r = 0; r < f.rowCount(); ++r) out.push_back(f.contacts()->positionOf(f.taskRow(r)));
    return out;
}

struct Case {
    const char* name;
    int sortColumn;     // -1: queue order
    bool mobileOnly;
    std::size_t batch;  // rows per placeRows call
};

class PlacedRows : public ::testing::TestWithParam<Case> {};

TEST_P(PlacedRows, RowsInAnyOrderEndInQueueOrderInTheModelAndTheView) {
    testing::qtApp();
    const Case c = GetParam();
    ContactTableModel model;
    ContactFilterModel view(&model);
    QAbstractItemModelTester t1(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t2(&view, QAbstractItemModelTester::FailureReportingMode::Fatal);
    if (c.sortColumn >= 0) view.sort(c.sortColumn);
    view.setFilter({}, c.mobileOnly, false);
    // A page opened with rows 1..3 and 10, then 40 members written by workers
    // in a shuffled order, some failed, some written twice.
    model.setPlacedRows({placed(1), placed(2), placed(3, "a", true), placed(10)});
    std::vector<std::size_t> order(40);
    std::iota(order.begin(), order.end(), std::size_t{1});
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<ContactTableModel::PlacedRow> batch;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t p = order[i];
        batch.push_back(placed(p, "b", p % 7 == 0));
        if (batch.size() == c.batch || i + 1 == order.size()) {
            model.placeRows(std::move(batch));
            batch.clear();
        }
    }
    std::vector<std::size_t> all(40);
    std::iota(all.begin(), all.end(), std::size_t{1});
    ASSERT_EQ(positionsOf(model), all);
    for (std::size_t p = 1; p <= 40; ++p) {
        EXPECT_EQ(model.record(p - 1), recordAt(p, "b")) << p;
        EXPECT_EQ(model.rowFailed(p - 1), p % 7 == 0) << p;
    }
    // The view: the rows that pass, in its order.
    std::vector<std::size_t> expected;
    for (std::size_t p : all)
        if (!c.mobileOnly || p % 2 == 0) expected.push_back(p);
    if (c.sortColumn == kCompany) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(shownPositions(view), expected);
}

INSTANTIATE_TEST_SUITE_P(Views, PlacedRows,
                         ::testing::Values(Case{"QueueOrderOneByOne", -1, false, 1},
                                           Case{"QueueOrderInBatches", -1, false, 6},
                                           Case{"FilteredInBatches", -1, true, 5},
                                           Case{"SortedOneByOne", kCompany, false, 1},
                                           Case{"SortedFilteredInBatches", kCompany, true, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlacedRowsModel, ARowSeenAgainChangesNothingAndAReplacedRowKeepsItsPlace) {
    testing::qtApp();
    ContactTableModel model;
    model.setRows({recordAt(1), recordAt(2), recordAt(3)});
    EXPECT_EQ(positionsOf(model), (std::vector<std::size_t>{1, 2, 3}));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.placeRows({placed(2), placed(1)});
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    // A retried member: replaced where it stands, failed mark and all.
    model.placeRows({placed(2, "retry", true)});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.record(1), recordAt(2, "retry"));
    EXPECT_TRUE(model.rowFailed(1));
    // Two writes of one position in a batch: the later one.
    model.placeRows({placed(5, "x"), placed(5, "y"), placed(4)});
    EXPECT_EQ(positionsOf(model), (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(model.record(4), recordAt(5, "y"));
    // A row in front moves the failed mark down with its row.
    ContactTableModel gaps;
    gaps.setPlacedRows({placed(3, "a", true), placed(6)});
    gaps.placeRows({placed(1)});
    EXPECT_FALSE(gaps.rowFailed(0));
    EXPECT_TRUE(gaps.rowFailed(1));
    EXPECT_EQ(gaps.failedReason(1), QStringLiteral("why"));
    EXPECT_EQ(positionsOf(gaps), (std::vector<std::size_t>{1, 3, 6}));
}

}  // namespace
}  // namespace collector
