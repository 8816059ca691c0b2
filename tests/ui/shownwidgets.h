#pragma once

#include <QColor>
#include <QRect>
#include <QRgb>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QImage;
class QWidget;

// What a window shows a user, read from its visible widgets: texts cut off at the window's
// present size, buttons that show a bare symbol or nothing, symbols that need an emoji font,
// and raw user ids where the person's name is known. Each check answers one line per finding,
// empty when the window reads well.
namespace ShownWidgets {

// Labels, buttons and table headers whose text needs more room than the widget has.
QStringList clippedTexts(QWidget* window);
// Buttons without words (an icon or a bare symbol) that lack an icon, a tooltip or an
// accessible name.
QStringList unexplainedIconButtons(QWidget* window);
// Visible texts with characters that only an emoji or symbol font draws.
QStringList emojiTexts(QWidget* window);
// Visible texts (labels, buttons, text areas, list, table and tree cells, the window title)
// that contain one of the given user ids.
QStringList rawIds(QWidget* window, const QSet<QString>& namedUserIds);

// Texts (labels, check boxes, radio buttons, group box titles, push buttons, tabs) whose
// painted colour does not stand out from the painted background around it: WCAG's 4.5:1, or
// 3:1 for large text (24 px, or 18.66 px bold). The window is grabbed offscreen and each text's
// own area sampled, so whatever decided the colours (palette, a style sheet of the window or of
// an ancestor) is judged as the user sees it. Disabled widgets are left out.
QStringList lowContrastTexts(QWidget* window);

// WCAG's contrast ratio of two colours, from 1 (the same) to 21 (black on white).
double contrastRatio(QRgb first, QRgb second);
// The contrast of the text painted in an area of the image: its background is the area's most
// frequent colour, its text the pixel that stands out most from it, or textColour (the colour
// the widget says it paints its text in) where that pixel is this colour thinned by
// anti-aliasing.
double paintedContrast(const QImage& image, const QRect& area, const QColor& textColour = QColor());

// Reads the window on its present page and then on every other page of each of its tab
// widgets and stacked widgets, one at a time, putting each back where it was. Each finding of
// another page is prefixed with that page's name.
QStringList onEveryPage(QWidget* window, const std::function<QStringList(QWidget*)>& read);

// Saves a picture of the window as the build's test artefact "<name>-<platform>.png" (for
// example "pages-xcb.png" on an X server) and answers its path (empty when it could not be
// written).
QString keepScreenshot(QWidget* window, const QString& name);

} // namespace ShownWidgets
