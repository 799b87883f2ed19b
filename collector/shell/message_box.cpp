/*
 * Shows the program's message boxes. Each one builds a QMessageBox on the stack with the program's
 * title and runs it with exec, which blocks until the user dismisses it. The overload that takes
 * details falls back to the plain box when the details are empty. askYesNo makes No the default
 * button.
 */
#include "message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTextEdit>

#include "shell_texts.h"
#include "store_texts.h"

namespace collector {

namespace {

// Every box without details and without a question goes through here: one OK button, and
// application modal so no other window takes input meanwhile.
void show(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, texts::messageTitle(), text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace

void showInfo(const QString& text) { show(QMessageBox::Information, text); }

void showInfo(const QString& text, const QString& details) {
    // Empty details would give a useless details button, so the box shows no button beyond OK.
    if (details.isEmpty()) {
        showInfo(text);
        return;
    }
    QMessageBox box(QMessageBox::Information, texts::messageTitle(), text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.setDetailedText(details);
    // Qt's own details button, named as the program names it (after Qt's
    // own handler, which names it anew on every click).
    for (QAbstractButton* b : box.buttons()) {
        // Qt's details button is the only button here with ActionRole; OK has AcceptRole.
        if (box.buttonRole(b) != QMessageBox::ActionRole) continue;
        b->setText(texts::detailsCaption());
        QObject::connect(b, &QAbstractButton::clicked, &box, [b, &box] {
            const auto* shown = box.findChild<QTextEdit*>();
            b->setText(shown && shown->isVisible() ? texts::hideDetailsCaption()
                                                   : texts::detailsCaption());
        });
    }
    box.exec();
}

void showPlain(const QString& text) { show(QMessageBox::NoIcon, text); }

bool askYesNo(const QString& text) {
    QMessageBox box(QMessageBox::Question, texts::messageTitle(), text,
                    QMessageBox::Yes | QMessageBox::No);
    // Enter answers No unless the user picks Yes.
    box.setDefaultButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    // Any result but Yes, closing the box included, comes back false.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace collector
