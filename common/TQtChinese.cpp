#include "TQtChinese.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool TQtChinese::Install(QCoreApplication& app) {
  const QString name = QStringLiteral("QtTranslator");
  auto* translator = app.findChild<QTranslator*>(name);
  if (!translator) {
    // Owned by app; kept as its child even when nothing loads, so the next call finds it.
    translator = new QTranslator(&app);
    translator->setObjectName(name);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_",
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(translator);
  }
  return !translator->isEmpty();
}
