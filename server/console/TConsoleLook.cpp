#include "TConsoleLook.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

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
  app.setFont(WindowFont());
  QFile sheet(":/console/console.qss");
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
