/*
 * Sets up the application-wide Chinese texts, font, style sheet and icon, and builds the controls
 * and message boxes that the windows share. Fonts come from one CJK family list at two pixel
 * sizes. Pictures and the style sheet are read from Qt resources.
 */
#include "TConsoleLook.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include <utility>

#include "TQtChinese.h"

namespace {

QFont CjkFont(int pixels) {
  QFont font;
  // SimSun first, for a machine that has it; then the Debian CJK fonts.
  font.setFamilies({"SimSun", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans CJK",
                    "Droid Sans Fallback"});
  font.setPixelSize(pixels);
  return font;
}

}  // namespace

void TConsoleLook::Apply(QApplication& app) {
  // The console speaks Chinese only, so Qt's texts (a line edit's menu, a file dialog) must too,
  // whatever LANG says. Once per application: Apply runs again for every window test.
  TQtChinese::Install(app);
  app.setFont(WindowFont());
  QFile sheet(":/console/console.qss");
  // A style sheet that cannot be opened is skipped, which leaves Qt's default look.
  if (sheet.open(QIODevice::ReadOnly))
    app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
  app.setWindowIcon(Picture("server-icon"));
}

QFont TConsoleLook::WindowFont() {
  return CjkFont(12);
}

QFont TConsoleLook::SmallFont() {
  return CjkFont(11);
}

QIcon TConsoleLook::Picture(const char* name) {
  // For example, "ok" gives :/pictures/ok.png.
  return QIcon(QString(":/pictures/%1.png").arg(QLatin1String(name)));
}

QPushButton* TConsoleLook::PictureButton(QWidget* parent, const char* name, const QString& text,
                                         const char* picture, const QRect& place) {
  auto* button = new QPushButton(Picture(picture), text, parent);
  button->setObjectName(name);
  button->setIconSize({16, 16});
  button->setGeometry(place);
  return button;
}

QLabel* TConsoleLook::Label(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->move(x, y);
  label->adjustSize();
  return label;
}

QMessageBox::StandardButton TConsoleLook::Ask(QWidget* parent, QMessageBox::Icon icon,
                                              const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  SetButtonTexts(box);
  // For a box of standard buttons, exec returns the pressed button's value, which is why the cast
  // is needed.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void TConsoleLook::SetButtonTexts(QMessageBox& box) {
  static const std::pair<QMessageBox::StandardButton, const char*> kTexts[] = {
      {QMessageBox::Yes, "是(&Y)"},
      {QMessageBox::No, "否(&N)"},
      {QMessageBox::Ok, "确定"},
      {QMessageBox::Cancel, "取消"},
  };
  for (const auto& [which, text] : kTexts) {
    // button() gives null for a button the box does not have, so only the box's own buttons are
    // renamed.
    if (QAbstractButton* button = box.button(which))
      button->setText(QString::fromUtf8(text));
  }
}
