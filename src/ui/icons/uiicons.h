#pragma once

#include <QColor>
#include <QIcon>

class QAbstractButton;
class QAction;
class QString;

// The icons of buttons, tiles and toolbars. Each comes from the desktop's icon theme when the
// theme has it, else it is drawn with QPainter, so it never depends on an emoji or symbol font
// being installed.
class UiIcons
{
public:
    enum Kind {
        Settings,
        Pages,
        Network,
        Streaming,
        Communities,
        CachedPages,
        Votes,
        Logout,
        Admin,
        Save,
        Open,
        Undo,
        Redo,
        Cut,
        Copy,
        Paste,
        BackgroundColor,
        AlignLeft,
        AlignCenter,
        AlignRight,
        Justify,
        BulletList,
        NumberedList,
        DecreaseIndent,
        IncreaseIndent,
        Link,
        Image,
        Video,
        Table,
        HorizontalRule,
        Search,
        Close,
        Refresh,
        Preview,
        Lock,
        Play,
        Pause,
        Stop,
        SoundOn,
        SoundOff,
        Fullscreen,
        PopOut,
        Heart,
    };

    static QIcon icon(Kind kind, const QColor& ink = QColor(0x34, 0x49, 0x5e));
    // The white drawing, for the tiles and the coloured header buttons.
    static QIcon onColour(Kind kind);
    // The drawn icon alone, as a desktop without an icon theme sees it.
    static QIcon drawnIcon(Kind kind, const QColor& ink);

    // An icon-only button: the icon, and the words as tooltip and accessible name, so the
    // button can be found by a screen reader and explained by hovering.
    static void makeIconButton(QAbstractButton* button, Kind kind, const QString& words);
};
