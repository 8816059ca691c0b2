#pragma once

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class QGridLayout;
class QPushButton;

// The grid of large coloured tiles of the main window, one per area of the application. A
// tile only starts an action; what it opens is the window launcher's business.
class TileDashboard
{
public:
    struct Tile
    {
        QString title;
        QString description; // lines separated by "\n"
        QString color;
        int row = 0;
        int column = 0;
        QString windowKey; // the window the tile opens
    };

    static constexpr int TileWidth = 220;
    static constexpr int TileHeight = 150;

    // In creation order: Settings, Pages Manager, Peers & Network, Streaming Center,
    // Communities, Cached Pages, Votes.
    static const QList<Tile>& tiles();

    // One bullet per description line.
    static QString bulletText(const QString& description);
    // The darker and lighter shade of a tile colour; a colour without shades yields itself.
    static QString darkerShade(const QString& color);
    static QString lighterShade(const QString& color);
    static QString tileStyleSheet(const QString& color);

    explicit TileDashboard(QGridLayout* grid);

    // Builds the seven tiles; open is called with a tile's window key when it is clicked.
    void createTiles(const std::function<void(const QString& windowKey)>& open);
    // icon is the window key whose icon the tile shows.
    void createTile(const QString& title, const QString& description, const QString& icon,
        const QString& color, int row, int column, std::function<void()> onClick);

    QPushButton* votesTile() const { return m_votesTile; }
    // Relabels the Votes tile: "Votes" or "Votes (n)", with a tooltip to match.
    void showPendingVotes(int count);

private:
    QGridLayout* m_grid = nullptr;
    QPointer<QPushButton> m_votesTile;
};
