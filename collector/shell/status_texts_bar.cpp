/*
 * Builds the window's status bar from two fixed-width plain-text parts, a hidden red label for
 * store problems that takes the spare width, and a permanent right-aligned row-count label. Writes
 * to the two parts are ordered by tickets from one process-wide atomic counter. Each part
 * remembers the ticket of the text it shows and drops older ones, and records which task wrote it.
 * A set of collecting keywords lets a finishing task ask whether another task still collects. The
 * store label is rebuilt only when the reason changes.
 */
#include "status_texts_bar.h"

#include <QLabel>

#include <atomic>

#include "shell_texts.h"
#include "store_texts.h"

namespace collector {

StatusTextsBar::StatusTextsBar(QWidget* parent) : QStatusBar(parent) {
    setObjectName(QStringLiteral("状态条1"));
    setSizeGripEnabled(false);
    // widths[i] matches parts_[i]: part 0 is 200 wide and raised, part 1 is 250 wide and sunken.
    const int widths[2] = {200, 250};
    for (int i = 0; i < 2; ++i) {
        auto* label = new QLabel(this);
        label->setObjectName(QStringLiteral("状态条1_%1").arg(i));
        label->setFixedWidth(widths[i]);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(i == 0 ? QFrame::Raised : QFrame::Sunken);
        label->setTextFormat(Qt::PlainText);
        parts_[i] = label;
        addWidget(label);
    }
    store_ = new QLabel(this);
    store_->setObjectName(QStringLiteral("状态条1_数据库"));
    store_->setTextFormat(Qt::PlainText);
    store_->setStyleSheet(QStringLiteral("color: #b00000;"));
    store_->hide();
    // Stretch 1 lets the store label take the room left between the two parts and the permanent
    // row counts.
    addWidget(store_, 1);
    rowCounts_ = new QLabel(this);
    rowCounts_->setObjectName(QStringLiteral("状态条1_行数"));
    rowCounts_->setTextFormat(Qt::PlainText);
    rowCounts_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    rowCounts_->setContentsMargins(0, 0, 6, 0);
    addPermanentWidget(rowCounts_);
    // The bar draws no frames of its own around the parts.
    setStyleSheet(QStringLiteral("QStatusBar::item { border: none; }"));
    parts_[0]->setText(texts::statusAtStart());
}

std::uint64_t StatusTextsBar::issueTicket() {
    // One counter for the whole process, so tickets from any thread compare. fetch_add returns the
    // old value: the first ticket is 1, then 2, 3 and so on.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

void StatusTextsBar::setPartText(int part, const QString& text) {
    // A fresh ticket outranks every text issued before it. A task's write that took ticket 5 and
    // arrives after this write took 9 is dropped.
    setPartText(part, text, issueTicket());
}

void StatusTextsBar::setPartText(int part, const QString& text, std::uint64_t ticket,
                                 const std::string& owner) {
    if (part != 0 && part != 1) return;
    // Equal tickets pass, so a writer may replace its own text. With 7 shown, a text with ticket 6
    // is dropped and one with 7 or 8 is applied.
    if (ticket < shownTicket_[part]) return;  // a newer text is already shown
    shownTicket_[part] = ticket;
    owner_[part] = owner;
    parts_[part]->setText(text);
}

const std::string& StatusTextsBar::partOwner(int part) const {
    // A static empty string, so a reference can still be returned for a part number out of range.
    static const std::string none;
    return (part == 0 || part == 1) ? owner_[part] : none;
}

void StatusTextsBar::setCollecting(const std::string& keyword, bool collecting) {
    if (collecting)
        collecting_.insert(keyword);
    else
        collecting_.erase(keyword);
}

bool StatusTextsBar::othersCollecting(const std::string& keyword) const {
    // count() on a set is 0 or 1, so this is true only when some other keyword is in the set. With
    // {a, b}, asking for a gives 2 > 1, true. With {a}, 1 > 1 is false. With an empty set, 0 > 0
    // is false.
    return collecting_.size() > collecting_.count(keyword);
}

void StatusTextsBar::setRowCountText(const QString& text) { rowCounts_->setText(text); }

void StatusTextsBar::setStoreUnreachable(const QString& why) {
    // Repeated reports of the same reason leave the label untouched. An empty reason hides it.
    if (why == storeWhy_) return;
    storeWhy_ = why;
    // Plain words; libpq's own are not shown here.
    store_->setText(why.isEmpty() ? QString()
                                  : texts::storeUnreachableText(texts::connectionProblemText(
                                        why.toUtf8().toStdString())));
    // The tooltip carries the same words, so the full text can still be read on hover.
    store_->setToolTip(store_->text());
    store_->setVisible(!why.isEmpty());
}

QString StatusTextsBar::storeText() const { return store_->text(); }
QString StatusTextsBar::rowCountText() const { return rowCounts_->text(); }

QString StatusTextsBar::partText(int part) const {
    return (part == 0 || part == 1) ? parts_[part]->text() : QString();
}

QLabel* StatusTextsBar::part(int index) const {
    return (index == 0 || index == 1) ? parts_[index] : nullptr;
}

}  // namespace collector
