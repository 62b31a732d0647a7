#pragma once

#include <QByteArray>
#include <QImage>

#include <vector>

// Writes pictures as GIF89a files, since Qt reads GIF but does not write it.
//
// All frames share one global colour table of at most 256 entries. A pixel whose alpha is
// below one half becomes the transparent colour; the others are laid over white (the
// background emoticons are shown on) and made opaque. When the frames hold more colours than
// the table takes, every channel loses low bits until they fit. Frames with more than one
// picture loop forever, each shown for the delay; the area of a frame is cleared before the
// next, so every frame is a whole picture of its own.
class TGifWriter {
 public:
  // The file's bytes for frames of equal size (at least one), delay in hundredths of a second.
  static QByteArray Encode(const std::vector<QImage>& frames, int delayCentiseconds = 0);
};
