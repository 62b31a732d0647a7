#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QSet>
#include <memory>
#include <vector>

#include "TqelPictureFolder.h"

class TqelContactStore;
class TqelTikoGroupItem;

// The contact store as a two-level tree for one contact list widget: the user's own entry in
// a group of its own at the top, then the groups, and in each the users, online ones first
// (each part in contact list order). Online marks, the filter and the face folder belong to
// the widget, so each widget has its own model. UI thread only.
class TqelContactModel : public QAbstractItemModel {
 public:
  enum TRole {
    UserCodeRole = Qt::UserRole,  // user rows: the code
    OnlineRole,                   // user rows: bool
    MessageCountRole,             // user rows: messages waiting (the unread count)
  };
  static constexpr int kFaceSize = 32;
  // The caption of the group that holds the user's own entry.
  static const QString kOwnGroupName;
  // The disc of the unread badge drawn over a face while messages wait.
  static const QColor kBadgeColor;

  TqelContactModel(std::shared_ptr<TqelContactStore> store, QObject* parent);

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  void SetFacePath(const QString& folder);
  // Shows only users whose code or name holds text (ignoring case), and only groups that have
  // such users; an empty text shows everybody.
  void SetFilter(const QString& text);
  // Online codes, one per line (CR, LF or both); returns those that came online, each
  // followed by CR LF.
  QString UpdateOnline(const QString& text);
  // The user of a user row; null for a group row.
  std::shared_ptr<TqelTikoGroupItem> ItemAt(const QModelIndex& index) const;
  QModelIndex IndexOf(const QString& code) const;
  // The group name of a group row, for keeping the widget's collapsed groups.
  QString GroupKey(const QModelIndex& index) const;

 private:
  struct TGroupRow {
    QString Name;
    std::vector<std::shared_ptr<TqelTikoGroupItem>> Users;
    int Online = 0;
  };

  void Rebuild();
  void ItemChanged(TqelTikoGroupItem* item);
  bool IsOnline(const TqelTikoGroupItem& item) const;
  bool Matches(const TqelTikoGroupItem& item) const;
  QPixmap Face(const TqelTikoGroupItem& item, bool online) const;

  std::shared_ptr<TqelContactStore> Store;
  std::vector<TGroupRow> Rows;
  // Upper-case codes of the online users.
  QSet<QString> Online;
  QString Filter;
  mutable TqelPictureFolder Faces;
  // Faces drawn at kFaceSize, by face name (or placeholder key) and online state.
  mutable QHash<QString, QPixmap> FaceCache;
};
