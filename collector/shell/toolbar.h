#pragma once
// The toolbar 工具条_顶部: five flat buttons, each a 32 x 32 image with its
// caption below, no tooltips. A click reports the button's index; the main
// window decides by the caption what to do.

#include <QToolBar>
#include <vector>

class QToolButton;

namespace collector {

class Toolbar : public QToolBar {
    Q_OBJECT
public:
    explicit Toolbar(QWidget* parent = nullptr);

    int buttonCount() const { return static_cast<int>(buttons_.size()); }
    QToolButton* button(int index) const;
    // The caption of button `index`, read afresh from the button.
    QString caption(int index) const;

signals:
    void buttonClicked(int index);

private:
    std::vector<QToolButton*> buttons_;
};

// The toolbar's images, drawn at start-up: 0 search, 1 export, 2 help,
// 3 about, 4 exit.
QPixmap toolbarImage(int index);

}  // namespace collector
