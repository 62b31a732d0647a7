/*
 * Builds and runs the emoticon popup. FormCreate loads the first frame of each GIF in the
 * emoticons folder once, at construction, into Emoticons in listing order. The popup holds a child
 * grid widget whose paint and mouse-release events this object takes through its event filter.
 * Painting draws the lines, then each cell's picture by index row * kColumns + column; a left
 * click maps the point to a cell and hands that file's path to the target input. The popup closes
 * after any click on the grid and when it loses activation.
 */
#include "TqelFormEmoticon.h"

#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>

#include "TqelDataModule.h"

namespace {

// Distance from one cell's start to the next: a 26-pixel cell plus its 1-pixel line, 27.
constexpr int kPitch = TqelFormEmoticon::kCellSize + TqelFormEmoticon::kLineWidth;
// One more line than the cells need closes the right and bottom edges: 15 * 27 + 1 = 406 wide and
// 8 * 27 + 1 = 217 high.
constexpr int kGridWidth = TqelFormEmoticon::kColumns * kPitch + TqelFormEmoticon::kLineWidth;
constexpr int kGridHeight = TqelFormEmoticon::kRows * kPitch + TqelFormEmoticon::kLineWidth;

}  // namespace

TqelFormEmoticon::TqelFormEmoticon(TqelDataModule& dataModule)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), DataModule(dataModule) {
  setObjectName("qelFormEmoticon");
  setWindowRole("qelFormEmoticon");
  setFixedSize(kGridWidth, kGridHeight);
  EmoticonGrid = new QWidget(this);
  EmoticonGrid->setObjectName("EmoticonGrid");
  EmoticonGrid->setGeometry(0, 0, kGridWidth, kGridHeight);
  EmoticonGrid->setMouseTracking(true);
  EmoticonGrid->installEventFilter(this);
  FormCreate();
}

TqelFormEmoticon::~TqelFormEmoticon() = default;

void TqelFormEmoticon::FormCreate() {
  QStringList files;
  TqelDataModule::GetFileList(DataModule.AppPath() + "/emoticons", files, ".gif");
  for (const QString& file : files) {
    // The first frame only: the grid shows stills.
    QImageReader reader(file);
    reader.setDecideFormatFromContent(true);
    Emoticons.push_back({file, QPixmap::fromImage(reader.read())});
  }
}

QRect TqelFormEmoticon::CellRect(int column, int row) {
  // Skips the leading line and the lines between cells; column 2, row 1 gives a 26 by 26 square at
  // (55, 28).
  return QRect(kLineWidth + column * kPitch, kLineWidth + row * kPitch, kCellSize, kCellSize);
}

void TqelFormEmoticon::EmoticonGridDrawCell(QPainter& painter, int column, int row,
                                            const QRect& cell) {
  const std::size_t index = static_cast<std::size_t>(row * kColumns + column);
  // Cells beyond the loaded emoticons, and files that could not be read as a picture, stay empty.
  if (index >= Emoticons.size() || Emoticons[index].Picture.isNull())
    return;
  painter.drawPixmap(
      cell.adjusted(kPictureMargin, kPictureMargin, -kPictureMargin, -kPictureMargin),
      Emoticons[index].Picture);
}

void TqelFormEmoticon::EmoticonGridPaint() {
  QPainter painter(EmoticonGrid);
  painter.fillRect(EmoticonGrid->rect(), Qt::white);
  painter.setPen(QColor(197, 217, 234));
  // Lines lie at multiples of the pitch, from 0 to 405 across and 0 to 216 down, so each cell sits
  // between two of them.
  for (int column = 0; column <= kColumns; ++column)
    painter.drawLine(column * kPitch, 0, column * kPitch, kGridHeight - 1);
  for (int row = 0; row <= kRows; ++row)
    painter.drawLine(0, row * kPitch, kGridWidth - 1, row * kPitch);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column)
      EmoticonGridDrawCell(painter, column, row, CellRect(column, row));
  }
}

void TqelFormEmoticon::EmoticonGridClick(int column, int row) {
  const std::size_t index = static_cast<std::size_t>(row * kColumns + column);
  // The target may have gone with its conversation window; then nothing is inserted.
  const std::shared_ptr<IqelRichEditOle> target = TargetForm.lock();
  if (index < Emoticons.size() && target)
    target->InsertPicture(Emoticons[index].Path);
  // Closes whether or not a picture went in, so a click on an empty cell also dismisses the
  // picker.
  close();
}

void TqelFormEmoticon::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // FormDeactivate: a click anywhere else dismisses the picker.
  if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow())
    close();
}

bool TqelFormEmoticon::eventFilter(QObject* watched, QEvent* event) {
  if (watched != EmoticonGrid)
    return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::Paint) {
    EmoticonGridPaint();
    // Returning true keeps the grid's own painting from running after this one.
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    // A release on the last line (x = 405) divides to column 15, so it is clamped to the last
    // column, 14; the row is clamped the same way (y = 216 gives 8, then 7).
    if (mouse->button() == Qt::LeftButton && EmoticonGrid->rect().contains(at))
      EmoticonGridClick(std::min(at.x() / kPitch, kColumns - 1),
                        std::min(at.y() / kPitch, kRows - 1));
    return true;
  }
  return QWidget::eventFilter(watched, event);
}
