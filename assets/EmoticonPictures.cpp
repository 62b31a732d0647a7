/*
 * Draws the client's emoticons as small frame sequences. A table pairs each name with a frame
 * count, a per-frame delay in hundredths of a second and a drawing callback. DrawEmoticons renders
 * every frame of every entry into its own 24 by 24 transparent, antialiased image. The callbacks
 * are built from shared helpers (a face ball, eyes, mouths, hearts, stars, drops, signs, a thumb)
 * that draw at fixed coordinates in that square. Animated entries use the frame index to move,
 * resize, recolour or rotate one part while the rest stays the same.
 */
#include "EmoticonPictures.h"

#include <QPainterPath>

#include <cmath>
#include <functional>

#include "PaintTools.h"

namespace {

// Every helper and callback uses absolute coordinates inside a 24-unit square. Changing kSize
// changes only the canvas and Thumb's flip, not the drawings.
constexpr int kSize = 24;

// Draws frame `frame` of an emoticon in a 24 x 24 square.
using TDraw = std::function<void(QPainter&, int frame)>;

// One row of the table. Draw is called Frames times, with frame 0 to Frames - 1, and
// DelayCentiseconds is copied to the output unchanged. Still pictures have one frame and a delay
// of 0.
struct TEmoticonDrawing {
  const char* Name;
  int Frames;
  int DelayCentiseconds;
  TDraw Draw;
};

const QColor kInk(70, 40, 15);
const QColor kYellow(252, 200, 45);
const QColor kRed(220, 40, 50);

// The round face every face emoticon starts from.
void Ball(QPainter& p, const QColor& color = kYellow) {
  // The ball spans 1.5 to 22.5 on both axes, centred on (12, 12).
  Badge(p, QRectF(1.5, 1.5, 21, 21), color);
}

void Dots(QPainter& p, double y = 9.5, double size = 1.5) {
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  // The eyes sit symmetrically about x = 12, at 8.5 and 15.5, and are 1.3 times taller than wide.
  // The y and size arguments let a face lower or shrink them.
  p.drawEllipse(QPointF(8.5, y), size, size * 1.3);
  p.drawEllipse(QPointF(15.5, y), size, size * 1.3);
}

QPen InkPen(double width = 1.4) {
  // Round caps and joins keep short strokes from ending square at this small size.
  return QPen(kInk, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// An arc of the ellipse r from startDegrees, spanDegrees long.
void Arc(QPainter& p, const QRectF& r, int startDegrees, int spanDegrees, const QPen& pen) {
  // Degrees are converted to the sixteenths that drawArc expects. The pen and the empty brush stay
  // set on the painter afterwards, so any filled shape drawn later must set its own brush.
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawArc(r, startDegrees * 16, spanDegrees * 16);
}

void SmileMouth(QPainter& p) {
  // The arc runs from 200 to 340 degrees anticlockwise, through 270 at the bottom of the ellipse,
  // so it curves down; its lowest point is y = 17.
  Arc(p, QRectF(6.5, 8, 11, 9), 200, 140, InkPen());
}

void FrownMouth(QPainter& p) {
  // The arc runs from 20 to 160 degrees, through 90 at the top of a flat ellipse, so the line bows
  // upward to y = 14.5.
  Arc(p, QRectF(7.5, 14.5, 9, 6), 20, 140, InkPen());
}

// A mouth open in laughter: a half disc with a tongue.
void OpenMouth(QPainter& p) {
  p.setPen(InkPen(1));
  p.setBrush(QColor(140, 30, 30));
  // The chord from 180 through 270 to 360 is the lower half of an 11-wide circle centred at (12,
  // 13), closed by a straight top edge at y = 13. The tongue sits near its rounded bottom at y =
  // 18.5.
  p.drawChord(QRectF(6.5, 7.5, 11, 11), 180 * 16, 180 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(240, 110, 120));
  p.drawEllipse(QPointF(12, 16.7), 2.6, 1.2);
}

// Closed happy eyes, two small arches.
void HappyEyes(QPainter& p) {
  // These are the upper halves of two small circles, so each eye is a raised arch.
  Arc(p, QRectF(6.5, 7.5, 4, 4), 0, 180, InkPen(1.2));
  Arc(p, QRectF(13.5, 7.5, 4, 4), 0, 180, InkPen(1.2));
}

// Alpha sets the blush strength: 150 by default and 200 for the blush face.
void Cheeks(QPainter& p, int alpha = 150) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(245, 110, 120, alpha));
  p.drawEllipse(QPointF(5.8, 13.5), 2.2, 1.4);
  p.drawEllipse(QPointF(18.2, 13.5), 2.2, 1.4);
}

QPainterPath HeartPath(const QPointF& center, double size) {
  QPainterPath heart;
  // With s = size / 2, the tip sits 0.9 s below center and the notch 0.45 s above it. Each lobe's
  // control points reach 1.5 s sideways, and the two cubics mirror each other across x = center.x.
  // For example, size 6 puts the tip 2.7 below the centre and the notch 1.35 above it.
  const double s = size / 2;
  heart.moveTo(center.x(), center.y() + s * 0.9);
  heart.cubicTo(center.x() - s * 1.5, center.y() - s * 0.1, center.x() - s * 0.7,
                center.y() - s * 1.3, center.x(), center.y() - s * 0.45);
  heart.cubicTo(center.x() + s * 0.7, center.y() - s * 1.3, center.x() + s * 1.5,
                center.y() - s * 0.1, center.x(), center.y() + s * 0.9);
  return heart;
}

void Heart(QPainter& p, const QPointF& center, double size, const QColor& color = kRed) {
  p.setPen(QPen(Shade(color, 60), 0.8));
  p.setBrush(color);
  p.drawPath(HeartPath(center, size));
}

QPainterPath StarPath(const QPointF& center, double outer, double inner, double turn = 0) {
  QPainterPath star;
  // Ten points 36 degrees apart alternate between the outer and inner radius, starting straight up
  // and turned by turn radians. For example, centre (12, 12.5), outer 10.5 and turn 0 give a first
  // point of (12, 2).
  for (int i = 0; i < 10; ++i) {
    const double radius = i % 2 == 0 ? outer : inner;
    const double angle = -M_PI / 2 + turn + i * M_PI / 5;
    const QPointF point(center.x() + radius * std::cos(angle),
                        center.y() + radius * std::sin(angle));
    if (i == 0)
      star.moveTo(point);
    else
      star.lineTo(point);
  }
  star.closeSubpath();
  return star;
}

void Drop(QPainter& p, const QPointF& tip, double size, const QColor& color) {
  QPainterPath drop;
  drop.moveTo(tip);
  // The tip is the top point. The two cubics swell out by size on each side and meet again 2 ×
  // size below the tip, so a drop of size 1.6 is 3.2 tall.
  drop.cubicTo(tip.x() + size, tip.y() + size * 1.3, tip.x() + size * 0.6, tip.y() + size * 2,
               tip.x(), tip.y() + size * 2);
  drop.cubicTo(tip.x() - size * 0.6, tip.y() + size * 2, tip.x() - size, tip.y() + size * 1.3,
               tip.x(), tip.y());
  p.setPen(QPen(Shade(color, 60), 0.6));
  p.setBrush(color);
  p.drawPath(drop);
}

// A letter z of height size with its top-left corner at (x, y), drawn as strokes.
void LetterZ(QPainter& p, double x, double y, double size, const QColor& color) {
  // The stroke is a sixth of the height, but at least 1. The sleep face's sizes 3, 4 and 5 would
  // give 0.5, 0.67 and 0.83, so all three are drawn 1 wide.
  p.setPen(QPen(color, std::max(1.0, size / 6), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(
      QPolygonF({{x, y}, {x + size * 0.8, y}, {x, y + size}, {x + size * 0.8, y + size}}));
}

// White strokes on a badge: a question mark, an exclamation mark or a yen sign.
void Sign(QPainter& p, const QColor& ground, char sign) {
  Badge(p, QRectF(1.5, 1.5, 21, 21), ground);
  const QPen pen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The question and exclamation marks break out of the switch and share the dot at (12, 17.5)
  // below it. Any other sign character takes the yen branch, which returns early, so no dot is
  // drawn.
  switch (sign) {
    case '?': {
      QPainterPath hook;
      hook.moveTo(8.5, 8.5);
      hook.cubicTo(8.5, 4.5, 15.5, 4.5, 15.5, 8.5);
      hook.cubicTo(15.5, 11, 12, 11.5, 12, 14);
      p.drawPath(hook);
      break;
    }
    case '!':
      p.drawLine(QPointF(12, 5.5), QPointF(12, 13.5));
      break;
    default:  // the yen sign
      // The two arms meet at (12, 11.5), where the stem begins, and the two crossbars use a
      // thinner pen.
      p.drawPolyline(QPolygonF({{7.5, 5.5}, {12, 11.5}, {16.5, 5.5}}));
      p.drawLine(QPointF(12, 11.5), QPointF(12, 18.5));
      p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8.5, 12.5), QPointF(15.5, 12.5));
      p.drawLine(QPointF(8.5, 15.5), QPointF(15.5, 15.5));
      return;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(12, 17.5), 1.5, 1.5);
}

// A hand with its thumb up (down when flipped).
void Thumb(QPainter& p, bool down) {
  // Flipping maps y to 24 - y, so the same strokes draw the thumb pointing down. The transform
  // stays on the painter, so everything drawn later in this frame is flipped as well.
  if (down) {
    p.translate(0, kSize);
    p.scale(1, -1);
  }
  const QColor skin(250, 200, 120);
  p.setPen(QPen(Shade(skin, 55), 0.9));
  p.setBrush(skin);
  p.drawRoundedRect(QRectF(7, 10, 12, 11), 3, 3);
  QPainterPath thumb;
  thumb.moveTo(8, 11);
  thumb.cubicTo(8, 6, 10, 2, 12.5, 2.5);
  thumb.cubicTo(14.5, 3, 13, 7, 13, 10.5);
  p.drawPath(thumb);
  p.setPen(QPen(Shade(skin, 55), 0.7));
  // Two crease lines cross the fingers at y = 13.6 and 17.2.
  for (int i = 1; i < 3; ++i)
    p.drawLine(QPointF(13, 10 + i * 3.6), QPointF(19, 10 + i * 3.6));
  p.setBrush(QColor(60, 120, 200));
  p.setPen(Qt::NoPen);
  // The blue cuff, at x 3 to 7, is drawn last, over the left edge of the hand.
  p.drawRect(QRectF(3, 11, 4, 10));
}

// Each call builds a fresh table. Row order sets the order of DrawEmoticons' output, and each Name
// plus .gif becomes a file name, so names must stay distinct.
std::vector<TEmoticonDrawing> Drawings() {
  return {
      {"smile", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p);
         SmileMouth(p);
       }},
      {"laugh", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         HappyEyes(p);
         OpenMouth(p);
       }},
      {"wink", 4, 30,
       [](QPainter& p, int frame) {
         Ball(p);
         p.setPen(Qt::NoPen);
         p.setBrush(kInk);
         p.drawEllipse(QPointF(8.5, 9.5), 1.5, 2);
         // Frames 1 and 2 close the right eye to a downward arc, and frames 0 and 3 show it open.
         // At 30 hundredths per frame, the eye stays shut for 0.6 seconds in a row.
         if (frame == 1 || frame == 2)
           Arc(p, QRectF(13.5, 8, 4, 3), 180, 180, InkPen(1.2));
         else
           p.drawEllipse(QPointF(15.5, 9.5), 1.5, 2);
         SmileMouth(p);
       }},
      {"sad", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p, 10);
         FrownMouth(p);
       }},
      {"cry", 4, 20,
       [](QPainter& p, int frame) {
         Ball(p);
         Arc(p, QRectF(6.5, 9, 4, 3), 180, 180, InkPen(1.2));
         Arc(p, QRectF(13.5, 9, 4, 3), 180, 180, InkPen(1.2));
         FrownMouth(p);
         const QColor tear(80, 170, 240);
         // The left tear falls 2.2 per frame, at y = 11.5, 13.7, 15.9 and 18.1. The right tear
         // runs two frames behind, at 15.9, 18.1, 11.5 and 13.7, so the two tears alternate.
         Drop(p, QPointF(7, 11.5 + frame * 2.2), 1.6, tear);
         Drop(p, QPointF(17, 11.5 + ((frame + 2) % 4) * 2.2), 1.6, tear);
       }},
      {"angry", 1, 0,
       [](QPainter& p, int) {
         Ball(p, QColor(240, 100, 60));
         p.setPen(InkPen(1.5));
         // The brows slope down toward the middle, from the outer ends at y = 6.5 to the inner
         // ends at 8.5.
         p.drawLine(QPointF(5.5, 6.5), QPointF(10, 8.5));
         p.drawLine(QPointF(18.5, 6.5), QPointF(14, 8.5));
         Dots(p, 11, 1.3);
         FrownMouth(p);
       }},
      {"surprise", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         p.setPen(InkPen(1));
         p.setBrush(Qt::white);
         p.drawEllipse(QPointF(8.5, 9), 2.4, 2.8);
         p.drawEllipse(QPointF(15.5, 9), 2.4, 2.8);
         // Small pupils are drawn over the white eyeballs.
         Dots(p, 9.3, 1);
         p.setPen(InkPen(1));
         p.setBrush(QColor(140, 30, 30));
         p.drawEllipse(QPointF(12, 16.5), 2.2, 2.8);
       }},
      {"cool", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(30, 30, 40));
         p.drawRoundedRect(QRectF(4.5, 7, 6.5, 4.5), 1.5, 1.5);
         p.drawRoundedRect(QRectF(13, 7, 6.5, 4.5), 1.5, 1.5);
         p.setPen(QPen(QColor(30, 30, 40), 1.2));
         p.drawLine(QPointF(3, 8), QPointF(21, 8));
         // The mouth spans 200 to 320 degrees, stopping 20 degrees short of SmileMouth's 340, so
         // it is shorter on the right.
         Arc(p, QRectF(8, 11, 9, 6), 200, 120, InkPen());
       }},
      {"tongue", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p);
         p.setPen(InkPen(1.2));
         p.drawLine(QPointF(7.5, 14.5), QPointF(16.5, 14.5));
         p.setPen(QPen(QColor(180, 50, 70), 0.8));
         p.setBrush(QColor(240, 100, 120));
         // The tongue is the lower half of an ellipse whose straight edge lies at y = 15.5, just
         // under the mouth line at 14.5, so it hangs below that line.
         p.drawChord(QRectF(10, 11.5, 6, 8), 180 * 16, 180 * 16);
       }},
      {"kiss", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         HappyEyes(p);
         p.setPen(InkPen(1.2));
         p.setBrush(Qt::NoBrush);
         // Each arc runs 180 degrees from 270, through 0 at the right, to 90. The two stacked
         // right halves form the puckered lips.
         p.drawArc(QRectF(10, 13, 3.5, 2.5), 270 * 16, 180 * 16);
         p.drawArc(QRectF(10, 15.3, 3.5, 2.5), 270 * 16, 180 * 16);
         Heart(p, QPointF(19, 16.5), 5.5);
       }},
      {"sleep", 4, 35,
       [](QPainter& p, int frame) {
         Ball(p, QColor(240, 210, 110));
         p.setPen(InkPen(1.2));
         p.drawLine(QPointF(6.5, 10), QPointF(10.5, 10));
         p.drawLine(QPointF(13.5, 10), QPointF(17.5, 10));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(12, 16), 1.5, 1.2);
         // The frame index gives the number of z letters, capped at three: none on frame 0 and up
         // to three on frame 3. Each letter is one size larger than the one before, 3 further
         // right and 3.2 higher.
         for (int i = 0; i < frame && i < 3; ++i)
           LetterZ(p, 14 + i * 3, 6 - i * 3.2, 3 + i, QColor(40, 80, 200));
       }},
      {"blush", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         HappyEyes(p);
         Cheeks(p, 200);
         Arc(p, QRectF(8.5, 11, 7, 5), 200, 140, InkPen(1.2));
       }},
      {"confused", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p);
         QPainterPath wave;
         wave.moveTo(7, 16);
         wave.cubicTo(9, 13.5, 10.5, 18, 12.5, 15.5);
         wave.cubicTo(14.5, 13, 15.5, 18, 17.5, 15);
         p.setPen(InkPen(1.2));
         p.setBrush(Qt::NoBrush);
         p.drawPath(wave);
       }},
      {"sweat", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p);
         p.setPen(InkPen(1.2));
         p.drawLine(QPointF(8.5, 15.5), QPointF(15.5, 15.5));
         Drop(p, QPointF(19, 2.5), 2, QColor(110, 190, 245));
       }},
      {"love", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Heart(p, QPointF(8.2, 9.5), 6);
         Heart(p, QPointF(15.8, 9.5), 6);
         SmileMouth(p);
       }},
      {"grin", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p);
         p.setPen(InkPen(1));
         p.setBrush(Qt::white);
         p.drawRoundedRect(QRectF(6.5, 13, 11, 5), 2.5, 2.5);
         p.drawLine(QPointF(6.5, 15.5), QPointF(17.5, 15.5));
         // Three dividers at x = 9.25, 12 and 14.75 split the 11-wide teeth into four.
         for (int i = 1; i < 4; ++i)
           p.drawLine(QPointF(6.5 + i * 2.75, 13), QPointF(6.5 + i * 2.75, 18));
       }},
      {"shy", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p, 11, 1.2);
         Cheeks(p);
         Arc(p, QRectF(10, 13, 4, 3), 200, 140, InkPen(1.1));
       }},
      {"sick", 1, 0,
       [](QPainter& p, int) {
         Ball(p, QColor(160, 210, 90));
         Dots(p);
         p.setPen(InkPen(1.2));
         QPainterPath wave;
         wave.moveTo(7, 16);
         wave.quadTo(9.5, 14, 12, 16);
         wave.quadTo(14.5, 18, 17, 16);
         p.setBrush(Qt::NoBrush);
         p.drawPath(wave);
       }},
      {"dizzy", 4, 15,
       [](QPainter& p, int frame) {
         Ball(p);
         // Each eye's cross is drawn around its own centre. save and restore keep the translation
         // and rotation from reaching the next eye and the mouth.
         for (const double x : {8.5, 15.5}) {
           p.save();
           p.translate(x, 9.5);
           // The cross turns 45 degrees per frame, from 0 to 135. Because an X repeats every 90
           // degrees, frames 0 and 2 look alike, and so do frames 1 and 3.
           p.rotate(frame * 45);
           p.setPen(InkPen(1.2));
           p.drawLine(QPointF(-2, -2), QPointF(2, 2));
           p.drawLine(QPointF(2, -2), QPointF(-2, 2));
           p.restore();
         }
         p.setPen(InkPen(1));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(12, 16), 2, 1.6);
       }},
      {"speechless", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         Dots(p, 10, 1.1);
         p.setPen(InkPen(1.3));
         p.drawLine(QPointF(8.5, 16), QPointF(15.5, 16));
       }},
      {"devil", 1, 0,
       [](QPainter& p, int) {
         const QColor purple(150, 80, 200);
         p.setPen(QPen(Shade(purple, 60), 0.8));
         p.setBrush(purple);
         // The horns are drawn before the ball so that the ball covers their bases.
         p.drawPolygon(QPolygonF({{3, 8}, {3.5, 0.5}, {9, 4}}));
         p.drawPolygon(QPolygonF({{21, 8}, {20.5, 0.5}, {15, 4}}));
         Ball(p, purple);
         p.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap));
         p.drawLine(QPointF(6, 8), QPointF(10, 10));
         p.drawLine(QPointF(18, 8), QPointF(14, 10));
         Arc(p, QRectF(6.5, 8, 11, 9), 200, 140, QPen(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap));
       }},
      {"angel", 1, 0,
       [](QPainter& p, int) {
         // The face is lowered to span 4.5 to 23.5, leaving room for the halo centred at y = 2.8.
         Badge(p, QRectF(1.5, 4.5, 21, 19), kYellow);
         p.setPen(QPen(QColor(240, 190, 20), 1.5));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(12, 2.8), 6.5, 1.8);
         HappyEyes(p);
         Arc(p, QRectF(7.5, 11, 9, 7), 200, 140, InkPen());
       }},
      {"nerd", 1, 0,
       [](QPainter& p, int) {
         Ball(p);
         p.setPen(QPen(QColor(40, 40, 50), 1.1));
         p.setBrush(QColor(255, 255, 255, 160));
         p.drawEllipse(QPointF(8, 9.5), 3.2, 3);
         p.drawEllipse(QPointF(16, 9.5), 3.2, 3);
         p.drawLine(QPointF(11.2, 9.3), QPointF(12.8, 9.3));
         Dots(p, 9.5, 1.1);
         p.setPen(InkPen(1));
         p.setBrush(Qt::white);
         p.drawRect(QRectF(10.5, 15, 3, 2.5));
         Arc(p, QRectF(7, 10, 10, 7), 200, 140, InkPen(1.1));
       }},
      {"shocked", 1, 0,
       [](QPainter& p, int) {
         Ball(p, QColor(200, 220, 250));
         Dots(p, 8.5, 1.8);
         p.setPen(InkPen(1));
         p.setBrush(QColor(120, 20, 30));
         p.drawEllipse(QRectF(8.5, 12.5, 7, 8));
       }},
      {"heart", 4, 15,
       [](QPainter& p, int frame) {
         // There is one size per frame, so the heart grows, returns, then dips below its starting
         // size. The array has exactly as many entries as the row's four frames.
         const double sizes[] = {16, 19, 16, 14};
         Heart(p, QPointF(12, 12.5), sizes[frame]);
       }},
      {"brokenheart", 1, 0,
       [](QPainter& p, int) {
         // The crack region covers everything left of a zigzag from (12, 2) down to (12, 24).
         // Intersecting the heart with it gives the left piece, and subtracting it gives the right
         // piece.
         QPainterPath crack;
         crack.moveTo(12, 2);
         crack.lineTo(10, 8);
         crack.lineTo(13.5, 12);
         crack.lineTo(11, 16);
         crack.lineTo(12, 24);
         crack.lineTo(0, 24);
         crack.lineTo(0, 2);
         crack.closeSubpath();
         const QPainterPath heart = HeartPath(QPointF(12, 12.5), 18);
         p.setPen(QPen(Shade(kRed, 60), 0.8));
         p.setBrush(kRed);
         // The left piece is drawn 1 left and 0.5 down inside save and restore. As a result, the
         // right piece's shift of 1 right and 0.5 up starts from the original position instead of
         // adding to the first shift.
         p.save();
         p.translate(-1, 0.5);
         p.drawPath(heart.intersected(crack));
         p.restore();
         p.translate(1, -0.5);
         p.drawPath(heart.subtracted(crack));
       }},
      {"rose", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(40, 130, 50), 1.4));
         // The stem and leaf go down first, so the bloom ellipse covers the stem's top end.
         p.drawLine(QPointF(12, 12), QPointF(11, 23));
         p.setBrush(QColor(70, 170, 70));
         p.setPen(Qt::NoPen);
         p.drawEllipse(QRectF(12, 16, 6, 3));
         p.setPen(QPen(QColor(150, 20, 40), 0.8));
         p.setBrush(QColor(215, 35, 60));
         p.drawEllipse(QRectF(6, 2, 12, 11));
         // Two open arcs of 250 and 300 degrees inside the bloom draw its spiral of petals.
         Arc(p, QRectF(8.5, 4.5, 7, 6), 30, 250, QPen(QColor(150, 20, 40), 0.9));
         Arc(p, QRectF(10.5, 6, 3.5, 3), 0, 300, QPen(QColor(150, 20, 40), 0.9));
       }},
      {"sun", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(245, 160, 20), 1.6, Qt::SolidLine, Qt::RoundCap));
         // Eight rays 45 degrees apart run from radius 7.5 to 10.5. The disc drawn next has radius
         // 6, so a gap of 1.5 remains between it and the rays.
         for (int i = 0; i < 8; ++i) {
           const double a = i * M_PI / 4;
           p.drawLine(QPointF(12 + 7.5 * std::cos(a), 12 + 7.5 * std::sin(a)),
                      QPointF(12 + 10.5 * std::cos(a), 12 + 10.5 * std::sin(a)));
         }
         Badge(p, QRectF(6, 6, 12, 12), QColor(250, 190, 30));
       }},
      {"moon", 1, 0,
       [](QPainter& p, int) {
         QPainterPath moon;
         moon.addEllipse(QRectF(3, 2, 19, 19));
         QPainterPath bite;
         bite.addEllipse(QRectF(9, -1, 17, 17));
         p.setPen(QPen(QColor(200, 160, 20), 0.8));
         p.setBrush(QColor(250, 220, 80));
         // Subtracting a second circle, moved up and to the right, leaves the crescent.
         p.drawPath(moon.subtracted(bite));
       }},
      {"star", 4, 20,
       [](QPainter& p, int frame) {
         p.setPen(QPen(QColor(210, 150, 10), 0.8));
         p.setBrush(QColor(255, 210, 40));
         // Even frames use an outer radius of 10.5 and odd frames 9.5, so the star twinkles. It
         // also turns π/20 (9 degrees) per frame, from 0 to 27 degrees.
         p.drawPath(StarPath(QPointF(12, 12.5), 10.5 - (frame % 2), 4.3, frame * M_PI / 20));
       }},
      {"rain", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(120, 130, 150), 0.8));
         p.setBrush(QColor(200, 208, 220));
         QPainterPath cloud;
         cloud.addEllipse(QRectF(2, 6, 9, 8));
         cloud.addEllipse(QRectF(7, 2, 11, 11));
         cloud.addEllipse(QRectF(13, 6, 9, 8));
         cloud.addRoundedRect(QRectF(4, 9, 16, 5), 2, 2);
         // simplified merges the overlapping ellipses and rectangle into one outline, so no seams
         // are stroked inside the cloud.
         p.drawPath(cloud.simplified());
         for (const double x : {7.0, 12.0, 17.0})
           Drop(p, QPointF(x, 15.5), 1.4, QColor(70, 150, 235));
       }},
      {"lightning", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(200, 130, 0), 0.8));
         p.setBrush(QColor(255, 210, 30));
         p.drawPolygon(QPolygonF({{14, 1}, {5, 13}, {11, 13}, {8, 23}, {19, 9}, {13, 9}, {16, 1}}));
       }},
      {"umbrella", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(120, 30, 120), 0.8));
         p.setBrush(QColor(200, 70, 200));
         // This is the upper half of the canopy ellipse, closed by a straight edge at y = 11.
         p.drawChord(QRectF(2, 3, 20, 16), 0, 180 * 16);
         p.setPen(QPen(QColor(90, 60, 40), 1.4, Qt::SolidLine, Qt::RoundCap));
         p.setBrush(Qt::NoBrush);
         p.drawLine(QPointF(12, 3), QPointF(12, 19.5));
         // The lower half of a small circle, starting beside the shaft's end, bends the handle
         // into a hook to the right.
         p.drawArc(QRectF(12, 17.5, 4.5, 4.5), 180 * 16, 180 * 16);
       }},
      {"coffee", 3, 30,
       [](QPainter& p, int frame) {
         p.setPen(QPen(QColor(160, 160, 170), 1.2));
         p.setBrush(Qt::NoBrush);
         // The handle ring goes first, so the cup drawn next covers its left part.
         p.drawEllipse(QRectF(15, 12, 6, 6));
         p.setPen(QPen(QColor(130, 130, 140), 0.8));
         p.setBrush(Qt::white);
         p.drawRoundedRect(QRectF(4, 10, 13, 11), 2, 2);
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(110, 65, 30));
         p.drawEllipse(QRectF(5, 9.5, 11, 3));
         p.setPen(QPen(QColor(150, 150, 160, 180), 1, Qt::SolidLine, Qt::RoundCap));
         for (const double x : {8.0, 12.0}) {
           QPainterPath steam;
           // The steam's lower end rises 1 per frame, from 0 to 2 over the three frames. The top
           // end moves only half as far, so the wisp shortens as it rises.
           const double lift = frame * 1.0;
           steam.moveTo(x, 8 - lift);
           steam.cubicTo(x - 2, 6 - lift, x + 2, 4 - lift, x, 2 - lift * 0.5);
           p.drawPath(steam);
         }
       }},
      {"beer", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(170, 120, 20), 1.3));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(15, 9, 5, 8), 2, 2);
         p.setPen(QPen(QColor(170, 120, 20), 0.8));
         p.setBrush(QColor(245, 180, 40));
         p.drawRect(QRectF(5, 7, 11, 15));
         p.setPen(Qt::NoPen);
         p.setBrush(Qt::white);
         // Three overlapping white circles form the foam over the top of the glass.
         p.drawEllipse(QRectF(4, 3, 6, 6));
         p.drawEllipse(QRectF(8, 2, 6, 6));
         p.drawEllipse(QRectF(11, 3.5, 6, 5.5));
       }},
      {"cake", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(150, 90, 60), 0.8));
         p.setBrush(QColor(245, 215, 170));
         p.drawRect(QRectF(3, 12, 18, 9));
         p.setBrush(QColor(250, 150, 180));
         p.drawRect(QRectF(3, 10, 18, 4));
         p.setPen(QPen(QColor(60, 140, 220), 1.6));
         // The candles stand at x = 7, 12 and 17, and the flames drawn after them use the same x
         // positions.
         for (const double x : {7.0, 12.0, 17.0})
           p.drawLine(QPointF(x, 5), QPointF(x, 10));
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(255, 170, 30));
         for (const double x : {7.0, 12.0, 17.0})
           p.drawEllipse(QPointF(x, 3.5), 1, 1.6);
       }},
      {"gift", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(30, 90, 170), 0.8));
         p.setBrush(QColor(60, 140, 230));
         p.drawRect(QRectF(3, 9, 18, 13));
         p.setBrush(QColor(90, 170, 245));
         p.drawRect(QRectF(2, 7, 20, 4));
         p.setPen(Qt::NoPen);
         p.setBrush(kRed);
         // The vertical ribbon runs over both box and lid, and the two outlined ellipses above it
         // form the bow.
         p.drawRect(QRectF(10.5, 7, 3, 15));
         p.setPen(QPen(kRed, 1.5));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(6.5, 2.5, 5.5, 4.5));
         p.drawEllipse(QRectF(12, 2.5, 5.5, 4.5));
       }},
      {"thumbsup", 1, 0, [](QPainter& p, int) { Thumb(p, false); }},
      {"thumbsdown", 1, 0, [](QPainter& p, int) { Thumb(p, true); }},
      {"bomb", 4, 12,
       [](QPainter& p, int frame) {
         Badge(p, QRectF(2, 6, 16, 16), QColor(50, 55, 65));
         p.setPen(QPen(QColor(140, 100, 60), 1.3));
         p.setBrush(Qt::NoBrush);
         QPainterPath fuse;
         fuse.moveTo(14, 8);
         fuse.quadTo(16, 3, 19.5, 4);
         p.drawPath(fuse);
         p.setPen(Qt::NoPen);
         // The spark alternates each frame between a larger yellow star (outer radius 3.6) and a
         // smaller orange one (2.6), and it turns 0.4 radians per frame.
         p.setBrush(frame % 2 == 0 ? QColor(255, 200, 30) : QColor(255, 110, 20));
         p.drawPath(StarPath(QPointF(20, 3.8), frame % 2 == 0 ? 3.6 : 2.6, 1.3, frame * 0.4));
       }},
      {"music", 1, 0,
       [](QPainter& p, int) {
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(80, 60, 180));
         p.drawEllipse(QRectF(3, 16, 6.5, 5));
         p.drawEllipse(QRectF(13, 14, 6.5, 5));
         p.setPen(QPen(QColor(80, 60, 180), 1.6));
         p.drawLine(QPointF(9, 18), QPointF(9, 5));
         p.drawLine(QPointF(19, 16), QPointF(19, 3));
         p.setPen(QPen(QColor(80, 60, 180), 2.6));
         // A thicker beam joins the tops of the two stems.
         p.drawLine(QPointF(9, 5.5), QPointF(19, 3.5));
       }},
      {"idea", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(200, 150, 20), 0.8));
         p.setBrush(QColor(255, 235, 110));
         p.drawEllipse(QRectF(5, 2, 14, 14));
         p.setPen(QPen(QColor(120, 120, 130), 0.8));
         p.setBrush(QColor(180, 180, 190));
         p.drawRect(QRectF(8.5, 15, 7, 5));
         p.drawLine(QPointF(8.5, 17.5), QPointF(15.5, 17.5));
         p.setBrush(QColor(110, 110, 120));
         p.drawRoundedRect(QRectF(10, 20, 4, 2), 1, 1);
       }},
      {"clock", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(60, 70, 90), 1.4));
         p.setBrush(Qt::white);
         p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
         p.setPen(QPen(QColor(60, 70, 90), 1.4, Qt::SolidLine, Qt::RoundCap));
         // Both hands start at the dial's centre (12, 12); one points straight up and the other
         // down and to the right.
         p.drawLine(QPointF(12, 12), QPointF(12, 6));
         p.drawLine(QPointF(12, 12), QPointF(16, 14));
       }},
      {"phone", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(40, 40, 50), 0.8));
         p.setBrush(QColor(60, 65, 80));
         p.drawRoundedRect(QRectF(6.5, 1.5, 11, 21), 2, 2);
         p.setBrush(QColor(150, 210, 250));
         p.drawRect(QRectF(8, 4, 8, 12));
         p.setBrush(QColor(200, 200, 210));
         p.drawEllipse(QPointF(12, 19.3), 1.3, 1.3);
       }},
      {"mail", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(150, 120, 60), 0.9));
         p.setBrush(QColor(250, 240, 210));
         p.drawRect(QRectF(2, 5, 20, 14));
         // The flap is an open V from the top corners to the middle.
         p.drawPolyline(QPolygonF({{2, 5}, {12, 13}, {22, 5}}));
         Heart(p, QPointF(12, 15), 4.5);
       }},
      {"money", 1, 0, [](QPainter& p, int) { Sign(p, QColor(235, 170, 20), 'Y'); }},
      {"flower", 1, 0,
       [](QPainter& p, int) {
         p.setPen(QPen(QColor(220, 170, 200), 0.6));
         p.setBrush(Qt::white);
         // There are eight petals, each the same ellipse rotated 45 degrees further about (12, 12)
         // and reaching from 2.5 to 10.5 out from the centre. save and restore undo each turn, and
         // the centre disc is drawn last, over the petal bases.
         for (int i = 0; i < 8; ++i) {
           p.save();
           p.translate(12, 12);
           p.rotate(i * 45);
           p.drawEllipse(QRectF(-2.2, -10.5, 4.4, 8));
           p.restore();
         }
         Badge(p, QRectF(8.5, 8.5, 7, 7), QColor(250, 190, 30));
       }},
      {"check", 1, 0,
       [](QPainter& p, int) {
         Badge(p, QRectF(1.5, 1.5, 21, 21), QColor(50, 170, 70));
         p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         p.setBrush(Qt::NoBrush);
         // The check mark uses the same white 2.4 stroke as Sign, with rounded joins.
         p.drawPolyline(QPolygonF({{6.5, 12.5}, {10.5, 16.5}, {17.5, 7.5}}));
       }},
      {"cross", 1, 0,
       [](QPainter& p, int) {
         Badge(p, QRectF(1.5, 1.5, 21, 21), QColor(215, 50, 50));
         p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
         p.drawLine(QPointF(8, 8), QPointF(16, 16));
         p.drawLine(QPointF(16, 8), QPointF(8, 16));
       }},
      {"question", 1, 0, [](QPainter& p, int) { Sign(p, QColor(60, 130, 220), '?'); }},
      {"exclamation", 1, 0, [](QPainter& p, int) { Sign(p, QColor(245, 150, 30), '!'); }},
  };
}

}  // namespace

std::vector<TEmoticon> DrawEmoticons() {
  std::vector<TEmoticon> emoticons;
  for (const TEmoticonDrawing& drawing : Drawings()) {
    // FileName is the name plus .gif. Frames starts empty and is filled below, and the delay is
    // passed through unchanged.
    TEmoticon emoticon{QString::fromLatin1(drawing.Name) + ".gif", {}, drawing.DelayCentiseconds};
    for (int frame = 0; frame < drawing.Frames; ++frame) {
      // Each frame gets a fresh transparent image and painter, so any transform a callback leaves
      // behind (Thumb's flip, brokenheart's shift) ends with that frame.
      QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      drawing.Draw(painter, frame);
      // Painting is ended before the image is copied into the list, so the stored frame holds the
      // finished drawing.
      painter.end();
      emoticon.Frames.push_back(image);
    }
    // Moving the emoticon avoids copying its frame list once more.
    emoticons.push_back(std::move(emoticon));
  }
  return emoticons;
}
