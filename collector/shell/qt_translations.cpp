/*
 * Installs Qt's Chinese translation of its own standard texts, taken from the first of three
 * folders that holds it. Returns whether any folder had it.
 */
#include "qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace collector {

bool installQtTranslations(QCoreApplication& app) {
    const QString name = QStringLiteral("qtbase_zh_CN");
    const QString folders[] = {
        QStringLiteral(":/translations"),  // compiled in (collector/shell/CMakeLists.txt)
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
    };
    // The translator is parented to `app`, so once installed it lives as long as the application.
    // When no folder has the file it is deleted.
    auto* translator = new QTranslator(&app);
    for (const QString& folder : folders) {
        if (translator->load(name, folder)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
    }
    delete translator;
    return false;
}

}  // namespace collector
