/*
 * Looks up pictures of one folder by bare file name. The folder listing is read on the first
 * Picture call and kept, and each decoded image is kept by name. A failed read is kept too, as a
 * null image, so the file is not read again. Changing to another folder drops both.
 */
#include "TqelPictureFolder.h"

#include <QDir>
#include <QImageReader>

void TqelPictureFolder::SetFolder(const QString& folder) {
  if (folder == Folder)
    return;
  Folder = folder;
  Listing.reset();
  Loaded.clear();
}

bool TqelPictureFolder::IsPlainFileName(const QString& name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    return false;
  for (const QChar c : name) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
      return false;
  }
  return true;
}

QImage TqelPictureFolder::Picture(const QString& name) {
  if (!IsPlainFileName(name) || Folder.isEmpty())
    return QImage();
  if (!Listing) {
    // Files added to the folder later are not seen until SetFolder names a different folder.
    const QStringList files = QDir(Folder).entryList(QDir::Files | QDir::Readable);
    Listing = QSet<QString>(files.begin(), files.end());
  }
  if (!Listing->contains(name))
    return QImage();
  auto found = Loaded.constFind(name);
  if (found == Loaded.constEnd()) {
    QImageReader reader(QDir(Folder).filePath(name));
    reader.setDecideFormatFromContent(true);
    found = Loaded.insert(name, reader.read());
  }
  return *found;
}
