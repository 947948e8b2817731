// Draws the wizard's pictures at build time: the two bitmaps, the two icons and the frames of
// the animation clip, at their sizes and colour depths, into the folder given as argument.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVector>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kClipFrames = 26;
// Side of one square frame in pixels; the whole strip is 26 * 119 = 3094 wide.
constexpr int kClipSide = 119;

// Every measure derives from `r`, so one routine serves all picture sizes. The std::max floors
// keep lines visible on small cards: at 30 wide, 30 / 40 = 0.75 is raised to 1. The painter's pen
// and brush are left changed.
void DrawCard(QPainter& p, const QRectF& r) {
    QLinearGradient face(r.topLeft(), r.bottomRight());
    face.setColorAt(0, QColor(0x2f, 0x6f, 0xc4));
    face.setColorAt(1, QColor(0x14, 0x3c, 0x78));
    p.setPen(QPen(QColor(0x0c, 0x24, 0x4a), std::max(1.0, r.width() / 40)));
    p.setBrush(face);
    const qreal radius = r.height() / 9;
    p.drawRoundedRect(r, radius, radius);
    // The chip.
    const QRectF chip(r.left() + r.width() * 0.12, r.top() + r.height() * 0.32, r.width() * 0.2,
                      r.height() * 0.26);
    p.setPen(QPen(QColor(0x8a, 0x6a, 0x10), std::max(0.5, r.width() / 80)));
    p.setBrush(QColor(0xe8, 0xc2, 0x4a));
    p.drawRoundedRect(chip, chip.height() / 6, chip.height() / 6);
    p.drawLine(QPointF(chip.center().x(), chip.top()), QPointF(chip.center().x(), chip.bottom()));
    p.drawLine(QPointF(chip.left(), chip.center().y()), QPointF(chip.right(), chip.center().y()));
    // Printed lines.
    p.setPen(QPen(QColor(0xd8, 0xe6, 0xf8), std::max(1.0, r.height() / 18)));
    // The lines lie at 0.72, 0.81 and 0.90 of the height; the last one stops at half the width.
    for (int i = 0; i < 3; ++i) {
        const qreal y = r.top() + r.height() * (0.72 + 0.09 * i);
        p.drawLine(QPointF(r.left() + r.width() * 0.12, y),
                   QPointF(r.left() + r.width() * (i == 2 ? 0.5 : 0.85), y));
    }
}

// A key lying along the x axis of the painter, its bow at the origin, `length` long.
void DrawKey(QPainter& p, qreal length, const QColor& metal) {
    // The bow is a circle of this radius around the origin, so the key also reaches 0.22 of its
    // length to the left of it.
    const qreal bow = length * 0.22;
    QPainterPath path;
    path.addEllipse(QPointF(0, 0), bow, bow);
    // The shaft starts inside the bow, at 0.8 of its radius, so that the two shapes overlap and
    // can merge.
    path.addRect(QRectF(bow * 0.8, -length * 0.05, length - bow * 0.8, length * 0.1));
    // Both teeth start at the shaft's lower edge, 0.05 of the length, and hang down, since y grows
    // downwards.
    path.addRect(QRectF(length * 0.72, length * 0.05, length * 0.08, length * 0.1));
    path.addRect(QRectF(length * 0.86, length * 0.05, length * 0.1, length * 0.14));
    QPainterPath hole;
    hole.addEllipse(QPointF(-bow * 0.2, 0), bow * 0.38, bow * 0.38);
    p.setPen(QPen(metal.darker(170), std::max(1.0, length / 40)));
    p.setBrush(metal);
    // simplified() merges the overlapping parts into one outline, so no inner edges are stroked;
    // the hole is cut only afterwards and shows the background.
    p.drawPath(path.simplified().subtracted(hole));
}

QImage Canvas(int width, int height, const QColor& background) {
    // Drawing happens in 32-bit colour because QPainter cannot paint on indexed images; the
    // callers reduce the colour depth at the end.
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(background);
    return image;
}

QImage Bitmap144() {
    QImage image = Canvas(90, 110, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 110);
    sky.setColorAt(0, QColor(0xdc, 0xe9, 0xf7));
    sky.setColorAt(1, QColor(0x9d, 0xbf, 0xe6));
    p.fillRect(image.rect(), sky);
    p.save();
    // Moving the origin first makes the card, whose rectangle is centred on (0, 0), turn around
    // its own centre.
    p.translate(45, 42);
    p.rotate(-12);
    DrawCard(p, QRectF(-36, -23, 72, 46));
    p.restore();
    p.save();
    p.translate(22, 84);
    // Negative angles turn anticlockwise on screen: the 58-long key starts at (22, 84) and its tip
    // ends near (76.5, 64), inside the 90 by 110 picture.
    p.rotate(-20);
    DrawKey(p, 58, QColor(0xf0, 0xc8, 0x40));
    p.restore();
    return image.convertToFormat(QImage::Format_RGB888);
}

QImage Bitmap142() {
    QImage image = Canvas(54, 60, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    DrawCard(p, QRectF(3, 8, 48, 31));
    // No save and restore here, since the card is already drawn and the key is the last item.
    p.translate(12, 48);
    p.rotate(-15);
    DrawKey(p, 38, QColor(0xf0, 0xc8, 0x40));
    p.end();
    // ThresholdDither takes the closest palette colour without a dither pattern.
    return image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
}

// With the card, the key is shorter and sits lower, so that the card stays recognisable; without
// it, the key fills the square.
QImage Icon(bool withCard) {
    QImage image = Canvas(32, 32, Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (withCard) DrawCard(p, QRectF(1, 4, 30, 20));
    p.translate(withCard ? 6 : 6, withCard ? 26 : 22);
    p.rotate(withCard ? -25 : -35);
    DrawKey(p, withCard ? 24 : 28, QColor(0xf0, 0xc8, 0x40));
    p.end();
    return image;
}

// The icon in 16 colours: a fixed palette whose first entry is transparent.
QImage SixteenColours(const QImage& image) {
    // Entry 14 is the gold of the card's chip, which also catches the key's colour: (0xf0, 0xc8,
    // 0x40) differs from it by 8, 6 and 10, a squared distance of 200, against 7346 for pure
    // yellow.
    QVector<QRgb> palette = {
        qRgba(0, 0, 0, 0),   qRgb(0, 0, 0),       qRgb(128, 0, 0),        qRgb(0, 128, 0),
        qRgb(128, 128, 0),   qRgb(0, 0, 128),     qRgb(128, 0, 128),      qRgb(0, 128, 128),
        qRgb(192, 192, 192), qRgb(128, 128, 128), qRgb(255, 0, 0),        qRgb(0, 255, 0),
        qRgb(255, 255, 0),   qRgb(0, 0, 255),     qRgb(0xe8, 0xc2, 0x4a), qRgb(255, 255, 255)};
    QImage out(image.size(), QImage::Format_Indexed8);
    out.setColorTable(palette);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            int best = 0;
            // Pixels less than half opaque keep index 0. The search for the others starts at 1,
            // because entry 0 has the same RGB as black and would make black areas transparent.
            if (qAlpha(c) >= 128) {
                long bestDistance = -1;
                for (int i = 1; i < palette.size(); ++i) {
                    const long dr = qRed(c) - qRed(palette[i]);
                    const long dg = qGreen(c) - qGreen(palette[i]);
                    const long db = qBlue(c) - qBlue(palette[i]);
                    const long d = dr * dr + dg * dg + db * db;
                    // The negative start value accepts the first candidate; on equal distance the
                    // lower index stays.
                    if (bestDistance < 0 || d < bestDistance) {
                        bestDistance = d;
                        best = i;
                    }
                }
            }
            // On an indexed image setPixel takes the palette index, not a colour. Each pixel is
            // written, so the uninitialised image needs no fill.
            out.setPixel(x, y, static_cast<uint>(best));
        }
    }
    return out;
}

// The clip: a card with a key circling it, one turn in 26 frames, side by side in one strip.
QImage ClipStrip() {
    QImage strip = Canvas(kClipSide * kClipFrames, kClipSide, QColor(0xf4, 0xf6, 0xfa));
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    for (int frame = 0; frame < kClipFrames; ++frame) {
        p.save();
        // Set before the translation, in strip coordinates (frame 2 starts at x = 238), so that
        // nothing spills into the neighbouring frames.
        p.setClipRect(QRect(frame * kClipSide, 0, kClipSide, kClipSide));
        p.translate(frame * kClipSide + kClipSide / 2.0, kClipSide / 2.0);
        DrawCard(p, QRectF(-30, -19, 60, 38));
        // Steps of about 13.8 degrees; frame 26 would equal frame 0, so the clip loops without a
        // doubled frame.
        const qreal angle = 360.0 * frame / kClipFrames;
        // A trail of dots behind the key.
        p.setPen(Qt::NoPen);
        // Six dots, 12 to 72 degrees behind the key on the same radius of 48, fade from alpha 172
        // to 32. std::cos needs radians, whereas rotate() below takes degrees.
        for (int t = 1; t <= 6; ++t) {
            const qreal a = (angle - 12.0 * t) * M_PI / 180.0;
            p.setBrush(QColor(0x2f, 0x6f, 0xc4, 200 - 28 * t));
            p.drawEllipse(QPointF(48 * std::cos(a), 48 * std::sin(a)), 3.0, 3.0);
        }
        // Each step works in the coordinates left by the one before, so the order matters: turn to
        // the angle, go out to the circle, turn along the direction of travel, then step back 9 so
        // the key lies across that point. In frame 0 the key is right of the card and points down.
        p.rotate(angle);
        p.translate(48, 0);
        p.rotate(90);
        p.translate(-9, 0);
        DrawKey(p, 30, QColor(0xf0, 0xc8, 0x40));
        p.restore();
    }
    p.end();
    return strip.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
}

// Qt picks the file format from the name's suffix. A failure is reported and returned, not thrown,
// so the caller can go on.
bool Save(const QImage& image, const QDir& dir, const char* name) {
    if (image.save(dir.filePath(QString::fromLatin1(name)))) return true;
    std::fprintf(stderr, "cannot write %s\n", name);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means wrong usage; 1 means that the folder or at least one picture could not be
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    QDir dir(QString::fromLocal8Bit(argv[1]));
    // Creates missing parent folders too, and succeeds if the folder is already there.
    if (!dir.mkpath(QStringLiteral("."))) return 1;
    bool ok = Save(Bitmap144(), dir, "bitmap144.bmp");
    // Save stands left of &&, so the remaining pictures are still written after a failure.
    ok = Save(Bitmap142(), dir, "bitmap142.bmp") && ok;
    ok = Save(SixteenColours(Icon(false)), dir, "icon138.png") && ok;
    ok = Save(Icon(true), dir, "icon128.png") && ok;
    ok = Save(ClipStrip(), dir, "clip140.png") && ok;
    return ok ? 0 : 1;
}
