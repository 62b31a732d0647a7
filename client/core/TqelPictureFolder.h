#pragma once

#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <optional>

// The pictures of one local folder, looked up by plain file name. Names come from the
// network, so a name is only ever matched against the folder's own listing: a name with a
// path in it, or one the folder does not hold, finds nothing and opens no file. The listing
// is read once, at first use; each picture is read once and kept. UI thread only.
class TqelPictureFolder {
 public:
  void SetFolder(const QString& folder);
  // The picture (first frame) of the file name; a null image when the name is not a plain
  // file name of the folder or the file is no picture.
  QImage Picture(const QString& name);

  // Not empty, not "." or "..", no "/" or "\", no control character.
  static bool IsPlainFileName(const QString& name);

 private:
  QString Folder;
  std::optional<QSet<QString>> Listing;
  QHash<QString, QImage> Loaded;
};
