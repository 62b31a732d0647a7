/*
 * Draws the face pictures users pick at registration. It makes ten people and then six animals,
 * each on a 40 x 40 opaque image. DrawFaces holds a table of people and a list of animals, and one
 * shared lambda does the work for every picture: it makes the image, turns on antialiasing for a
 * painter, lets DrawPerson or DrawAnimal paint, and appends the result. Both painters start with
 * Ground, which covers the whole image. They then lay shapes from back to front, so each later
 * shape hides part of the earlier ones.
 */
#include "FacePictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "PaintTools.h"

namespace {

// All coordinates below assume this size, with x = 20 as the vertical middle line of the face.
constexpr int kSize = 40;

enum class THair { Short, Long, Spiky, Bun, Cap };

struct TPerson {
  QColor Ground;
  QColor Skin;
  QColor Hair;
  THair Style;
  QColor Shirt;
  bool Glasses;
};

enum class TAnimal { Cat, Dog, Panda, Penguin, Rabbit, Bear };

// Runs top to bottom from a colour about 25 per cent lighter (Shade 125) down to the colour
// itself.
void Ground(QPainter& p, const QColor& color) {
  QLinearGradient fill(0, 0, 0, kSize);
  fill.setColorAt(0, Shade(color, 125));
  fill.setColorAt(1, color);
  p.fillRect(QRectF(0, 0, kSize, kSize), fill);
}

// The eyes sit at 20 ± spread, so the default 3.6 puts them at x = 16.4 and 23.6, the same centres
// the glasses use.
void Eyes(QPainter& p, double y, const QColor& color, double spread = 3.6) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QPointF(20 - spread, y), 1.3, 1.5);
  p.drawEllipse(QPointF(20 + spread, y), 1.3, 1.5);
}

// Angles are in sixteenths of a degree, so the arc starts at 200° and sweeps 140°
// counter-clockwise to 340°. That is the lower curve of the ellipse, which reads as a smile.
void Smile(QPainter& p, double y, const QColor& color) {
  p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(16.5, y - 3, 7, 5), 200 * 16, 140 * 16);
}

void DrawPerson(QPainter& p, const TPerson& person) {
  Ground(p, person.Ground);
  // Long hair falls behind the shoulders.
  if (person.Style == THair::Long) {
    p.setPen(Qt::NoPen);
    p.setBrush(person.Hair);
    // This is drawn before the shirt and face, so they cover all of it except the strands beside
    // the cheeks.
    p.drawRoundedRect(QRectF(9.5, 8, 21, 26), 8, 8);
  }
  p.setPen(QPen(Shade(person.Shirt, 70), 0.8));
  p.setBrush(person.Shirt);
  // The ellipse reaches y = 51, past the 40-pixel bottom, so only the rounded shoulders show.
  p.drawEllipse(QRectF(5, 29, 30, 22));
  p.setPen(QPen(Shade(person.Skin, 75), 0.8));
  p.setBrush(person.Skin);
  p.drawEllipse(QRectF(11, 8, 18, 21));

  p.setPen(Qt::NoPen);
  p.setBrush(person.Hair);
  // Short and Long share the same top hair; Long differs only in the back hair drawn earlier.
  switch (person.Style) {
    case THair::Short:
    case THair::Long: {
      QPainterPath hair;
      // The outer curve goes over the crown and the inner curve comes back lower, which leaves a
      // band of hair above the forehead.
      hair.moveTo(10.5, 17);
      hair.cubicTo(10, 4, 30, 4, 29.5, 17);
      hair.cubicTo(25, 11, 17, 11, 10.5, 17);
      p.drawPath(hair);
      break;
    }
    case THair::Spiky: {
      QPainterPath hair;
      hair.moveTo(10.5, 15);
      // This makes six spikes, i = 0..5. The tips run from x = 11.5 to 28.5 in steps of 3.4 and
      // alternate between heights 4 and 6.5, with dips to y = 10 between them.
      for (int i = 0; i <= 5; ++i) {
        hair.lineTo(11.5 + i * 3.4, 4 + (i % 2) * 2.5);
        hair.lineTo(13 + i * 3.4, 10);
      }
      hair.lineTo(29.5, 15);
      hair.cubicTo(25, 10.5, 16, 10.5, 10.5, 15);
      p.drawPath(hair);
      break;
    }
    case THair::Bun:
      // The chord from 0° to 180° is the upper half of the ellipse and covers the crown under the
      // bun.
      p.drawEllipse(QPointF(20, 5.5), 4.5, 4);
      p.drawChord(QRectF(10.5, 7, 19, 14), 0, 180 * 16);
      break;
    case THair::Cap:
      p.drawChord(QRectF(10, 6, 20, 15), 0, 180 * 16);
      // The brim starts mid-crown and sticks out to x = 33, past the right edge of the head.
      p.drawRoundedRect(QRectF(18, 12, 15, 3), 1.5, 1.5);
      break;
  }

  const QColor dark(50, 35, 30);
  Eyes(p, 19.5, dark);
  Smile(p, 24.5, QColor(170, 60, 60));
  // Each lens is centred on an eye at the default spread. The bridge joins the inner lens edges at
  // 16.4 + 3.2 = 19.6 and 23.6 − 3.2 = 20.4.
  if (person.Glasses) {
    p.setPen(QPen(QColor(40, 40, 50), 0.9));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(16.4, 19.5), 3.2, 2.8);
    p.drawEllipse(QPointF(23.6, 19.5), 3.2, 2.8);
    p.drawLine(QPointF(19.6, 19.3), QPointF(20.4, 19.3));
  }
}

// Ears and heads share the same outline, about 30 per cent darker than the fill.
void Ear(QPainter& p, const QPolygonF& shape, const QColor& color) {
  p.setPen(QPen(Shade(color, 70), 0.8));
  p.setBrush(color);
  p.drawPolygon(shape);
}

void Head(QPainter& p, const QRectF& r, const QColor& color) {
  p.setPen(QPen(Shade(color, 70), 0.8));
  p.setBrush(color);
  p.drawEllipse(r);
}

// The nose is an ellipse 1.3 times wider than it is tall.
void Nose(QPainter& p, const QPointF& at, const QColor& color, double size = 1.6) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(at, size * 1.3, size);
}

// Each case paints the ground, then the parts behind the head, then the head, then the facial
// features on top.
void DrawAnimal(QPainter& p, TAnimal animal) {
  const QColor black(35, 35, 40);
  switch (animal) {
    case TAnimal::Cat: {
      Ground(p, QColor(120, 190, 230));
      const QColor fur(240, 160, 60);
      Ear(p, QPolygonF({{8, 16}, {10, 4}, {18, 11}}), fur);
      Ear(p, QPolygonF({{32, 16}, {30, 4}, {22, 11}}), fur);
      Head(p, QRectF(7, 9, 26, 24), fur);
      Eyes(p, 19, QColor(40, 120, 40), 5);
      Nose(p, QPointF(20, 23.5), QColor(220, 100, 120), 1.2);
      p.setPen(QPen(QColor(90, 60, 30), 0.7));
      // The whiskers are mirrored by side = −1 and +1. Each one runs from 3 to 12 pixels off the
      // centre, one pair rising and one falling.
      for (int side : {-1, 1}) {
        p.drawLine(QPointF(20 + side * 3, 24), QPointF(20 + side * 12, 22));
        p.drawLine(QPointF(20 + side * 3, 25), QPointF(20 + side * 12, 26.5));
      }
      break;
    }
    case TAnimal::Dog: {
      Ground(p, QColor(250, 215, 120));
      const QColor fur(180, 120, 70);
      Head(p, QRectF(9, 8, 22, 25), fur);
      p.setPen(Qt::NoPen);
      // The floppy ears are drawn after the head, so they lie over its sides.
      p.setBrush(Shade(fur, 65));
      p.drawEllipse(QRectF(4, 9, 8, 17));
      p.drawEllipse(QRectF(28, 9, 8, 17));
      p.setBrush(QColor(235, 210, 180));
      p.drawEllipse(QRectF(14, 21, 12, 10));
      Eyes(p, 18, black, 4.2);
      Nose(p, QPointF(20, 23), black, 1.8);
      break;
    }
    case TAnimal::Panda: {
      Ground(p, QColor(150, 210, 130));
      p.setPen(Qt::NoPen);
      p.setBrush(black);
      // The ears come before the white head, so the head hides their lower halves.
      p.drawEllipse(QPointF(10, 10), 5, 5);
      p.drawEllipse(QPointF(30, 10), 5, 5);
      Head(p, QRectF(6, 8, 28, 26), Qt::white);
      p.setPen(Qt::NoPen);
      p.setBrush(black);
      p.drawEllipse(QRectF(11.5, 15, 7, 8));
      p.drawEllipse(QRectF(21.5, 15, 7, 8));
      // White eyes sit inside the black eye patches drawn just above.
      Eyes(p, 18.5, Qt::white, 5);
      Nose(p, QPointF(20, 25), black, 1.6);
      break;
    }
    case TAnimal::Penguin: {
      Ground(p, QColor(170, 220, 245));
      // Head is reused for the body: a black oval, then a smaller white face inside it.
      Head(p, QRectF(7, 6, 26, 30), black);
      Head(p, QRectF(11, 13, 18, 21), Qt::white);
      Eyes(p, 19, black, 3.8);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(250, 160, 30));
      p.drawPolygon(QPolygonF({{16.5, 23}, {23.5, 23}, {20, 27.5}}));
      break;
    }
    case TAnimal::Rabbit: {
      Ground(p, QColor(245, 180, 200));
      const QColor fur(245, 245, 245);
      // The long ears are drawn before the head, so the head covers their bases.
      Head(p, QRectF(11, 1, 7, 20), fur);
      Head(p, QRectF(22, 1, 7, 20), fur);
      Head(p, QRectF(8, 13, 24, 23), fur);
      Eyes(p, 22, QColor(200, 50, 80), 4.5);
      Nose(p, QPointF(20, 26.5), QColor(240, 130, 160), 1.3);
      break;
    }
    case TAnimal::Bear: {
      Ground(p, QColor(200, 170, 230));
      const QColor fur(140, 90, 55);
      Head(p, QRectF(6, 6, 10, 10), fur);
      Head(p, QRectF(24, 6, 10, 10), fur);
      Head(p, QRectF(7, 9, 26, 25), fur);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(220, 180, 140));
      p.drawEllipse(QRectF(14, 20, 12, 10));
      Eyes(p, 18, black, 4.5);
      Nose(p, QPointF(20, 22.5), black, 1.6);
      break;
    }
  }
}

}  // namespace

std::vector<QImage> DrawFaces() {
  const QColor skin(250, 215, 180), tan(215, 165, 120), brown(150, 100, 65);
  const QColor black(40, 35, 35), chestnut(120, 70, 35), blond(230, 190, 90);
  const TPerson people[] = {
      {QColor(120, 180, 235), skin, black, THair::Short, QColor(50, 110, 200), false},
      {QColor(245, 170, 190), skin, black, THair::Long, QColor(220, 70, 110), false},
      {QColor(160, 215, 150), tan, chestnut, THair::Spiky, QColor(60, 150, 70), false},
      {QColor(250, 205, 120), skin, chestnut, THair::Bun, QColor(230, 130, 40), true},
      {QColor(190, 175, 235), brown, black, THair::Cap, QColor(120, 80, 190), false},
      {QColor(150, 220, 220), skin, blond, THair::Long, QColor(40, 160, 160), true},
      {QColor(235, 160, 140), tan, black, THair::Short, QColor(200, 60, 50), true},
      {QColor(200, 200, 210), skin, QColor(150, 150, 155), THair::Short, QColor(80, 90, 110), true},
      {QColor(240, 220, 150), brown, black, THair::Long, QColor(240, 190, 40), false},
      {QColor(170, 200, 250), skin, chestnut, THair::Cap, QColor(230, 60, 60), false},
  };
  const TAnimal animals[] = {TAnimal::Cat,     TAnimal::Dog,    TAnimal::Panda,
                             TAnimal::Penguin, TAnimal::Rabbit, TAnimal::Bear};
  std::vector<QImage> faces;
  // The image is filled white first, although Ground paints over every pixel. The painter is ended
  // before the image is stored, so all drawing is finished by then.
  const auto paint = [&faces](const auto& draw) {
    QImage image(kSize, kSize, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    painter.end();
    faces.push_back(image);
  };
  // The people come first, so a picture's place in the vector decides its file number.
  for (const TPerson& person : people)
    paint([&person](QPainter& p) { DrawPerson(p, person); });
  for (const TAnimal animal : animals)
    paint([animal](QPainter& p) { DrawAnimal(p, animal); });
  return faces;
}
