#pragma once
// The program's message boxes: title "信息：", an OK button, application
// modal and without an owner window.

#include <QString>

namespace collector {

// Shows `text` with the information icon and waits until it is dismissed.
void showInfo(const QString& text);
// The same with `details` (a program's or server's own words, often
// English) behind a 详细信息 button; without details as above.
void showInfo(const QString& text, const QString& details);

// The same without an icon.
void showPlain(const QString& text);

// Asks `text` with the buttons Yes and No (No the default); true for Yes.
bool askYesNo(const QString& text);

}  // namespace collector
