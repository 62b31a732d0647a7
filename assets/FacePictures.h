#pragma once

#include <QImage>

#include <vector>

// The face pictures users choose at registration: 40 x 40, opaque, written as 1.bmp, 2.bmp ...
// in this order.
std::vector<QImage> DrawFaces();
