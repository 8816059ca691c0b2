#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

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

// Saves a picture of the window as the build's test artefact "<name>-<platform>.png" (for
// example "pages-xcb.png" on an X server) and answers its path (empty when it could not be
// written).
QString keepScreenshot(QWidget* window, const QString& name);

} // namespace ShownWidgets
