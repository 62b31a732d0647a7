/*
 * Presents the contact store as a Qt item model, with group rows at the top level and user rows
 * under them. Rebuild turns the store's groups, the online set and the filter into Rows, and runs
 * when the store's contacts change, the filter changes or the online set changes; ItemChanged only
 * repaints the rows that show one item. An index keeps its level in the internal id, 0 for a group
 * and the group row plus 1 for a user, so parent and ItemAt find the group without pointers. data
 * takes faces from the picture folder or draws a placeholder, greys them while offline, caches
 * them by name and state, and paints an unread badge over them.
 */
#include "TqelContactModel.h"

#include <QBrush>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <algorithm>

#include "TqelContactStore.h"
#include "TqelTikoGroupItem.h"

namespace {

// Group rows carry 0 as internal id; user rows the row of their group plus 1.
constexpr quintptr kGroupId = 0;

QPixmap Greyed(const QPixmap& face) {
  // Offline faces are the face converted to 8-bit grey levels.
  QImage grey = face.toImage().convertToFormat(QImage::Format_Grayscale8);
  return QPixmap::fromImage(grey);
}

// A face for a user without a readable picture: a tile in a colour of the code, with the
// first character of the name.
QPixmap Placeholder(const QString& code, const QString& name) {
  QPixmap tile(TqelContactModel::kFaceSize, TqelContactModel::kFaceSize);
  tile.fill(Qt::transparent);
  QPainter painter(&tile);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The hue comes from the code's hash modulo 360, so a given code always gets the same colour and
  // different codes usually differ.
  painter.setBrush(QColor::fromHsv(static_cast<int>(qHash(code) % 360), 110, 210));
  painter.drawRoundedRect(tile.rect().adjusted(1, 1, -1, -1), 6, 6);
  QFont font = QGuiApplication::font();
  font.setPixelSize(TqelContactModel::kFaceSize / 2);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::white);
  const QString letter = name.isEmpty() ? QStringLiteral("?") : name.left(1);
  painter.drawText(tile.rect(), Qt::AlignCenter, letter);
  return tile;
}

// The unread badge: the count (99+ above 99) in white on a red disc over the face's top
// right corner.
QPixmap WithBadge(const QPixmap& face, int count) {
  QPixmap badged = face.copy();
  QPainter painter(&badged);
  painter.setRenderHint(QPainter::Antialiasing);
  const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
  QFont font = QGuiApplication::font();
  font.setPixelSize(TqelContactModel::kFaceSize * 5 / 16);
  font.setBold(true);
  painter.setFont(font);
  const int height = TqelContactModel::kFaceSize / 2;
  // The width is at least the height, so one digit gives a round disc and "99+" a wider pill. With
  // kFaceSize 32 the badge is 16 px high and its font 10 px.
  const int width = std::max(height, QFontMetrics(font).horizontalAdvance(text) + 6);
  const QRect disc(badged.width() - width, 0, width, height);
  painter.setPen(Qt::NoPen);
  painter.setBrush(TqelContactModel::kBadgeColor);
  painter.drawRoundedRect(disc, height / 2.0, height / 2.0);
  painter.setPen(Qt::white);
  painter.drawText(disc, Qt::AlignCenter, text);
  return badged;
}

}  // namespace

const QString TqelContactModel::kOwnGroupName = QStringLiteral("我自己");
const QColor TqelContactModel::kBadgeColor(220, 40, 40);

TqelContactModel::TqelContactModel(std::shared_ptr<TqelContactStore> store, QObject* parent)
    : QAbstractItemModel(parent), Store(std::move(store)) {
  // Any change to the store's contacts rebuilds the whole tree, while a change to one item only
  // repaints its rows.
  connect(Store.get(), &TqelContactStore::ContactsChanged, this, [this] { Rebuild(); });
  connect(Store.get(), &TqelContactStore::ItemChanged, this,
          [this](TqelTikoGroupItem* item) { ItemChanged(item); });
  Rebuild();
}

// Each group is scanned twice, online users first and then offline ones, so each part keeps
// contact list order; Online is the user count after the first pass. With a filter, groups left
// empty are hidden; without one, empty groups still show. The own group goes first and counts 0 or
// 1 online. A model reset is used, so every earlier index becomes invalid.
void TqelContactModel::Rebuild() {
  beginResetModel();
  Rows.clear();
  const QString own = Store->OwnCode();
  const auto isOwn = [&own](const TqelTikoGroupItem& item) {
    return !own.isEmpty() && item.GetUserCode().compare(own, Qt::CaseInsensitive) == 0;
  };
  TGroupRow ownRow{kOwnGroupName, {}, 0};
  for (const TqelContactStore::TGroup* group : Store->Groups()) {
    TGroupRow row{group->Name, {}, 0};
    for (const bool online : {true, false}) {
      for (const auto& item : group->Items) {
        if (IsOnline(*item) != online || !Matches(*item))
          continue;
        if (isOwn(*item)) {
          // The own code may appear in several groups; only the first copy found, online pass
          // first, goes to the own group, and every copy is left out of the other groups.
          if (ownRow.Users.empty())
            ownRow.Users.push_back(item);
          continue;
        }
        row.Users.push_back(item);
      }
      if (online)
        row.Online = static_cast<int>(row.Users.size());
    }
    if (Filter.isEmpty() || !row.Users.empty())
      Rows.push_back(std::move(row));
  }
  if (!ownRow.Users.empty()) {
    ownRow.Online = IsOnline(*ownRow.Users.front()) ? 1 : 0;
    Rows.insert(Rows.begin(), std::move(ownRow));
  }
  endResetModel();
}

void TqelContactModel::ItemChanged(TqelTikoGroupItem* item) {
  // Every row showing the item is repainted in place. Rows are not reordered here; order follows
  // only a Rebuild.
  for (std::size_t g = 0; g < Rows.size(); ++g) {
    const auto& users = Rows[g].Users;
    for (std::size_t u = 0; u < users.size(); ++u) {
      if (users[u].get() == item) {
        const QModelIndex changed = createIndex(static_cast<int>(u), 0, quintptr(g + 1));
        emit dataChanged(changed, changed);
      }
    }
  }
}

bool TqelContactModel::Matches(const TqelTikoGroupItem& item) const {
  return Filter.isEmpty() || item.GetUserCode().contains(Filter, Qt::CaseInsensitive) ||
         item.GetUserName().contains(Filter, Qt::CaseInsensitive);
}

void TqelContactModel::SetFilter(const QString& text) {
  // Surrounding spaces are ignored, and an unchanged filter skips the rebuild.
  const QString filter = text.trimmed();
  if (filter == Filter)
    return;
  Filter = filter;
  Rebuild();
}

bool TqelContactModel::IsOnline(const TqelTikoGroupItem& item) const {
  return Online.contains(item.GetUserCode().toUpper());
}

QString TqelContactModel::UpdateOnline(const QString& text) {
  QSet<QString> online;
  QString cameOnline;
  QString normalized = text;
  normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  // The result lists each code missing from the previous set once, in its received case. For
  // example, with {A} before and "a\nB\nb" now, it returns "B\r\n" and Online becomes {A, B}. A
  // rebuild runs only when the set differs.
  for (const QString& code : normalized.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QString key = code.toUpper();
    if (!online.contains(key) && !Online.contains(key))
      cameOnline += code + QStringLiteral("\r\n");
    online.insert(key);
  }
  if (online != Online) {
    Online = std::move(online);
    Rebuild();
  }
  return cameOnline;
}

void TqelContactModel::SetFacePath(const QString& folder) {
  // A new folder may change every face, so the cache is emptied and the views reset.
  beginResetModel();
  Faces.SetFolder(folder);
  FaceCache.clear();
  endResetModel();
}

// A user row's internal id is its group row plus 1. A wrong column, a negative row, a row past the
// end or a user parent give an invalid index, so the tree has exactly two levels.
QModelIndex TqelContactModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0)
    return QModelIndex();
  if (!parent.isValid())
    return row < static_cast<int>(Rows.size()) ? createIndex(row, 0, kGroupId) : QModelIndex();
  if (parent.internalId() != kGroupId || parent.row() >= static_cast<int>(Rows.size()))
    return QModelIndex();
  const auto& users = Rows[static_cast<std::size_t>(parent.row())].Users;
  return row < static_cast<int>(users.size()) ? createIndex(row, 0, quintptr(parent.row()) + 1)
                                              : QModelIndex();
}

QModelIndex TqelContactModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || child.internalId() == kGroupId)
    return QModelIndex();
  // The group row is recovered from the internal id minus 1.
  return createIndex(static_cast<int>(child.internalId() - 1), 0, kGroupId);
}

int TqelContactModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid())
    return static_cast<int>(Rows.size());
  if (parent.internalId() != kGroupId || parent.row() >= static_cast<int>(Rows.size()))
    return 0;
  return static_cast<int>(Rows[static_cast<std::size_t>(parent.row())].Users.size());
}

int TqelContactModel::columnCount(const QModelIndex&) const {
  return 1;
}

std::shared_ptr<TqelTikoGroupItem> TqelContactModel::ItemAt(const QModelIndex& index) const {
  // An index from another model or one out of bounds for the current Rows gives null.
  if (!index.isValid() || index.internalId() == kGroupId || index.model() != this)
    return nullptr;
  const std::size_t group = index.internalId() - 1;
  if (group >= Rows.size() || index.row() >= static_cast<int>(Rows[group].Users.size()))
    return nullptr;
  return Rows[group].Users[static_cast<std::size_t>(index.row())];
}

// The first user row whose code matches, ignoring case; invalid when the code is absent or hidden
// by the filter.
QModelIndex TqelContactModel::IndexOf(const QString& code) const {
  for (std::size_t g = 0; g < Rows.size(); ++g) {
    const auto& users = Rows[g].Users;
    for (std::size_t u = 0; u < users.size(); ++u) {
      if (users[u]->GetUserCode().compare(code, Qt::CaseInsensitive) == 0)
        return createIndex(static_cast<int>(u), 0, quintptr(g + 1));
    }
  }
  return QModelIndex();
}

QString TqelContactModel::GroupKey(const QModelIndex& index) const {
  if (!index.isValid() || index.internalId() != kGroupId ||
      index.row() >= static_cast<int>(Rows.size()))
    return QString();
  return Rows[static_cast<std::size_t>(index.row())].Name;
}

QPixmap TqelContactModel::Face(const TqelTikoGroupItem& item, bool online) const {
  const QString face = item.GetUserFace();
  QImage picture = Faces.Picture(face);
  // The key is "f" plus the face name when the picture loads, or "?" plus the code for a
  // placeholder, then "+" or "-" for the online state, so each state is drawn once.
  const QString key =
      (picture.isNull() ? QStringLiteral("?") + item.GetUserCode() : QStringLiteral("f") + face) +
      (online ? QStringLiteral("+") : QStringLiteral("-"));
  auto found = FaceCache.constFind(key);
  if (found != FaceCache.constEnd())
    return *found;
  QPixmap drawn = picture.isNull()
                      ? Placeholder(item.GetUserCode(), item.GetUserName())
                      : QPixmap::fromImage(picture.scaled(kFaceSize, kFaceSize, Qt::KeepAspectRatio,
                                                          Qt::SmoothTransformation));
  if (!online)
    drawn = Greyed(drawn);
  return *FaceCache.insert(key, drawn);
}

QVariant TqelContactModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid())
    return QVariant();
  if (index.internalId() == kGroupId) {
    if (index.row() >= static_cast<int>(Rows.size()))
      return QVariant();
    const TGroupRow& group = Rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole)
      return QStringLiteral("%1 [%2/%3]").arg(group.Name).arg(group.Online).arg(group.Users.size());
    return QVariant();
  }
  const auto item = ItemAt(index);
  if (!item)
    return QVariant();
  const bool online = IsOnline(*item);
  const int waiting = item->GetMessageCount();
  switch (role) {
    case Qt::DisplayRole: {
      // A user shows as "Name(code)", with "  [3]" appended while three messages wait.
      QString text = QStringLiteral("%1(%2)").arg(item->GetUserName(), item->GetUserCode());
      if (waiting > 0)
        text += QStringLiteral("  [%1]").arg(waiting);
      return text;
    }
    case Qt::ToolTipRole:
      return item->GetUserCode();
    case Qt::DecorationRole:
      // The badge is painted over a copy of the cached face, so the cache keeps the plain face.
      return waiting > 0 ? WithBadge(Face(*item, online), waiting) : Face(*item, online);
    case Qt::ForegroundRole:
      return online
                 ? QVariant()
                 : QVariant(QGuiApplication::palette().brush(QPalette::Disabled, QPalette::Text));
    case Qt::FontRole: {
      if (waiting == 0)
        return QVariant();
      QFont bold = QGuiApplication::font();
      bold.setBold(true);
      return bold;
    }
    case UserCodeRole:
      return item->GetUserCode();
    case OnlineRole:
      return online;
    case MessageCountRole:
      return waiting;
    default:
      return QVariant();
  }
}
