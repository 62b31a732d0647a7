// qel_draw_pictures: draws the programs' pictures (product picture, button pictures, icons,
// the client's face pictures and emoticons) and writes them, so every picture we ship is made
// by this code.
//
//   qel_draw_pictures OUTDIR NAME...          writes OUTDIR/NAME.png for each NAME
//   qel_draw_pictures --faces OUTDIR          writes the faces OUTDIR/1.bmp, 2.bmp, ...
//   qel_draw_pictures --emoticons OUTDIR      writes the emoticons OUTDIR/NAME.gif
//   qel_draw_pictures --icon SIZE FILE        writes the product icon, SIZE x SIZE, as FILE (PNG)
//
// To add a picture: write one Draw function and add a row to kPictures (the server's) or to
// ClientPictures(); faces and emoticons are added in FacePictures.cpp and EmoticonPictures.cpp.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ClientPictures.h"
#include "EmoticonPictures.h"
#include "FacePictures.h"
#include "PaintTools.h"
#include "TGifWriter.h"
#include "TPicture.h"

namespace {

// A rounded speech bubble whose tail points down-left (or down-right when mirrored).
QPainterPath Bubble(const QRectF& r, bool mirrored) {
  // The corners are rounded by 35% of the height. The tail's base corners sit 2 units above r's
  // bottom, inside the rounded rectangle, so the union joins them. The base is centred 28% of the
  // width in from the near side. The tip lies 32% of the height below r: left of the base when not
  // mirrored, right of it when mirrored.
  QPainterPath path;
  path.addRoundedRect(r, r.height() * 0.35, r.height() * 0.35);
  QPainterPath tail;
  const double x = mirrored ? r.right() - r.width() * 0.28 : r.left() + r.width() * 0.28;
  const double dx = r.width() * 0.16;
  tail.moveTo(x - dx / 2, r.bottom() - 2);
  tail.lineTo(mirrored ? x + dx : x - dx, r.bottom() + r.height() * 0.32);
  tail.lineTo(x + dx / 2, r.bottom() - 2);
  tail.closeSubpath();
  return path.united(tail);
}

void FillBubble(QPainter& p, const QPainterPath& path, const QColor& color) {
  // The gradient spans the path's bounding box, tail included, going from Shade(color, 140) at the
  // top to color itself at the bottom. The outline uses Shade(color, 55).
  const QRectF r = path.boundingRect();
  QLinearGradient fill(r.topLeft(), r.bottomLeft());
  fill.setColorAt(0, Shade(color, 140));
  fill.setColorAt(1, color);
  p.setPen(QPen(Shade(color, 55), 1.2));
  p.setBrush(fill);
  p.drawPath(path);
}

// Two talking bubbles, the back one green, the front one blue with three dots.
void DrawConversation(QPainter& p, double w, double h) {
  // The back bubble is drawn first so the front one overlaps it. It is mirrored, so its tail
  // points right while the front bubble's tail points left.
  FillBubble(p, Bubble(QRectF(w * 0.34, h * 0.04, w * 0.62, h * 0.46), true), QColor(76, 175, 80));
  const QRectF front(w * 0.04, h * 0.30, w * 0.66, h * 0.48);
  FillBubble(p, Bubble(front, false), QColor(30, 120, 220));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // The dot size follows the front bubble. At 65 by 57 the front bubble is 27.36 high, so d =
  // 4.92, each dot has radius 2.46, and the centres are 9.35 apart.
  const double d = front.height() * 0.18;
  for (int i = -1; i <= 1; ++i)
    p.drawEllipse(QPointF(front.center().x() + i * d * 1.9, front.center().y()), d / 2, d / 2);
}

void DrawStart(QPainter& p, double w, double h) {
  Badge(p, w, h, QColor(46, 160, 67));
  QPainterPath play;
  play.moveTo(w * 0.38, h * 0.26);
  play.lineTo(w * 0.76, h * 0.5);
  play.lineTo(w * 0.38, h * 0.74);
  play.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(play);
}

void DrawStop(QPainter& p, double w, double h) {
  Badge(p, w, h, QColor(214, 48, 49));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(w * 0.3, h * 0.3, w * 0.4, h * 0.4), 1, 1);
}

// A database: three stacked discs.
void DrawDataSource(QPainter& p, double w, double h) {
  const QColor body(70, 110, 170);
  const double left = w * 0.12, width = w * 0.76, lid = h * 0.24;
  const double top = h * 0.1, bottom = h * 0.9 - lid;
  QPainterPath can;
  can.moveTo(left, top + lid / 2);
  can.lineTo(left, bottom + lid / 2);
  // QPainterPath::arcTo takes plain degrees, unlike the sixteenths that drawArc uses below.
  // Starting at 180 and sweeping 180 passes through 270, tracing the can's lower rim. The line
  // then climbs the right side, and the second arc, from 0 over 90, runs the top back to the left.
  // The lid ellipse drawn next covers that top rim.
  can.arcTo(QRectF(left, bottom, width, lid), 180, 180);
  can.lineTo(left + width, top + lid / 2);
  can.arcTo(QRectF(left, top, width, lid), 0, 180);
  QLinearGradient fill(left, 0, left + width, 0);
  fill.setColorAt(0, Shade(body, 130));
  fill.setColorAt(0.45, Shade(body, 160));
  fill.setColorAt(1, body);
  p.setPen(QPen(Shade(body, 55), 1));
  p.setBrush(fill);
  p.drawPath(can);
  p.setBrush(Shade(body, 175));
  p.drawEllipse(QRectF(left, top, width, lid));
  p.setBrush(Qt::NoBrush);
  // The two band arcs are lower halves of the lid ellipse, moved down by one third and two thirds
  // of the body. At 16 by 16: top is 1.6, bottom is 10.56, a third is 2.99, and the bands fall at
  // y = 4.59 and 7.57.
  const double third = (bottom - top) / 3;
  for (int i = 1; i <= 2; ++i)
    p.drawArc(QRectF(left, top + i * third, width, lid), 180 * 16, 180 * 16);
}

// A floppy disk: the metal shutter at the top, the white label below.
void DrawSave(QPainter& p, double w, double h) {
  const QColor body(45, 95, 175);
  QPainterPath disk;
  const QRectF r(w * 0.08, h * 0.08, w * 0.84, h * 0.84);
  // r is inset 8% on every side, and the outline cuts its top-right corner with a diagonal of
  // 0.16w by 0.16h.
  disk.moveTo(r.topLeft());
  disk.lineTo(r.right() - w * 0.16, r.top());
  disk.lineTo(r.right(), r.top() + h * 0.16);
  disk.lineTo(r.bottomRight());
  disk.lineTo(r.bottomLeft());
  disk.closeSubpath();
  p.setPen(QPen(Shade(body, 55), 1));
  p.setBrush(body);
  p.drawPath(disk);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 205, 215));
  // The grey shutter hangs from the disk's top edge, and a body-coloured slot is drawn over it.
  // The white label sits in the lower half.
  p.drawRect(QRectF(w * 0.3, r.top(), w * 0.38, h * 0.28));
  p.setBrush(body);
  p.drawRect(QRectF(w * 0.52, r.top() + h * 0.04, w * 0.1, h * 0.18));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(w * 0.22, h * 0.52, w * 0.56, h * 0.34));
}

// The power sign on a red badge.
void DrawExit(QPainter& p, double w, double h) {
  Badge(p, w, h, QColor(200, 60, 40));
  QPen pen(Qt::white, w * 0.11, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF ring(w * 0.27, h * 0.29, w * 0.46, h * 0.46);
  // The ring starts at 125 degrees and sweeps 290 anticlockwise, ending at 55. This leaves a
  // 70-degree gap centred on 90, the top of the ring, whose centre is (0.5w, 0.52h). The vertical
  // stroke from 20% to 48% of the height passes through that gap.
  p.drawArc(ring, 125 * 16, 290 * 16);
  p.drawLine(QPointF(w * 0.5, h * 0.2), QPointF(w * 0.5, h * 0.48));
}

void DrawOk(QPainter& p, double w, double h) {
  // The tick is an open path stroked with no brush, and RoundJoin rounds its corner at (0.4w,
  // 0.78h).
  QPainterPath tick;
  tick.moveTo(w * 0.14, h * 0.52);
  tick.lineTo(w * 0.4, h * 0.78);
  tick.lineTo(w * 0.88, h * 0.22);
  p.setPen(QPen(QColor(35, 140, 55), w * 0.17, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
}

void DrawCancel(QPainter& p, double w, double h) {
  // Only the pen is set, because lines use no brush.
  p.setPen(QPen(QColor(200, 45, 45), w * 0.16, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(w * 0.22, h * 0.22), QPointF(w * 0.78, h * 0.78));
  p.drawLine(QPointF(w * 0.78, h * 0.22), QPointF(w * 0.22, h * 0.78));
}

// The server's window and tray icon: the conversation on a rounded light tile.
void DrawServerIcon(QPainter& p, double w, double h) {
  QLinearGradient tile(0, 0, 0, h);
  tile.setColorAt(0, QColor(250, 252, 255));
  tile.setColorAt(1, QColor(214, 226, 242));
  p.setPen(QPen(QColor(120, 140, 170), 1));
  p.setBrush(tile);
  // The half-pixel inset keeps the one-pixel border crisp, and the corners are rounded by 18% of
  // each side.
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), w * 0.18, h * 0.18);
  // The painter is moved and the conversation is drawn into an 84% box, so at 64 it starts at
  // (5.12, 6.4) and is 53.76 square. The translation is not undone, so anything drawn later with
  // this painter would be shifted too.
  p.translate(w * 0.08, h * 0.1);
  DrawConversation(p, w * 0.84, h * 0.84);
}

// These are the server's own pictures. FindPicture searches this array before ClientPictures, so a
// name present in both resolves to the row here.
const TPicture kPictures[] = {
    {"product", 65, 57, DrawConversation},
    {"start", 16, 16, DrawStart},
    {"stop", 16, 16, DrawStop},
    {"datasource", 16, 16, DrawDataSource},
    {"save", 16, 16, DrawSave},
    {"exit", 16, 16, DrawExit},
    {"ok", 16, 16, DrawOk},
    {"cancel", 16, 16, DrawCancel},
    {"server-icon", 64, 64, DrawServerIcon},
};

// Returns the first row whose Name equals name exactly (a case-sensitive strcmp), or nullptr when
// neither table has it.
const TPicture* FindPicture(const char* name) {
  for (const TPicture& picture : kPictures) {
    if (std::strcmp(picture.Name, name) == 0)
      return &picture;
  }
  for (const TPicture& picture : ClientPictures()) {
    if (std::strcmp(picture.Name, name) == 0)
      return &picture;
  }
  return nullptr;
}

bool MakeFolder(const QString& folder) {
  // mkpath also creates missing parent folders and succeeds when the folder already exists, so a
  // rerun into the same folder works.
  if (QDir().mkpath(folder))
    return true;
  std::fprintf(stderr, "qel_draw_pictures: cannot create %s\n", qPrintable(folder));
  return false;
}

// Passes ok through unchanged, so a caller can test and report in one expression; on failure it
// prints the file name to stderr.
bool Written(bool ok, const QString& file) {
  if (!ok)
    std::fprintf(stderr, "qel_draw_pictures: cannot write %s\n", qPrintable(file));
  return ok;
}

int WriteFaces(const QString& folder) {
  if (!MakeFolder(folder))
    return 1;
  const std::vector<QImage> faces = DrawFaces();
  // Faces are numbered from 1 in the order DrawFaces returns them. The first failed save stops the
  // run with 1 and leaves the files already written. An empty list writes nothing and returns 0.
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const QString file = folder + QString("/%1.bmp").arg(i + 1);
    if (!Written(faces[i].save(file, "BMP"), file))
      return 1;
  }
  return 0;
}

int WriteEmoticons(const QString& folder) {
  if (!MakeFolder(folder))
    return 1;
  for (const TEmoticon& emoticon : DrawEmoticons()) {
    const QString path = folder + "/" + emoticon.FileName;
    QFile file(path);
    const QByteArray bytes = TGifWriter::Encode(emoticon.Frames, emoticon.DelayCentiseconds);
    // The && skips write when open fails. A short write also counts as failure, because write's
    // count must equal the encoded size. The QFile closes when it leaves scope at the end of each
    // pass.
    if (!Written(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(), path))
      return 1;
  }
  return 0;
}

int WritePictures(const QString& folder, int count, char** names) {
  if (!MakeFolder(folder))
    return 1;
  for (int i = 0; i < count; ++i) {
    const TPicture* picture = FindPicture(names[i]);
    // An unknown name stops the run with 1 at once, while pictures named earlier on the command
    // line are already on disk.
    if (!picture) {
      std::fprintf(stderr, "qel_draw_pictures: no picture named %s\n", names[i]);
      return 1;
    }
    // The image starts fully transparent, so unpainted areas stay see-through in the PNG.
    QImage image(picture->Width, picture->Height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The painter lives in its own block so it is destroyed, which ends painting, before the
      // image is saved.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      // Draw gets the row's own size, so the table row fixes the output size.
      picture->Draw(painter, picture->Width, picture->Height);
    }
    const QString file = folder + "/" + QString::fromLatin1(picture->Name) + ".png";
    if (!Written(image.save(file, "PNG"), file))
      return 1;
  }
  return 0;
}

// The product icon at one of the sizes a desktop's icon theme asks for, drawn at that size
// rather than scaled.
int WriteIcon(const char* sizeText, const QString& file) {
  const TPicture* picture = FindPicture("tiko-icon");
  // atoi yields 0 for text that is not a number, and the range check rejects that along with any
  // size outside 16 to 1024. The icon is drawn at the requested size, so widths computed from w
  // (such as DrawProduct's w / 32 outline) follow that size rather than being scaled from 64.
  const int size = std::atoi(sizeText);
  if (!picture || size < 16 || size > 1024) {
    std::fprintf(stderr, "qel_draw_pictures: no icon of size %s\n", sizeText);
    return 1;
  }
  // The folder part of file is created first; for a bare file name, QFileInfo gives ".", which
  // already exists.
  if (!MakeFolder(QFileInfo(file).path()))
    return 1;
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    picture->Draw(painter, size, size);
  }
  return Written(image.save(file, "PNG"), file) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each option is matched only with its exact argument count. A wrong count falls through to the
  // usage test, since the argument starts with '-'. Exit codes are 0 for done, 1 for failed and 2
  // for usage.
  if (argc == 4 && std::strcmp(argv[1], "--icon") == 0)
    return WriteIcon(argv[2], QString::fromLocal8Bit(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--faces") == 0)
    return WriteFaces(QString::fromLocal8Bit(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--emoticons") == 0)
    return WriteEmoticons(QString::fromLocal8Bit(argv[2]));
  if (argc < 3 || argv[1][0] == '-') {
    std::fputs(
        "usage: qel_draw_pictures OUTDIR NAME...\n"
        "       qel_draw_pictures --faces OUTDIR\n"
        "       qel_draw_pictures --emoticons OUTDIR\n",
        stderr);
    return 2;
  }
  // Every argument after the folder is taken as a picture name.
  return WritePictures(QString::fromLocal8Bit(argv[1]), argc - 2, argv + 2);
}
