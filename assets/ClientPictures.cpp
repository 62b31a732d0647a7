/*
 * Draws the desktop client's pictures with QPainter, each from a function that takes the painter
 * and the target width and height and scales every coordinate by them, so one function can serve
 * several sizes. Shared shape helpers (a bubble outline, a person silhouette) build paths that the
 * Draw functions fill and stroke, and some colours and shapes come from PaintTools. ClientPictures
 * gathers the functions into one table of name, size and Draw function. Callers look a picture up
 * there by name and call Draw on a painter whose image has that row's size.
 */
#include "ClientPictures.h"

#include <QLinearGradient>
#include <QPainterPath>

#include <cmath>

#include "PaintTools.h"

namespace {

const QColor kSky(217, 242, 255);  // the light blue of the client's panels
const QColor kBlue(59, 127, 196);

// A speech bubble over r with its tail at the lower left.
QPainterPath TalkBubble(const QRectF& r) {
  // The tail's first and last corners, at 22% and 46% of the width, lie inside the ellipse, so the
  // union joins them into one outline. Its tip sits 12% of r's height below r, so the shape
  // reaches past r and callers must leave room under it. For example, DrawProduct at 64 puts r's
  // bottom at 53.76 and the tip at 59.9.
  QPainterPath path;
  path.addEllipse(r);
  QPainterPath tail;
  tail.moveTo(r.left() + r.width() * 0.22, r.bottom() - r.height() * 0.28);
  tail.lineTo(r.left() + r.width() * 0.02, r.bottom() + r.height() * 0.12);
  tail.lineTo(r.left() + r.width() * 0.46, r.bottom() - r.height() * 0.06);
  tail.closeSubpath();
  return path.united(tail);
}

// The product: a blue bubble that smiles.
void DrawProduct(QPainter& p, double w, double h) {
  const QRectF r(w * 0.06, h * 0.04, w * 0.88, h * 0.8);
  QLinearGradient fill(r.topLeft(), r.bottomLeft());
  fill.setColorAt(0, QColor(110, 185, 245));
  fill.setColorAt(1, QColor(25, 105, 200));
  // The outline width scales with the picture but never drops below one pixel. At 64 wide, w / 32
  // gives 2; at 22 wide it gives 0.69, which is raised to 1.
  p.setPen(QPen(QColor(20, 75, 150), std::max(1.0, w / 32)));
  p.setBrush(fill);
  p.drawPath(TalkBubble(r));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const double eye = w * 0.075;
  // The eyes are white ellipses 1.3 times taller than wide, with radii 4.8 by 6.24 at 64 wide.
  p.drawEllipse(QPointF(w * 0.38, h * 0.36), eye, eye * 1.3);
  p.drawEllipse(QPointF(w * 0.62, h * 0.36), eye, eye * 1.3);
  p.setPen(QPen(Qt::white, std::max(1.2, w * 0.07), Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // drawArc takes sixteenths of a degree, counted anticlockwise from three o'clock. The span from
  // 200 to 340 degrees passes through 270, the bottom of the ellipse, so the arc curves down into
  // a smile. The round-capped pen is at least 1.2 wide, and 4.48 wide at 64.
  p.drawArc(QRectF(w * 0.3, h * 0.3, w * 0.4, h * 0.32), 200 * 16, 140 * 16);
}

// The conversation window's small icon: a green bubble with three dots.
void DrawConversationIcon(QPainter& p, double w, double h) {
  const QRectF r(w * 0.06, h * 0.08, w * 0.88, h * 0.72);
  p.setPen(QPen(QColor(30, 110, 45), 1));
  p.setBrush(QColor(76, 175, 80));
  p.drawPath(TalkBubble(r));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // The three dots sit at i = -1, 0 and 1 steps of 0.22w from the centre. At 16 wide they fall at
  // x = 4.48, 8 and 11.52, each with radius 1.12.
  for (int i = -1; i <= 1; ++i)
    p.drawEllipse(QPointF(w * 0.5 + i * w * 0.22, h * 0.44), w * 0.07, w * 0.07);
}

// A band of sky: light blue fading to white, with two soft white waves.
void DrawHeader(QPainter& p, double w, double h) {
  // The gradient runs top to bottom over the full band, so the waves drawn next lie over its
  // lighter lower part.
  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, QColor(120, 190, 240));
  sky.setColorAt(1, kSky);
  p.fillRect(QRectF(0, 0, w, h), sky);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 2; ++i) {
    QPainterPath wave;
    // The first wave starts at 62% of the height and the second at 78% (62 and 78 at 100 tall).
    // Each is closed through the bottom corners, so it fills from its curve down. The second is
    // drawn later with alpha 110 against 70, so it lies over the first.
    const double base = h * (0.62 + 0.16 * i);
    wave.moveTo(0, base);
    wave.cubicTo(w * 0.3, base - h * 0.3, w * 0.6, base + h * 0.25, w, base - h * 0.12);
    wave.lineTo(w, h);
    wave.lineTo(0, h);
    wave.closeSubpath();
    p.setBrush(QColor(255, 255, 255, 70 + 40 * i));
    p.drawPath(wave);
  }
}

// A pale ground with a few faint bubbles near the lower right.
void DrawBackground(QPainter& p, double w, double h) {
  QLinearGradient ground(0, 0, 0, h);
  ground.setColorAt(0, QColor(250, 253, 255));
  ground.setColorAt(1, QColor(226, 243, 253));
  p.fillRect(QRectF(0, 0, w, h), ground);
  p.setPen(Qt::NoPen);
  // The bubbles' radii use the shorter side, so they stay round and small on tall images, while
  // their centres still scale with each side. At 255 by 533 the unit is 255, and the largest
  // bubble has radius 40.8, centred at (209.1, 458.4).
  const double unit = std::min(w, h);
  const struct {
    double X, Y, R;
  } bubbles[] = {{0.82, 0.86, 0.16}, {0.62, 0.93, 0.09}, {0.95, 0.7, 0.07}};
  for (const auto& b : bubbles) {
    p.setBrush(QColor(255, 255, 255, 140));
    p.drawEllipse(QPointF(w * b.X, h * b.Y), unit * b.R, unit * b.R);
  }
}

// A strip along a window's edge: light blue with a thin line of white.
void DrawStrip(QPainter& p, double w, double h) {
  // A strip taller than wide (main-left, 32 by 512) shades left to right and gets its white line
  // at x = 30.5, on the right edge. Any other strip, square ones included, shades top to bottom
  // with the line at y = 1.5, on the top edge. A one-wide line centred on .5 covers exactly one
  // pixel column or row.
  const bool vertical = h > w;
  QLinearGradient fill(0, 0, vertical ? w : 0, vertical ? 0 : h);
  fill.setColorAt(0, kSky);
  fill.setColorAt(1, QColor(190, 225, 248));
  p.fillRect(QRectF(0, 0, w, h), fill);
  p.setPen(QPen(QColor(255, 255, 255, 180), 1));
  if (vertical)
    p.drawLine(QPointF(w - 1.5, 0), QPointF(w - 1.5, h));
  else
    p.drawLine(QPointF(0, 1.5), QPointF(w, 1.5));
}

void DrawStatusOnline(QPainter& p, double w, double h) {
  // Badge gets a rectangle inset by 10% on each side, which spans 1.6 to 14.4 at 16 by 16.
  Badge(p, QRectF(w * 0.1, h * 0.1, w * 0.8, h * 0.8), QColor(40, 170, 60));
}

void DrawStatusOffline(QPainter& p, double w, double h) {
  Badge(p, QRectF(w * 0.1, h * 0.1, w * 0.8, h * 0.8), QColor(150, 155, 160));
  // The white cross runs between 35% and 65% on both axes, using a round-capped pen of 0.12w (1.92
  // at 16 wide).
  p.setPen(QPen(Qt::white, w * 0.12, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(w * 0.35, h * 0.35), QPointF(w * 0.65, h * 0.65));
  p.drawLine(QPointF(w * 0.65, h * 0.35), QPointF(w * 0.35, h * 0.65));
}

// A head and shoulders, the outline of a person.
void Person(QPainter& p, const QRectF& r, const QColor& color) {
  p.setPen(QPen(Shade(color, 60), 0.8));
  p.setBrush(color);
  // The head is an ellipse over the middle 40% of r's width and the top 42% of its height.
  p.drawEllipse(QRectF(r.left() + r.width() * 0.3, r.top(), r.width() * 0.4, r.height() * 0.42));
  QPainterPath body;
  // The body curve runs from bottom-left to bottom-right with both control points at 45% of the
  // height. Its crest at t = 0.5 lies at 0.125 + 0.3375 + 0.125 = 0.5875 of the height, so the
  // shoulders begin below the head, which ends at 0.42. closeSubpath adds the bottom edge.
  body.moveTo(r.left(), r.bottom());
  body.cubicTo(r.left(), r.top() + r.height() * 0.45, r.right(), r.top() + r.height() * 0.45,
               r.right(), r.bottom());
  body.closeSubpath();
  p.drawPath(body);
}

// A card with a person and two lines of text.
void DrawStatusProfile(QPainter& p, double w, double h) {
  p.setPen(QPen(QColor(90, 110, 140), 1));
  p.setBrush(QColor(245, 248, 252));
  // The card is inset half a pixel and drawn w - 1 wide, so its one-pixel outline falls on whole
  // pixels inside the picture. It spans 15% to 85% of the height.
  p.drawRoundedRect(QRectF(0.5, h * 0.15, w - 1, h * 0.7), 2, 2);
  Person(p, QRectF(w * 0.12, h * 0.27, w * 0.32, h * 0.46), kBlue);
  p.setPen(QPen(QColor(120, 130, 150), 1));
  p.drawLine(QPointF(w * 0.55, h * 0.4), QPointF(w * 0.85, h * 0.4));
  p.drawLine(QPointF(w * 0.55, h * 0.6), QPointF(w * 0.8, h * 0.6));
}

// The silhouette that stands in the contact list window until a face is loaded.
void DrawFaceDefault(QPainter& p, double w, double h) {
  p.setPen(QPen(QColor(150, 165, 185), 1));
  p.setBrush(QColor(235, 241, 248));
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 4, 4);
  // r starts 16% down and is 0.84h tall, so its bottom, and with it the shoulders, reach exactly
  // the picture's bottom edge.
  Person(p, QRectF(w * 0.18, h * 0.16, w * 0.64, h * 0.84), QColor(160, 175, 195));
}

// The emoticon button: a small yellow smiling face.
void DrawEmoticonButton(QPainter& p, double w, double h) {
  Badge(p, QRectF(w * 0.08, h * 0.08, w * 0.84, h * 0.84), QColor(250, 200, 40));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(90, 60, 20));
  p.drawEllipse(QPointF(w * 0.37, h * 0.4), w * 0.06, h * 0.08);
  p.drawEllipse(QPointF(w * 0.63, h * 0.4), w * 0.06, h * 0.08);
  p.setPen(QPen(QColor(90, 60, 20), w * 0.07, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // This is the same smile arc as in DrawProduct, running from 200 to 340 degrees through the
  // bottom.
  p.drawArc(QRectF(w * 0.3, h * 0.34, w * 0.4, h * 0.34), 200 * 16, 140 * 16);
}

// The font colour button: a letter A over a bar of red.
void DrawFontColor(QPainter& p, double w, double h) {
  QPainterPath letter;
  // The A's legs form an open path stroked with no brush, so the inside is never filled. The
  // crossbar is a separate line at 47% of the height. The red bar, from 80% to 96% of the height,
  // lies below the legs, which end at 72%.
  letter.moveTo(w * 0.2, h * 0.72);
  letter.lineTo(w * 0.5, h * 0.08);
  letter.lineTo(w * 0.8, h * 0.72);
  p.setPen(QPen(QColor(40, 50, 70), w * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(letter);
  p.drawLine(QPointF(w * 0.33, h * 0.47), QPointF(w * 0.67, h * 0.47));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(220, 40, 40));
  p.drawRect(QRectF(w * 0.1, h * 0.8, w * 0.8, h * 0.16));
}

// A person with a green plus: register a new account.
void DrawRegister(QPainter& p, double w, double h) {
  Person(p, QRectF(w * 0.04, h * 0.1, w * 0.6, h * 0.86), kBlue);
  // This pen replaces the one Person left on the painter. FlatCap ends each arm exactly at its
  // points, so the plus measures 0.4w by 0.4h, is centred on (0.78w, 0.3h) and reaches 98% of the
  // width.
  p.setPen(QPen(QColor(40, 160, 60), w * 0.14, Qt::SolidLine, Qt::FlatCap));
  p.drawLine(QPointF(w * 0.78, h * 0.1), QPointF(w * 0.78, h * 0.5));
  p.drawLine(QPointF(w * 0.58, h * 0.3), QPointF(w * 0.98, h * 0.3));
}

// A key: recover a password.
void DrawRecover(QPainter& p, double w, double h) {
  const QColor gold(215, 160, 30);
  p.setPen(QPen(Shade(gold, 60), 1));
  p.setBrush(gold);
  // The ring spans 5% to 45% of the width, and the white hole at (0.22w, 0.5h) is drawn over it.
  p.drawEllipse(QRectF(w * 0.05, h * 0.3, w * 0.4, h * 0.4));
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(w * 0.22, h * 0.5), w * 0.07, h * 0.07);
  p.setPen(QPen(gold, h * 0.12, Qt::SolidLine, Qt::FlatCap));
  // The shaft starts at 42% of the width, inside the ring's right edge at 45%, so the two join.
  // The two flat-capped teeth hang from the shaft at 80% and 65% of the width and are 0.22h and
  // 0.16h long.
  p.drawLine(QPointF(w * 0.42, h * 0.5), QPointF(w * 0.95, h * 0.5));
  p.drawLine(QPointF(w * 0.8, h * 0.5), QPointF(w * 0.8, h * 0.72));
  p.drawLine(QPointF(w * 0.65, h * 0.5), QPointF(w * 0.65, h * 0.66));
}

// A gear wheel: settings.
void DrawSettings(QPainter& p, double w, double h) {
  const QPointF c(w / 2, h / 2);
  QPainterPath gear;
  constexpr int kTeeth = 8;
  // The outline walks 16 sectors of π/8, alternating a tooth top (radius 0.48w) and a root
  // (0.36w). Each sector adds two points 0.45 sector either side of its centre, so each flat
  // covers 90% of its sector and the remaining gap becomes a slanted flank. For example, sector 0
  // spans -10.1 to 10.1 degrees at the outer radius, and sector 1 spans 12.4 to 32.6 degrees at
  // the inner radius.
  for (int i = 0; i < kTeeth * 2; ++i) {
    const double radius = (i % 2 == 0 ? 0.48 : 0.36) * w;
    for (int k = 0; k < 2; ++k) {
      const double angle = (i + k * 0.9 - 0.45) * M_PI / kTeeth;
      const QPointF point(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
      if (i == 0 && k == 0)
        gear.moveTo(point);
      else
        gear.lineTo(point);
    }
  }
  gear.closeSubpath();
  QPainterPath hole;
  hole.addEllipse(c, w * 0.15, h * 0.15);
  p.setPen(QPen(QColor(70, 80, 95), 0.8));
  p.setBrush(QColor(130, 140, 155));
  // Subtracting the hole removes the centre from the filled shape, so the background shows through
  // it.
  p.drawPath(gear.subtracted(hole));
}

// The arrow of a drop-down list.
void DrawComboArrow(QPainter& p, double w, double h) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 90, 130));
  // The top edge sits at 20% of the height, inset half a unit at each side, and the tip is centred
  // at 85%. At 9 by 6 the corners are (0.5, 1.2), (8.5, 1.2) and (4.5, 5.1).
  p.drawPolygon(QPolygonF({{0.5, h * 0.2}, {w - 0.5, h * 0.2}, {w / 2, h * 0.85}}));
}

}  // namespace

const std::vector<TPicture>& ClientPictures() {
  // The table is a function-local static, built once on the first call, and the returned reference
  // stays valid for the rest of the program. Several rows share one Draw function at different
  // sizes, so a change to DrawHeader, DrawStrip, DrawBackground or DrawProduct shows in every row
  // that uses it. Lookup matches names exactly and takes the first match, so each name should
  // appear once.
  static const std::vector<TPicture> pictures = {
      {"tiko-icon", 64, 64, DrawProduct},
      {"tiko-tray", 22, 22, DrawProduct},
      {"tiko-task", 16, 16, DrawConversationIcon},
      {"login-header", 255, 100, DrawHeader},
      {"login-background", 255, 533, DrawBackground},
      {"main-header", 255, 89, DrawHeader},
      {"main-left", 32, 512, DrawStrip},
      {"main-bottom", 255, 32, DrawStrip},
      {"task-header", 484, 32, DrawHeader},
      {"task-bottom", 484, 39, DrawStrip},
      {"register-header", 381, 48, DrawHeader},
      {"register-background", 381, 227, DrawBackground},
      {"status-online", 16, 16, DrawStatusOnline},
      {"status-offline", 16, 16, DrawStatusOffline},
      {"status-profile", 16, 16, DrawStatusProfile},
      {"face-default", 48, 48, DrawFaceDefault},
      {"emoticon-button", 20, 20, DrawEmoticonButton},
      {"font-color", 20, 20, DrawFontColor},
      {"register", 16, 16, DrawRegister},
      {"recover", 16, 16, DrawRecover},
      {"settings", 16, 16, DrawSettings},
      {"combo-arrow", 9, 6, DrawComboArrow},
  };
  return pictures;
}
