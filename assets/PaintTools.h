#pragma once

#include <QColor>
#include <QPainter>
#include <QRadialGradient>

// Small drawing steps the pictures of both programs share.

// Lighter (factor above 100) or darker (below) by about factor per cent.
inline QColor Shade(const QColor& color, int factor) {
  return factor >= 100 ? color.lighter(factor) : color.darker(200 - factor);
}

// A round badge with a soft top light, filling r.
inline void Badge(QPainter& p, const QRectF& r, const QColor& color) {
  QRadialGradient fill(r.center().x(), r.top() + r.height() * 0.3, r.width() * 0.7);
  fill.setColorAt(0, Shade(color, 150));
  fill.setColorAt(1, color);
  p.setPen(QPen(Shade(color, 60), 1));
  p.setBrush(fill);
  p.drawEllipse(r);
}

// The badge over a whole w x h picture: the ground of the start, stop and exit pictures.
inline void Badge(QPainter& p, double w, double h, const QColor& color) {
  Badge(p, QRectF(0.5, 0.5, w - 1, h - 1), color);
}
