#pragma once
// The status bar 状态条1: two parts, part 0 200 wide with a raised border,
// part 1 250 wide. Written on the UI thread only; worker threads reach it
// through their task's event relay.

#include <QStatusBar>

#include <cstdint>
#include <set>
#include <string>

class QLabel;

namespace collector {

class StatusTextsBar : public QStatusBar {
    Q_OBJECT
public:
    explicit StatusTextsBar(QWidget* parent = nullptr);

    // Writes from many threads are applied in the order they were issued:
    // a writer takes a ticket when it issues its text, and a text older than
    // the one shown is dropped, so the text last written is what shows even
    // when batches of different tasks reach the window out of order.
    static std::uint64_t issueTicket();

    // A write issued now (on the UI thread).
    void setPartText(int part, const QString& text);
    // A write issued earlier, with the ticket it took then, by the task of
    // `owner` (GBK keyword; empty for the window's own texts).
    void setPartText(int part, const QString& text, std::uint64_t ticket,
                     const std::string& owner = {});
    QString partText(int part) const;
    QLabel* part(int index) const;
    // The task whose text part `part` shows (empty: none).
    const std::string& partOwner(int part) const;

    // The tasks collecting members now (GBK keywords): a task whose run
    // ends says 状态：加载完成 only when no other task is still collecting.
    void setCollecting(const std::string& keyword, bool collecting);
    bool othersCollecting(const std::string& keyword) const;

    // The row counts of the task view shown, on the right ("共 N 行",
    // "显示 N 行，共 M 行"); empty on the start page.
    void setRowCountText(const QString& text);
    QString rowCountText() const;

    // Why the store cannot be reached (UTF-8 from the store), shown in red
    // between the parts and the row counts; empty hides it again.
    void setStoreUnreachable(const QString& why);
    QString storeText() const;

private:
    QLabel* parts_[2];
    QLabel* rowCounts_;
    QLabel* store_;
    QString storeWhy_;
    std::uint64_t shownTicket_[2] = {0, 0};
    std::string owner_[2];
    std::set<std::string> collecting_;
};

}  // namespace collector
