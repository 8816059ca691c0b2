/*
 * Keeps the rows of a peer list in step with calls that name a peer by its id. itemForPeer finds
 * the row, and the other methods change the text, colours, tooltip and item data of what it
 * returns. The stream title and flag are stored in the row, where a right-click later reads them
 * to prepare the context menu. Choosing "Watch Stream" then emits watchStreamRequested with the
 * values copied at that right-click.
 */
#include "ui/peers/peerlistwidget.h"

#include "ui/community/personname.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QIcon>
#include <QMenu>

namespace {

const QString s_streamingSuffix = QStringLiteral(" [STREAMING]");

QString plainToolTip(const QString& name, const QString& peerId)
{
    // Both values go into one arg call, so a "%2" inside a name is kept as text and not taken for
    // a placeholder.
    return QStringLiteral("User: %1\nID: %2").arg(name, peerId);
}

} // namespace

PeerListWidget::PeerListWidget(QWidget* parent)
    : QListWidget(parent)
{
    m_contextMenu = new QMenu(this);
    m_watchStreamAction = m_contextMenu->addAction(tr("Watch Stream"));
    m_watchStreamAction->setEnabled(false);
    connect(m_watchStreamAction, &QAction::triggered, this, &PeerListWidget::watchStream);
    // Signal to signal: a current row changed by code, as in selectPeer, is reported just like a
    // click.
    connect(this, &QListWidget::currentItemChanged, this, &PeerListWidget::peerSelectionChanged);
    setStyleSheet(QStringLiteral(
        "QListWidget { border: 1px solid #bdc3c7; border-radius: 4px; background-color: white; color: #2c3e50; "
        "font-family: Arial, sans-serif; font-size: 12px; } QListWidget::item { padding: 4px; } "
        "QListWidget::item:selected { background-color: #3498db; color: white; } QListWidget::item:hover { "
        "background-color: #ecf0f1; }"));
    setToolTip(tr("Connected peers. Right-click to watch a stream."));
}

PeerListWidget::~PeerListWidget() = default;

QListWidgetItem* PeerListWidget::itemForPeer(const QString& peerId) const
{
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* candidate = item(row);
        if (candidate->data(PeerIdRole).toString() == peerId) {
            return candidate;
        }
    }
    return nullptr;
}

void PeerListWidget::addPeer(const QString& peerId, const QString& name)
{
    // A "userId::deviceId" key without a name shows its user id.
    const qsizetype separator = peerId.indexOf(QLatin1String("::"));
    // For "ab12::pc" the separator is at 4, so the row reads "ab12"; a key without "::" is shown
    // whole.
    const QString fallbackName = separator >= 0 ? peerId.left(separator) : peerId;
    const QString shownName = name.trimmed().isEmpty() ? fallbackName : name;

    if (QListWidgetItem* existing = itemForPeer(peerId)) {
        existing->setText(shownName);
        existing->setToolTip(plainToolTip(shownName, peerId));
        return;
    }
    static const QIcon userIcon(QStringLiteral(":/icons/user.png"));
    auto* row = new QListWidgetItem(shownName);
    row->setData(PeerIdRole, peerId);
    row->setIcon(userIcon);
    row->setToolTip(plainToolTip(shownName, peerId));
    // The list takes ownership of the row here. Its id is set beforehand, so a listed row can be
    // found by itemForPeer at once.
    addItem(row);
}

void PeerListWidget::removePeer(const QString& peerId)
{
    // Deleting an item also takes it out of the list, and deleting null does nothing, so an
    // unknown id is harmless. If the row was current, the current row changes and
    // peerSelectionChanged is emitted.
    delete itemForPeer(peerId);
}

void PeerListWidget::updatePeerList(const QList<PeerInfo>& peers)
{
    // The new rows start without stream mark, title or background, so streaming peers must be
    // marked again afterwards.
    clear();
    for (const PeerInfo& peer : peers) {
        addPeer(peer.peerId.isEmpty() ? peer.userId : peer.peerId, PersonName::ofPeer(peer));
    }
}

void PeerListWidget::updatePeerStreamStatus(const QString& peerId, bool isStreaming, const QString& streamTitle)
{
    QListWidgetItem* row = itemForPeer(peerId);
    if (!row) {
        return;
    }
    const QString text = row->text();
    row->setData(StreamTitleRole, streamTitle);
    row->setData(StreamingRole, isStreaming);
    // Cutting at the mark keeps repeated calls from stacking it.
    const qsizetype mark = text.indexOf(s_streamingSuffix);
    // "Ann [STREAMING]" has its mark at 3 and gives "Ann", which is also how the plain name comes
    // back when the stream ends.
    const QString baseName = mark >= 0 ? text.left(mark) : text;
    if (isStreaming) {
        row->setText(baseName + s_streamingSuffix);
        row->setForeground(QBrush(QColor(QStringLiteral("#9C27B0"))));
        row->setToolTip(QStringLiteral("User: %1\nID: %2\nStreaming: %3").arg(baseName, peerId, streamTitle));
    } else {
        row->setText(baseName);
        row->setForeground(QBrush(QColor(QStringLiteral("#000000"))));
        row->setToolTip(plainToolTip(baseName, peerId));
    }
}

void PeerListWidget::updatePeerText(const QString& peerId, bool hasText)
{
    QListWidgetItem* row = itemForPeer(peerId);
    if (!row) {
        return;
    }
    if (hasText) {
        row->setBackground(QBrush(QColor(200, 255, 200)));
        row->setToolTip(row->toolTip() + QStringLiteral("\n(Has text available)"));
    } else {
        row->setBackground(QBrush());
    }
}

void PeerListWidget::selectPeer(const QString& peerId)
{
    if (QListWidgetItem* row = itemForPeer(peerId)) {
        setCurrentItem(row);
    }
}

QString PeerListWidget::getSelectedPeerId() const
{
    const QListWidgetItem* row = currentItem();
    return row ? row->data(PeerIdRole).toString() : QString();
}

void PeerListWidget::contextMenuEvent(QContextMenuEvent* event)
{
    const QListWidgetItem* row = itemAt(event->pos());
    if (!row) {
        return;
    }
    // popup returns at once, and the row may be deleted while the menu is still open. The values
    // are therefore copied instead of keeping the row's pointer.
    m_contextPeerId = row->data(PeerIdRole).toString();
    m_contextUsername = row->text();
    m_contextStreamTitle = row->data(StreamTitleRole).toString();
    m_watchStreamAction->setEnabled(row->data(StreamingRole).toBool());
    m_contextMenu->popup(event->globalPos());
}

void PeerListWidget::watchStream()
{
    if (m_contextPeerId.isEmpty() || m_contextStreamTitle.isEmpty()) {
        return;
    }
    Q_EMIT watchStreamRequested(m_contextPeerId, m_contextUsername, m_contextStreamTitle);
}
