#pragma once
// The status bar 状态条1: two parts, part 0 200 wide with a raised border,
// part 1 250 wide. Written on the UI thread only; worker threads reach it
// through their task's event relay.

#include <QStatusBar>

class QLabel;

namespace collector {

class StatusTextsBar : public QStatusBar {
    Q_OBJECT
public:
    explicit StatusTextsBar(QWidget* parent = nullptr);

    void setPartText(int part, const QString& text);
    QString partText(int part) const;
    QLabel* part(int index) const;

private:
    QLabel* parts_[2];
};

}  // namespace collector
