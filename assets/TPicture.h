#pragma once

#include <QPainter>

#include <functional>

// One picture of the programs: its file name without extension, its size, and the code that
// draws it on a transparent ground of that size (antialiased).
struct TPicture {
  const char* Name;
  int Width;
  int Height;
  std::function<void(QPainter&, double w, double h)> Draw;
};
