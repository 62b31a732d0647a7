// TGifWriter's files read back by Qt's GIF reader (an independent decoder), and the face
// pictures and emoticons the build draws for the client.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QRandomGenerator>

#include "TGifWriter.h"

namespace {

// Reads every frame through Qt's reader until it returns a null image. Each frame is converted to
// ARGB32 so it compares directly with the test images; the loop count is reported when asked for.
std::vector<QImage> Decode(const QByteArray& bytes, int* loops = nullptr) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "gif");
  std::vector<QImage> frames;
  for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read())
    frames.push_back(frame.convertToFormat(QImage::Format_ARGB32));
  if (loops)
    *loops = reader.loopCount();
  return frames;
}

// An image of width x height whose pixels take `colors` distinct opaque values.
QImage Noise(int width, int height, int colors, quint32 seed) {
  // Seeding makes every case reproducible. Pixels draw palette entries at random, so small images
  // may not use every entry.
  QRandomGenerator random(seed);
  std::vector<QRgb> palette;
  for (int i = 0; i < colors; ++i)
    palette.push_back(qRgb(random.bounded(256), random.bounded(256), random.bounded(256)));
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, palette[random.bounded(colors)]);
  }
  return image;
}

TEST(TGifWriterTest, PicturesComeBackExactlyAtEverySizeOfTable) {
  // 2 colours (the smallest code size), 5, 200, 255 and 256; small and large pictures, the
  // large ones filling the 4096-code table several times over.
  const struct {
    int Width, Height, Colors;
  } cases[] = {{1, 1, 1},     {7, 3, 2},       {16, 16, 5},  {24, 24, 200},
               {64, 64, 255}, {300, 200, 256}, {500, 400, 3}};
  // The seed advances per case, so the cases get different pictures that are still the same on
  // every run.
  quint32 seed = 1;
  for (const auto& c : cases) {
    const QImage image = Noise(c.Width, c.Height, c.Colors, seed++);
    const std::vector<QImage> frames = Decode(TGifWriter::Encode({image}));
    ASSERT_EQ(frames.size(), 1u) << c.Width << "x" << c.Height;
    // Exact QImage equality: at 256 colours or fewer, the encoding must be lossless.
    EXPECT_EQ(frames[0], image) << c.Width << "x" << c.Height << ", " << c.Colors << " colours";
  }
}

TEST(TGifWriterTest, TransparencyAndAnimation) {
  std::vector<QImage> frames;
  for (int i = 0; i < 4; ++i) {
    QImage frame(10, 10, QImage::Format_ARGB32);
    frame.fill(Qt::transparent);
    frame.setPixel(i, i, qRgb(200, 0, 0));
    frame.setPixel(9 - i, 0, qRgba(0, 0, 255, 128));  // half-visible: laid over white
    frames.push_back(frame);
  }
  int loops = 0;
  const std::vector<QImage> read = Decode(TGifWriter::Encode(frames, 20), &loops);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(loops, -1);  // forever
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read[i].pixel(i, i), qRgb(200, 0, 0)) << i;
    // The half-visible blue laid over white gives, for the red channel, 0·128/255 + 255·127/255 =
    // 127; green works out the same, and blue stays 255.
    EXPECT_EQ(read[i].pixel(9 - i, 0), qRgb(127, 127, 255)) << i;
    // Each frame stands alone: the previous frame's pixel is gone.
    if (i > 0) {
      EXPECT_EQ(qAlpha(read[i].pixel(i - 1, i - 1)), 0) << i;
    }
    // The pixel (5, 9) is never drawn in any frame, so it must come back fully transparent every
    // time.
    EXPECT_EQ(qAlpha(read[i].pixel(5, 9)), 0) << i;
  }
}

TEST(TGifWriterTest, MoreThan256ColoursLoseLowBitsOnly) {
  // Channels x*4, y*4 and (x+y)*2 over 4096 pixels give far more than 256 colours, so the writer
  // has to reduce them.
  QImage ramp(64, 64, QImage::Format_ARGB32);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x)
      ramp.setPixel(x, y, qRgb(x * 4, y * 4, (x + y) * 2));
  }
  const std::vector<QImage> read = Decode(TGifWriter::Encode({ramp}));
  ASSERT_EQ(read.size(), 1u);
  int worst = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const QRgb a = ramp.pixel(x, y), b = read[0].pixel(x, y);
      worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b))});
    }
  }
  // No channel of any pixel may be off by more than 16 after the reduction.
  EXPECT_LE(worst, 16);
}

TEST(TGifWriterTest, BuiltFacesAndEmoticonsAreReadable) {
  // The folder comes from the QEL_PICTURE_FOLDER build macro: it expects at least 12 face bitmaps
  // of at least 40×40, and at least 40 GIF emoticons.
  const QDir folder(QEL_PICTURE_FOLDER);
  EXPECT_GE(QDir(folder.filePath("face")).entryList({"*.bmp"}, QDir::Files).size(), 12);
  for (const QString& name : QDir(folder.filePath("face")).entryList({"*.bmp"}, QDir::Files)) {
    const QImage face(folder.filePath("face/" + name));
    EXPECT_GE(face.width(), 40) << name.toStdString();
    EXPECT_GE(face.height(), 40) << name.toStdString();
  }
  const QDir emoticonFolder(folder.filePath("emoticons"));
  const QStringList names = emoticonFolder.entryList({"*.gif"}, QDir::Files);
  EXPECT_GE(names.size(), 40);
  int animated = 0;
  for (const QString& name : names) {
    QImageReader reader(emoticonFolder.filePath(name), "gif");
    EXPECT_FALSE(reader.read().isNull()) << name.toStdString();
    // imageCount is asked for after the first read; at least 3 of the emoticons must be animated.
    animated += reader.imageCount() > 1 ? 1 : 0;
  }
  EXPECT_GE(animated, 3);
}

}  // namespace
