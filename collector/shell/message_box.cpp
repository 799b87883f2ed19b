#include "message_box.h"

#include <QMessageBox>

#include "shell_texts.h"

namespace collector {

namespace {

void show(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, texts::messageTitle(), text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace

void showInfo(const QString& text) { show(QMessageBox::Information, text); }

void showPlain(const QString& text) { show(QMessageBox::NoIcon, text); }

bool askYesNo(const QString& text) {
    QMessageBox box(QMessageBox::Question, texts::messageTitle(), text,
                    QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace collector
