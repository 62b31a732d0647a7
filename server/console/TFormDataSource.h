#pragma once

#include <QDialog>

#include <array>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TFormConnString;

// The data source dialog: the connection string and the SQL texts of the five account
// functions. Made once, hidden, with the console and reused for every opening; the console
// fills it, shows it modally and, on OK, takes the values back. GUI thread only.
class TFormDataSource : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kFunctions = 5;
  // The list's rows, in order: register, login, update, user query, group query.
  static const std::array<const char*, kFunctions> kFunctionNames;

  explicit TFormDataSource(QWidget* parent);

  // The values to edit, as GBK bytes: the connection string and the SQL texts of rows 0 to 4.
  void SetValues(const std::string& connString, const std::array<std::string, kFunctions>& sql);
  // After OK, as GBK bytes. A text the operator left as it was keeps its bytes exactly, even
  // bytes that are no GBK and could not be shown.
  std::string ConnString() const;
  std::array<std::string, kFunctions> SQLTexts() const;

 public slots:
  // Our connection-string dialog, filled from editConnString; OK writes its string back.
  void btnBuildClick();
  // Edits the selected row's SQL text in a TFormSQL; nothing when no row is selected.
  void SQLViewDblClick();
  // Refuses to close while a text holds a character GBK cannot write.
  void accept() override;

 private:
  void FormCreate();
  QString SQLCell(int row) const;
  void SetSQLCell(int row, const QString& sql);

  QLabel* Label2;
  QLineEdit* editConnString;
  QPushButton* btnBuild;
  QLabel* Label1;
  QTableWidget* SQLView;
  QPushButton* btnCFG;
  QPushButton* btnCancel;
  TFormConnString* FormConnString;

  // The values as given, so an unchanged text goes back byte for byte.
  std::string GivenConnString;
  std::array<std::string, kFunctions> GivenSQL;
};
