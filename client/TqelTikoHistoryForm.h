#pragma once

#include <QColor>
#include <QDate>
#include <QWidget>
#include <memory>
#include <vector>

#include "TqelHistoryStore.h"
#include "qel/qelImCore.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class TqelDataModule;

// The history window of one contact: every day the two talked, listed on the left; the
// chats of the chosen day on the right, in the message view; a search box that finds the
// chats holding a text (ignoring case) on every day, each occurrence highlighted. UI thread
// only.
class TqelTikoHistoryForm : public QWidget {
  Q_OBJECT

 public:
  // The background of a found text.
  static const QColor kFoundColor;

  TqelTikoHistoryForm(TqelDataModule& dataModule, std::shared_ptr<IqelTikoGroupItem> groupItem);
  ~TqelTikoHistoryForm() override;

  // Reads the days again, shows the last one, and shows the window.
  void Open();
  void ShowDay(const QDate& day);
  // The chats holding text, on every day; with an empty text, the chosen day again.
  void Search(const QString& text);

 private:
  void ShowEntries(const std::vector<TqelHistoryEntry>& entries);
  void Highlight(const QString& text);
  void btnSearchClick();

  TqelDataModule& DataModule;
  const std::shared_ptr<IqelTikoGroupItem> Item;
  std::shared_ptr<IqelBrowser> MessageBrowser;

  QLineEdit* edSearch;
  QPushButton* btnSearch;
  QListWidget* lbDays;
  QWidget* ViewPanel;
  QLabel* LabelResult;
};
