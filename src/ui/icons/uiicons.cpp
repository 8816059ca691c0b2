/*
 * Draws every icon as line art on a 64 by 64 grid and pairs it with a freedesktop theme name. A
 * request for a themed icon looks up the name and passes the drawing along as the fallback, while
 * a request for a white or purely drawn icon skips the lookup. The drawing is made anew for each
 * of six pixel sizes by scaling the painter, so all coordinates below are grid units and not
 * pixels. A new kind needs its own case in drawKind(), and a table entry if a theme may supply it.
 */
#include "ui/icons/uiicons.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include <cmath>
#include <numbers>

namespace {

// One row of the lookup table. The search takes the first row whose kind matches, so a second row
// for the same kind would have no effect.
struct Entry
{
    UiIcons::Kind kind;
    // Read as Latin-1 and pointing at a string literal, so nothing has to free it.
    const char* themeName;
};

// Names from the freedesktop icon naming specification where one fits.
constexpr Entry s_themeNames[] = {
    { UiIcons::Settings, "preferences-system" },
    { UiIcons::Pages, "text-x-generic" },
    { UiIcons::Network, "network-workgroup" },
    { UiIcons::Streaming, "video-display" },
    { UiIcons::Communities, "system-users" },
    { UiIcons::CachedPages, "package-x-generic" },
    { UiIcons::Votes, "mail-mark-task" },
    { UiIcons::Logout, "system-log-out" },
    { UiIcons::Admin, "security-high" },
    { UiIcons::Save, "document-save" },
    { UiIcons::Open, "document-open" },
    { UiIcons::Undo, "edit-undo" },
    { UiIcons::Redo, "edit-redo" },
    { UiIcons::Cut, "edit-cut" },
    { UiIcons::Copy, "edit-copy" },
    { UiIcons::Paste, "edit-paste" },
    { UiIcons::BackgroundColor, "format-fill-color" },
    { UiIcons::AlignLeft, "format-justify-left" },
    { UiIcons::AlignCenter, "format-justify-center" },
    { UiIcons::AlignRight, "format-justify-right" },
    { UiIcons::Justify, "format-justify-fill" },
    { UiIcons::BulletList, "format-list-unordered" },
    { UiIcons::NumberedList, "format-list-ordered" },
    { UiIcons::DecreaseIndent, "format-indent-less" },
    { UiIcons::IncreaseIndent, "format-indent-more" },
    { UiIcons::Link, "insert-link" },
    { UiIcons::Image, "insert-image" },
    { UiIcons::Video, "video-x-generic" },
    { UiIcons::Table, "insert-table" },
    { UiIcons::HorizontalRule, "insert-horizontal-rule" },
    { UiIcons::Search, "edit-find" },
    { UiIcons::Close, "window-close" },
    { UiIcons::Refresh, "view-refresh" },
    { UiIcons::Preview, "document-print-preview" },
    { UiIcons::Lock, "changes-prevent" },
    { UiIcons::Play, "media-playback-start" },
    { UiIcons::Pause, "media-playback-pause" },
    { UiIcons::Stop, "media-playback-stop" },
    { UiIcons::SoundOn, "audio-volume-high" },
    { UiIcons::SoundOff, "audio-volume-muted" },
    { UiIcons::Fullscreen, "view-fullscreen" },
    { UiIcons::PopOut, "window-new" },
    { UiIcons::Heart, "emblem-favorite" },
};

// Each entry is x1, y1, x2, y2. The lines are drawn one by one, so strokes that meet get round
// caps and not a pen join.
void lines(QPainter& p, const QList<QLineF>& list)
{
    for (const QLineF& line : list) {
        p.drawLine(line);
    }
}

// Four text lines whose left and right ends follow the alignment.
void alignment(QPainter& p, Qt::Alignment align)
{
    // Uneven widths make the alignment visible; justified text uses 48 for all four lines. The
    // second line, 32 wide, runs from 8 to 40 when left aligned, 16 to 48 when centred and 24 to
    // 56 when right aligned.
    const qreal widths[] = { 48, 32, 48, 28 };
    for (int i = 0; i < 4; ++i) {
        const qreal width = align == Qt::AlignJustify ? 48 : widths[i];
        qreal left = 8;
        if (align == Qt::AlignHCenter) {
            left = 32 - width / 2;
        } else if (align == Qt::AlignRight) {
            left = 56 - width;
        }
        p.drawLine(QLineF(left, 14 + i * 12, left + width, 14 + i * 12));
    }
}

// Draws two strokes of 12 units back from the tip, each 0.6 radians off the shaft. The angle is
// the direction the arrow points, counter-clockwise from the right; the sine is negated because y
// grows downwards. With the tip at (58, 32) and angle 0, the strokes end near (48, 25) and (48,
// 39).
void arrowHead(QPainter& p, QPointF tip, qreal angleDegrees)
{
    const qreal a = angleDegrees * std::numbers::pi / 180.0;
    const qreal spread = 0.6;
    const qreal length = 12;
    p.drawLine(tip, tip - QPointF(std::cos(a - spread) * length, -std::sin(a - spread) * length));
    p.drawLine(tip, tip - QPointF(std::cos(a + spread) * length, -std::sin(a + spread) * length));
}

// Expects a painter already scaled to the 64 unit grid. Cases may leave pen and brush changed,
// because drawn() uses a fresh painter for each picture; only transformations are saved and
// restored. A kind without a case would leave the picture empty.
void drawKind(QPainter& p, UiIcons::Kind kind, const QColor& ink)
{
    // The width scales with the grid: 5 units are 1.25 pixels at size 16 and 5 pixels at size 64.
    QPen pen(ink, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case UiIcons::Settings: {
        // Eight teeth, 45 degrees apart, run from radius 18, the edge of the outer circle, to 27.
        // For i = 2 that is from (32, 50) to (32, 59).
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * std::numbers::pi / 4;
            p.drawLine(QPointF(32 + 18 * std::cos(a), 32 + 18 * std::sin(a)),
                QPointF(32 + 27 * std::cos(a), 32 + 27 * std::sin(a)));
        }
        p.drawEllipse(QPointF(32, 32), 18, 18);
        p.drawEllipse(QPointF(32, 32), 6, 6);
        break;
    }
    case UiIcons::Pages:
        p.drawPolygon(QPolygonF({ { 14, 6 }, { 40, 6 }, { 50, 16 }, { 50, 58 }, { 14, 58 } }));
        lines(p, { { 22, 26, 42, 26 }, { 22, 36, 42, 36 }, { 22, 46, 36, 46 } });
        break;
    case UiIcons::Network:
        p.drawEllipse(QPointF(32, 32), 25, 25);
        p.drawEllipse(QPointF(32, 32), 11, 25);
        lines(p, { { 7, 32, 57, 32 }, { 12, 20, 52, 20 }, { 12, 44, 52, 44 } });
        break;
    case UiIcons::Streaming:
        p.drawRoundedRect(QRectF(6, 10, 52, 36), 4, 4);
        p.drawLine(QLineF(22, 56, 42, 56));
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({ { 27, 20 }, { 40, 28 }, { 27, 36 } }));
        break;
    case UiIcons::Communities:
        p.drawEllipse(QPointF(22, 20), 9, 9);
        p.drawEllipse(QPointF(44, 22), 7, 7);
        // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock, so 0 and
        // 180 * 16 give the upper half of the ellipse. Of this rectangle only the part from y = 34
        // to 54 is drawn.
        p.drawArc(QRectF(6, 34, 32, 40), 0, 180 * 16);
        p.drawArc(QRectF(32, 34, 26, 32), 0, 180 * 16);
        break;
    case UiIcons::CachedPages:
        p.drawRect(QRectF(10, 24, 44, 32));
        p.drawRect(QRectF(6, 12, 52, 12));
        p.drawLine(QLineF(26, 34, 38, 34));
        break;
    case UiIcons::Votes:
        p.drawRect(QRectF(8, 32, 48, 26));
        p.drawLine(QLineF(20, 32, 44, 32));
        p.drawPolyline(QPolygonF({ { 20, 16 }, { 29, 25 }, { 46, 6 } }));
        break;
    case UiIcons::Logout:
        p.drawPolyline(QPolygonF({ { 34, 16 }, { 34, 6 }, { 8, 6 }, { 8, 58 }, { 34, 58 }, { 34, 48 } }));
        p.drawLine(QLineF(22, 32, 58, 32));
        arrowHead(p, QPointF(58, 32), 0);
        break;
    case UiIcons::Admin: {
        QPainterPath shield;
        shield.moveTo(32, 5);
        shield.lineTo(54, 13);
        shield.cubicTo(54, 38, 44, 52, 32, 59);
        shield.cubicTo(20, 52, 10, 38, 10, 13);
        // Draws the last edge, from (10, 13) back to the top at (32, 5).
        shield.closeSubpath();
        p.drawPath(shield);
        p.drawPolyline(QPolygonF({ { 22, 31 }, { 29, 38 }, { 42, 24 } }));
        break;
    }
    case UiIcons::Save:
        p.drawPolygon(QPolygonF({ { 8, 8 }, { 48, 8 }, { 56, 16 }, { 56, 56 }, { 8, 56 } }));
        p.drawRect(QRectF(18, 8, 24, 14));
        p.drawRect(QRectF(16, 34, 32, 22));
        break;
    case UiIcons::Open:
        p.drawPolygon(QPolygonF({ { 6, 14 }, { 24, 14 }, { 30, 20 }, { 54, 20 }, { 54, 52 }, { 6, 52 } }));
        p.drawLine(QLineF(6, 28, 54, 28));
        break;
    case UiIcons::Undo:
    case UiIcons::Redo: {
        const bool undo = kind == UiIcons::Undo;
        p.save();
        // Redo is the undo drawing mirrored: x becomes 64 - x, so the shaft from 34 to 12 lands on
        // 30 to 52. The translation must come before the scale, or the picture would fall outside
        // the grid.
        if (!undo) {
            p.translate(64, 0);
            p.scale(-1, 1);
        }
        // A negative span runs clockwise. The arc starts at its top, (34, 18), exactly where the
        // shaft below begins.
        p.drawArc(QRectF(14, 18, 40, 36), 90 * 16, -250 * 16);
        p.drawLine(QLineF(34, 18, 12, 18));
        arrowHead(p, QPointF(12, 18), 180);
        p.restore();
        break;
    }
    case UiIcons::Cut:
        p.drawEllipse(QPointF(18, 48), 9, 9);
        p.drawEllipse(QPointF(46, 48), 9, 9);
        lines(p, { { 24, 41, 48, 6 }, { 40, 41, 16, 6 } });
        break;
    case UiIcons::Copy:
        p.drawRect(QRectF(8, 8, 30, 36));
        // The front sheet is filled with white to hide the lines of the back sheet under it, so it
        // has to be drawn second.
        p.setBrush(Qt::white);
        p.drawRect(QRectF(24, 20, 30, 36));
        break;
    case UiIcons::Paste:
        p.drawRect(QRectF(12, 12, 40, 46));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(22, 6, 20, 12), 3, 3);
        p.drawLine(QLineF(20, 32, 44, 32));
        p.drawLine(QLineF(20, 44, 38, 44));
        break;
    case UiIcons::BackgroundColor: {
        p.drawEllipse(QRectF(6, 8, 52, 48));
        // The palette outline is already drawn with the pen; the spots that follow are plain discs
        // without one. Colours and spots are matched by index, so both arrays need four entries.
        p.setPen(Qt::NoPen);
        const QColor colours[] = { QColor(0xe7, 0x4c, 0x3c), QColor(0xf1, 0xc4, 0x0f),
            QColor(0x27, 0xae, 0x60), QColor(0x29, 0x80, 0xb9) };
        const QPointF spots[] = { { 22, 22 }, { 36, 18 }, { 46, 30 }, { 22, 38 } };
        for (int i = 0; i < 4; ++i) {
            p.setBrush(colours[i]);
            p.drawEllipse(spots[i], 6, 6);
        }
        break;
    }
    case UiIcons::AlignLeft:
        alignment(p, Qt::AlignLeft);
        break;
    case UiIcons::AlignCenter:
        alignment(p, Qt::AlignHCenter);
        break;
    case UiIcons::AlignRight:
        alignment(p, Qt::AlignRight);
        break;
    case UiIcons::Justify:
        alignment(p, Qt::AlignJustify);
        break;
    case UiIcons::BulletList:
    case UiIcons::NumberedList:
        for (int i = 0; i < 3; ++i) {
            // The three items sit at y = 14, 32 and 50.
            const qreal y = 14 + i * 18;
            p.drawLine(QLineF(24, y, 56, y));
            if (kind == UiIcons::BulletList) {
                p.setBrush(ink);
                p.drawEllipse(QPointF(10, y), 3, 3);
                p.setBrush(Qt::NoBrush);
            } else {
                // One to three strokes: the first, second and third item.
                for (int stroke = 0; stroke <= i; ++stroke) {
                    // The third item has strokes at x = 6, 11 and 16, which keeps clear of the
                    // text line starting at 24.
                    p.drawLine(QLineF(6 + stroke * 5, y - 6, 6 + stroke * 5, y + 6));
                }
            }
        }
        break;
    case UiIcons::DecreaseIndent:
    case UiIcons::IncreaseIndent: {
        // The two middle lines start at 30 to leave room for the triangle between 8 and 20. Only
        // the triangle's direction tells the two kinds apart.
        lines(p, { { 8, 10, 56, 10 }, { 30, 24, 56, 24 }, { 30, 38, 56, 38 }, { 8, 52, 56, 52 } });
        p.setBrush(ink);
        const bool more = kind == UiIcons::IncreaseIndent;
        p.drawPolygon(more ? QPolygonF({ { 8, 22 }, { 20, 31 }, { 8, 40 } })
                           : QPolygonF({ { 20, 22 }, { 8, 31 }, { 20, 40 } }));
        break;
    }
    case UiIcons::Link:
        p.save();
        // Moving the origin to the centre makes the rotation turn around it. The two links are
        // then laid out along the x axis, overlapping between -2 and 2, and the turn of -45
        // degrees makes the chain rise to the right.
        p.translate(32, 32);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-28, -9, 30, 18), 9, 9);
        p.drawRoundedRect(QRectF(-2, -9, 30, 18), 9, 9);
        p.restore();
        break;
    case UiIcons::Image:
        p.drawRect(QRectF(6, 10, 52, 44));
        p.drawPolyline(QPolygonF({ { 10, 48 }, { 26, 28 }, { 36, 40 }, { 42, 34 }, { 54, 48 } }));
        p.drawEllipse(QPointF(44, 22), 4, 4);
        break;
    case UiIcons::Video:
        p.drawRect(QRectF(6, 10, 52, 44));
        lines(p, { { 14, 10, 14, 54 }, { 50, 10, 50, 54 } });
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({ { 26, 22 }, { 40, 32 }, { 26, 42 } }));
        break;
    case UiIcons::Table:
        p.drawRect(QRectF(6, 10, 52, 44));
        lines(p, { { 6, 24, 58, 24 }, { 6, 39, 58, 39 }, { 23, 10, 23, 54 }, { 41, 10, 41, 54 } });
        break;
    case UiIcons::HorizontalRule:
        p.drawLine(QLineF(6, 32, 58, 32));
        // The pen is changed after the rule itself is drawn, so only the text lines around it are
        // paler and thinner. White ink cannot get lighter, and there the width of 3 against 5
        // makes the difference.
        p.setPen(QPen(ink.lighter(220), 3, Qt::SolidLine, Qt::RoundCap));
        lines(p, { { 10, 16, 54, 16 }, { 10, 48, 54, 48 } });
        break;
    case UiIcons::Search:
        p.drawEllipse(QPointF(26, 26), 16, 16);
        p.setPen(QPen(ink, 8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QLineF(38, 38, 56, 56));
        break;
    case UiIcons::Close:
        lines(p, { { 14, 14, 50, 50 }, { 50, 14, 14, 50 } });
        break;
    case UiIcons::Refresh:
        // The arc runs 290 degrees from 60 to 350, leaving a gap of 70. On this circle of radius
        // 22 the 60 degree point is about (43, 13), which is where the arrow head sits.
        p.drawArc(QRectF(10, 10, 44, 44), 60 * 16, 290 * 16);
        arrowHead(p, QPointF(43, 13), 20);
        break;
    case UiIcons::Preview:
        // Two arcs of the same size, shifted by 12 units, form the lids. They peak at y = 16 and y
        // = 48, evenly around the pupil at 32.
        p.drawArc(QRectF(4, 16, 56, 44), 30 * 16, 120 * 16);
        p.drawArc(QRectF(4, 4, 56, 44), 210 * 16, 120 * 16);
        p.setBrush(ink);
        p.drawEllipse(QPointF(32, 32), 7, 7);
        break;
    case UiIcons::Lock:
        // The half circle ends at (18, 22) and (46, 22); the two short lines carry it down to the
        // body's top edge at 28.
        p.drawArc(QRectF(18, 6, 28, 32), 0, 180 * 16);
        lines(p, { { 18, 22, 18, 28 }, { 46, 22, 46, 28 } });
        p.setBrush(ink);
        p.drawRoundedRect(QRectF(10, 28, 44, 30), 4, 4);
        break;
    case UiIcons::Play:
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({ { 18, 10 }, { 52, 32 }, { 18, 54 } }));
        break;
    case UiIcons::Pause:
        p.setBrush(ink);
        p.drawRect(QRectF(16, 10, 10, 44));
        p.drawRect(QRectF(38, 10, 10, 44));
        break;
    case UiIcons::Stop:
        p.setBrush(ink);
        p.drawRect(QRectF(14, 14, 36, 36));
        break;
    case UiIcons::SoundOn:
    case UiIcons::SoundOff:
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({ { 6, 24 }, { 16, 24 }, { 30, 10 }, { 30, 54 }, { 16, 40 }, { 6, 40 } }));
        p.setBrush(Qt::NoBrush);
        if (kind == UiIcons::SoundOn) {
            // Starting at -60 and spanning 120 degrees centres the wave on three o'clock, facing
            // away from the speaker.
            p.drawArc(QRectF(26, 20, 16, 24), -60 * 16, 120 * 16);
            p.drawArc(QRectF(26, 10, 30, 44), -60 * 16, 120 * 16);
        } else {
            lines(p, { { 40, 22, 58, 42 }, { 58, 22, 40, 42 } });
        }
        break;
    case UiIcons::Fullscreen:
        lines(p, { { 8, 22, 8, 8 }, { 8, 8, 22, 8 }, { 42, 8, 56, 8 }, { 56, 8, 56, 22 }, { 56, 42, 56, 56 },
                     { 56, 56, 42, 56 }, { 22, 56, 8, 56 }, { 8, 56, 8, 42 } });
        break;
    case UiIcons::PopOut:
        p.drawPolyline(QPolygonF({ { 30, 12 }, { 8, 12 }, { 8, 56 }, { 52, 56 }, { 52, 34 } }));
        p.drawLine(QLineF(28, 36, 54, 10));
        // The 45 degrees follow the shaft, which goes 26 units right and 26 up.
        arrowHead(p, QPointF(54, 10), 45);
        break;
    case UiIcons::Heart: {
        // The outline starts at the bottom tip, climbs to the notch at (32, 18) and returns. The
        // control points of the second curve mirror those of the first around x = 32, so 4 becomes
        // 60; change them in pairs.
        QPainterPath heart(QPointF(32, 56));
        heart.cubicTo(QPointF(4, 36), QPointF(4, 8), QPointF(32, 18));
        heart.cubicTo(QPointF(60, 8), QPointF(60, 36), QPointF(32, 56));
        p.setBrush(ink);
        p.drawPath(heart);
        break;
    }
    }
}

QPixmap drawn(UiIcons::Kind kind, const QColor& ink, int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap has undefined content, so it is cleared before anything is painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 64 unit grid onto the pixmap: size 16 gives a factor of 0.25, so the centre (32,
    // 32) falls on pixel position (8, 8).
    painter.scale(size / 64.0, size / 64.0);
    drawKind(painter, kind, ink);
    return pixmap;
}

} // namespace

// Holding a separate drawing for each common size lets QIcon pick a close one instead of shrinking
// a large picture, which would blur the thin strokes.
QIcon UiIcons::drawnIcon(Kind kind, const QColor& ink)
{
    QIcon icon;
    for (int size : { 16, 22, 24, 32, 48, 64 }) {
        icon.addPixmap(drawn(kind, ink, size));
    }
    return icon;
}

// The fallback is an argument, so all six pixmaps are drawn on each call even when the theme has
// the icon. The ink affects the drawing alone; a theme icon keeps its own colours.
QIcon UiIcons::icon(Kind kind, const QColor& ink)
{
    for (const Entry& entry : s_themeNames) {
        if (entry.kind == kind) {
            return QIcon::fromTheme(QLatin1String(entry.themeName), drawnIcon(kind, ink));
        }
    }
    // Reached only by a kind that has no row in the table.
    return drawnIcon(kind, ink);
}

QIcon UiIcons::onColour(Kind kind)
{
    // On a coloured button a white drawing reads better than any theme's full-colour icon.
    return drawnIcon(kind, Qt::white);
}

// The button must not be null. The icon uses the default ink, and any text set earlier is removed,
// so a later setText() would undo the icon-only look.
void UiIcons::makeIconButton(QAbstractButton* button, Kind kind, const QString& words)
{
    button->setIcon(icon(kind));
    button->setText(QString());
    button->setToolTip(words);
    button->setAccessibleName(words);
}
