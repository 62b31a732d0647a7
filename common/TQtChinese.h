#pragma once

class QCoreApplication;

// The programs with windows speak Chinese only, so Qt's own texts (message box buttons, an
// edit's menu, the colour and file dialogs) must too, whatever LANG says: Qt's Chinese
// translation, where it is installed (Debian's qt6-translations-l10n). Qt Core only, beside
// TGbkText.
class TQtChinese {
 public:
  // Loads and installs it once per application (a second call, as every window test makes,
  // changes nothing). False when the translation is not installed; the programs then set the
  // texts they rely on themselves.
  static bool Install(QCoreApplication& app);
};
