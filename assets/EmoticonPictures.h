#pragma once

#include <QImage>
#include <QString>

#include <vector>

// The emoticons of the picker, 24 x 24 on a transparent ground; a few are animated.
struct TEmoticon {
  QString FileName;  // NAME.gif
  std::vector<QImage> Frames;
  int DelayCentiseconds;
};

std::vector<TEmoticon> DrawEmoticons();
