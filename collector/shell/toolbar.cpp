/*
 * Builds the fixed toolbar: one flat, focusless button per caption, each with its drawn image and
 * the caption under it. Each click is forwarded as buttonClicked with the button's position.
 * button and caption look buttons up by that position and answer null or an empty string outside
 * it.
 */
#include "toolbar.h"

#include <QToolButton>

#include "shell_texts.h"

namespace collector {

Toolbar::Toolbar(QWidget* parent) : QToolBar(parent) {
    setObjectName(QStringLiteral("工具条_顶部"));
    setMovable(false);
    setFloatable(false);
    setIconSize(QSize(32, 32));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // Flat, without the bar's own bottom line.
    setStyleSheet(QStringLiteral("QToolBar { border: none; }"));

    const QString captions[] = {texts::customerServiceCaption(), texts::exportCaption(),
                                texts::helpCaption(), texts::aboutCaption(),
                                texts::exitCaption()};
    // Index i picks both the caption and toolbarImage(i), so the captions array and the image
    // indexes 0 to 4 must stay in the same order.
    for (int i = 0; i < 5; ++i) {
        auto* b = new QToolButton(this);
        b->setObjectName(QStringLiteral("工具条_顶部_%1").arg(i));
        b->setText(captions[i]);
        b->setIcon(QIcon(toolbarImage(i)));
        b->setIconSize(QSize(32, 32));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setToolTip(QString());
        // i is captured by value, so each button reports its own index.
        connect(b, &QToolButton::clicked, this, [this, i] { emit buttonClicked(i); });
        addWidget(b);
        buttons_.push_back(b);
    }
}

QToolButton* Toolbar::button(int index) const {
    return (index >= 0 && index < buttonCount()) ? buttons_[static_cast<std::size_t>(index)]
                                                 : nullptr;
}

QString Toolbar::caption(int index) const {
    const QToolButton* b = button(index);
    return b ? b->text() : QString();
}

}  // namespace collector
