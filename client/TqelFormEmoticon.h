#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "qel/qelImCore.h"

class TqelDataModule;

// The emoticon picker: a borderless popup with a grid of the GIF files of the emoticons
// folder. A choice inserts the picture into the input of the conversation window that opened
// the picker last (its target); a choice, a click elsewhere or Esc closes it. One for the
// whole client, loaded once at start. UI thread only.
class TqelFormEmoticon : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kColumns = 15;
  static constexpr int kRows = 8;
  static constexpr int kCellSize = 26;
  static constexpr int kLineWidth = 1;
  static constexpr int kPictureMargin = 2;  // the picture is stretched into the cell less this

  explicit TqelFormEmoticon(TqelDataModule& dataModule);
  ~TqelFormEmoticon() override;

  // The input (its picture support) of the conversation window the next choice goes to; set
  // before each showing.
  void SetTargetForm(std::weak_ptr<IqelRichEditOle> input) { TargetForm = std::move(input); }
  std::shared_ptr<IqelRichEditOle> GetTargetForm() const { return TargetForm.lock(); }
  // Every emoticon file loaded, in the order of the folder's listing (also those beyond the
  // grid's 120 cells, which are never shown).
  qsizetype EmoticonCount() const { return static_cast<qsizetype>(Emoticons.size()); }
  const QString& EmoticonPath(qsizetype index) const { return Emoticons.at(index).Path; }
  // The grid's cell rectangle at column and row, in the picker's coordinates.
  static QRect CellRect(int column, int row);

  void EmoticonGridClick(int column, int row);

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TEmoticon {
    QString Path;
    QPixmap Picture;  // the file's first frame
  };

  void FormCreate();
  void EmoticonGridDrawCell(QPainter& painter, int column, int row, const QRect& cell);
  void EmoticonGridPaint();

  TqelDataModule& DataModule;
  std::vector<TEmoticon> Emoticons;
  std::weak_ptr<IqelRichEditOle> TargetForm;
  QWidget* EmoticonGrid;
};
