/*
 * Creates the main window's tiles from a fixed table and keeps the Votes tile's count up to date.
 * createTiles() walks the table and createTile() turns each entry into a styled button with labels
 * laid over it, placed in the grid. A click calls the given function with the entry's window key.
 * The Votes button is remembered in m_votesTile, so showPendingVotes() has an effect only once
 * that tile has been created.
 */
#include "ui/main/tiledashboard.h"

#include "ui/icons/uiicons.h"

#include <QColor>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The hex digits are kept without "#" because shadeOf() swaps them inside a longer text, leaving
// whatever surrounds them in place.
struct Shades
{
    const char* color;
    const char* darker;
    const char* lighter;
};

// Dark enough in every shade for the tiles' white words to stand out (WCAG's 4.5:1).
constexpr Shades s_shades[] = {
    { "2471a3", "1a5276", "2874a6" },
    { "1d8348", "145a32", "1e8449" },
    { "a04000", "873600", "ba4a00" },
    { "7d3c98", "6c3483", "8e44ad" },
    { "117a65", "0e6655", "12806a" },
};

// The first table entry found in the text wins: "#2471a3" becomes "#1a5276" when darker and
// "#2874a6" when lighter. The match is case-sensitive, and a colour that is not listed comes back
// unchanged.
QString shadeOf(const QString& color, bool darker)
{
    for (const Shades& shades : s_shades) {
        if (color.contains(QLatin1String(shades.color))) {
            QString shaded = color;
            return shaded.replace(
                QLatin1String(shades.color), QLatin1String(darker ? shades.darker : shades.lighter));
        }
    }
    return color;
}

// The tile's icon, by the window it opens.
UiIcons::Kind iconOf(const QString& windowKey)
{
    static const QHash<QString, UiIcons::Kind> kinds {
        { QStringLiteral("settings"), UiIcons::Settings },
        { QStringLiteral("pages"), UiIcons::Pages },
        { QStringLiteral("peers"), UiIcons::Network },
        { QStringLiteral("streaming"), UiIcons::Streaming },
        { QStringLiteral("communities"), UiIcons::Communities },
        { QStringLiteral("cachedpages"), UiIcons::CachedPages },
        { QStringLiteral("votes"), UiIcons::Votes },
    };
    // A key without an icon of its own gets the pages icon.
    return kinds.value(windowKey, UiIcons::Pages);
}

// This class is no QObject and has no tr(), so its texts are looked up under the main window's
// translation context. Changing that name would detach them from their translations.
QString dashboardText(const char* text)
{
    return QCoreApplication::translate("TileMainWindow", text);
}

} // namespace

const QList<TileDashboard::Tile>& TileDashboard::tiles()
{
    // Filled on the first call and kept, so the texts stay in the language that was active then.
    // The two numbers in an entry are row and column.
    static const QList<Tile> table = {
        { dashboardText("Settings"),
            dashboardText("Manage your profile, safety controls,\nnetwork tools, and admin preferences"),
            QStringLiteral("#2471a3"), 0, 0, QStringLiteral("settings") },
        { dashboardText("Pages Manager"),
            dashboardText("Create, edit, and organize\nyour content pages and\nshare them with peers"),
            QStringLiteral("#1d8348"), 0, 1, QStringLiteral("pages") },
        { dashboardText("Peers & Network"),
            dashboardText("View connected peers,\nbrowse their pages, and\nmanage connections"),
            QStringLiteral("#a04000"), 1, 0, QStringLiteral("peers") },
        { dashboardText("Streaming Center"),
            dashboardText(
                "Start live streams, watch\nother users' broadcasts,\nand manage streaming settings"),
            QStringLiteral("#7d3c98"), 1, 1, QStringLiteral("streaming") },
        { dashboardText("Communities"),
            dashboardText(
                "Create and manage communities,\njoin groups, moderate content,\nand connect with members"),
            QStringLiteral("#c0392b"), 2, 0, QStringLiteral("communities") },
        { dashboardText("Cached Pages"),
            dashboardText(
                "Browse pages downloaded from\nother users, preview content,\nand manage your local cache"),
            QStringLiteral("#117a65"), 2, 1, QStringLiteral("cachedpages") },
        { dashboardText("Votes"),
            dashboardText(
                "Read proposed rules, cast votes,\nmanage representatives, and\nreview governance history"),
            QStringLiteral("#176b5b"), 0, 2, QStringLiteral("votes") },
    };
    return table;
}

QString TileDashboard::bulletText(const QString& description)
{
    // Works on a copy because replace() edits in place. "a\nb" becomes "• a\n• b", and an empty
    // description still yields one bullet.
    QString text = description;
    return QStringLiteral("• ") + text.replace(QLatin1Char('\n'), QStringLiteral("\n• "));
}

QString TileDashboard::darkerShade(const QString& color)
{
    return shadeOf(color, true);
}

QString TileDashboard::lighterShade(const QString& color)
{
    return shadeOf(color, false);
}

QString TileDashboard::tileStyleSheet(const QString& color)
{
    // The places are reused: %1 is the colour, %2 its darker and %3 its lighter shade. At rest the
    // tile runs from colour to darker, under the mouse from lighter to colour, and pressed from
    // darker to lighter. A colour without shades gives the same flat fill in all three states.
    return QStringLiteral(
        "QPushButton {   background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:1 %2);   "
        "border: none;   "
        "border-radius: 12px;   color: white;   font-weight: bold;   text-align: left;   padding: 12px;}"
        "QPushButton:hover {   background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %3, stop:1 %1);}"
        "QPushButton:pressed {   background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %2, stop:1 %3);}")
        .arg(color, darkerShade(color), lighterShade(color));
}

TileDashboard::TileDashboard(QGridLayout* grid)
    : m_grid(grid)
{ }

void TileDashboard::createTiles(const std::function<void(const QString& windowKey)>& open)
{
    if (!m_grid) {
        return;
    }
    m_grid->setSpacing(15);
    for (const Tile& tile : tiles()) {
        const QString key = tile.windowKey;
        // Each click handler owns a copy of open and of the key, so the caller's function object
        // need not outlive this call.
        createTile(tile.title, tile.description, tile.windowKey, tile.color, tile.row, tile.column,
            [open, key] { open(key); });
    }
}

void TileDashboard::createTile(const QString& title, const QString& description, const QString& icon,
    const QString& color, int row, int column, std::function<void()> onClick)
{
    // Made without a parent; adding it to the grid at the end hands it to the widget that the grid
    // lays out.
    auto* button = new QPushButton;
    button->setObjectName(icon + QStringLiteral("Tile"));
    // The words are drawn by the labels inside; a screen reader reads the button's own.
    button->setAccessibleName(title);
    // The line breaks only shape the drawn text, so they become spaces in what is read aloud.
    button->setAccessibleDescription(QString(description).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    button->setFixedSize(TileWidth, TileHeight);
    button->setCursor(Qt::PointingHandCursor);

    auto* content = new QWidget(button);
    // The content widget is in no layout of the button, so its size is set by hand and must match
    // the button's fixed size.
    content->setGeometry(0, 0, TileWidth, TileHeight);
    // Clicks go to the button underneath.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(8);
    auto* titleLabel = new QLabel(title, content);
    titleLabel->setObjectName(QStringLiteral("tileTitleLabel"));
    titleLabel->setStyleSheet(
        QStringLiteral("QLabel { color: white; font-size: 16px; font-weight: bold; margin: 0; }"));
    titleLabel->setWordWrap(true);
    // A drawn icon, not an emoji: it shows on desktops without an emoji font.
    auto* iconLabel = new QLabel(content);
    iconLabel->setObjectName(QStringLiteral("tileIconLabel"));
    iconLabel->setPixmap(UiIcons::onColour(iconOf(icon)).pixmap(24, 24));
    iconLabel->setFixedSize(24, 24);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(iconLabel);
    titleRow->addWidget(titleLabel, 1);
    auto* descriptionLabel = new QLabel(bulletText(description), content);
    descriptionLabel->setObjectName(QStringLiteral("tileDescriptionLabel"));
    descriptionLabel->setStyleSheet(QStringLiteral(
        "QLabel { color: rgba(255, 255, 255, 0.9); font-size: 11px; line-height: 1.3; margin: 0; }"));
    descriptionLabel->setWordWrap(true);
    layout->addLayout(titleRow);
    layout->addWidget(descriptionLabel);
    layout->addStretch();

    auto* shadow = new QGraphicsDropShadowEffect(button);
    shadow->setBlurRadius(15);
    shadow->setColor(QColor(0, 0, 0, 50));
    shadow->setOffset(0, 5);
    // The button takes ownership of the effect.
    button->setGraphicsEffect(shadow);
    button->setStyleSheet(tileStyleSheet(color));
    // With the button as context, the handler goes away together with the button.
    QObject::connect(button, &QPushButton::clicked, button, std::move(onClick));

    const bool namesAnotherArea = title.contains(QLatin1String("Pages"))
        || title.contains(QLatin1String("Peers")) || title.contains(QLatin1String("Streaming"))
        || (title.contains(QLatin1String("Settings")) && !title.contains(QLatin1String("Safety")));
    if (title.contains(QLatin1String("Votes")) && !namesAnotherArea) {
        m_votesTile = button;
    }
    // Needs a grid: createTiles() returns early without one, and a direct caller must have built
    // the dashboard with one.
    m_grid->addWidget(button, row, column);
}

// Does nothing before the tile exists or after its button was deleted, since the QPointer is then
// null.
void TileDashboard::showPendingVotes(int count)
{
    if (!m_votesTile) {
        return;
    }
    // Finds the label by the object name given in createTile(); the search also goes into the
    // content widget that holds it.
    if (auto* label = m_votesTile->findChild<QLabel*>(QStringLiteral("tileTitleLabel"))) {
        label->setText(count <= 0 ? dashboardText("Votes") : dashboardText("Votes (%1)").arg(count));
        // The accessible name is separate from the drawn label, so it has to follow each change or
        // a screen reader would announce the old count.
        m_votesTile->setAccessibleName(label->text());
    }
    // Qt puts the count in for %n and picks the plural form of the translation from it. Zero and
    // negative counts both read as nothing waiting.
    m_votesTile->setToolTip(count <= 0 ? dashboardText("No votes are currently waiting")
                                       : QCoreApplication::translate("TileMainWindow", "%n open vote(s) need your attention", nullptr, count));
}
