#pragma once
// Receives the addresses the program hands to the desktop's browser.

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace collector::testing {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url.toString()); }
};

}  // namespace collector::testing
