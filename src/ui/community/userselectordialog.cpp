/*
 * Fills a list with the identities the manager knows and keeps the ids picked from it in
 * m_selectedUserIds. That list, not the widget's own selection, is what the getters return and
 * what enables the select button. Loading rebuilds the rows and empties the picks. A click then
 * changes the picks and refreshes the count, while a double click in single mode sets the pick and
 * closes the dialog. Typing restarts a timer whose end hides the rows that don't match, without
 * touching the picks.
 */
#include "ui/community/userselectordialog.h"

#include "identity/globalidentitymanager.h"
#include "network/ledgernetwork.h"
#include "network/peerinfo.h"
#include "ui_userselectordialog.h"

#include <QDebug>
#include <QTimer>

namespace {

const int UserIdRole = Qt::UserRole;
// The bare name is stored beside the row's text because the text may also carry the status, as in
// "Ana (Online)".
const int ShownNameRole = Qt::UserRole + 1;
const QString PlaceholderId = QStringLiteral("info");

} // namespace

UserSelectorDialog::UserSelectorDialog(
    GlobalIdentityManager* identityManager, SelectionMode mode, QWidget* parent)
    : QDialog(parent)
    , m_identityManager(identityManager)
    , m_ui(std::make_unique<Ui::UserSelectorDialog>())
    , m_mode(mode)
    , m_searchTimer(new QTimer(this))
{
    m_ui->setupUi(this);
    setModal(true);
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(SearchDelayMs);
    connect(m_searchTimer, &QTimer::timeout, this, &UserSelectorDialog::onSearchTimerTimeout);
    connect(m_ui->searchEdit, &QLineEdit::textChanged, this, &UserSelectorDialog::onSearchTextChanged);
    connect(m_ui->usersList, &QListWidget::itemClicked, this, &UserSelectorDialog::onUserItemClicked);
    connect(
        m_ui->usersList, &QListWidget::itemDoubleClicked, this, &UserSelectorDialog::onUserItemDoubleClicked);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->selectButton, &QPushButton::clicked, this, &QDialog::accept);
    // Runs before loadUsers so that the button has its label and is disabled even when there is no
    // manager and loadUsers returns early.
    setSelectionMode(mode);
    m_ui->searchEdit->setFocus();
    loadUsers();
}

// Defined here because the header only forward-declares Ui::UserSelectorDialog, and unique_ptr
// needs the complete type to delete it.
UserSelectorDialog::~UserSelectorDialog() = default;

void UserSelectorDialog::setDialogInfo(const QString& title, const QString& description)
{
    setWindowTitle(title);
    m_ui->descriptionLabel->setText(description);
}

// Reloads the list at once, which also drops whatever was picked before the call.
void UserSelectorDialog::setExcludedUsers(const QList<QString>& userIds)
{
    m_excludedUsers = userIds;
    loadUsers();
}

void UserSelectorDialog::setSelectionMode(SelectionMode mode)
{
    m_mode = mode;
    m_ui->usersList->setSelectionMode(
        mode == MultipleUsers ? QAbstractItemView::MultiSelection : QAbstractItemView::SingleSelection);
    m_ui->selectButton->setText(mode == MultipleUsers ? tr("Select Users") : tr("Select User"));
    updateSelectionCount();
}

QStringList UserSelectorDialog::getSelectedUserIds() const
{
    return m_selectedUserIds;
}

// Walks the picked ids on the outside and the rows on the inside, so the names follow the order of
// picking rather than the order of the list. An id without a row adds no name.
QStringList UserSelectorDialog::getSelectedUsernames() const
{
    QStringList names;
    for (const QString& userId : m_selectedUserIds) {
        for (int row = 0; row < m_ui->usersList->count(); ++row) {
            const QListWidgetItem* item = m_ui->usersList->item(row);
            if (item->data(UserIdRole).toString() == userId) {
                names.append(item->data(ShownNameRole).toString());
                break;
            }
        }
    }
    return names;
}

QString UserSelectorDialog::determineUserStatus(const GlobalIdentity& identity, bool connected)
{
    // The identity's own text wins over the connection: with status "Away" the result is "Away",
    // connected or not.
    if (!identity.status.isEmpty()) {
        return identity.status;
    }
    // Any node that hears of a user marks the user as seen, so a recent time proves nothing
    // about presence: only a connection that proved the account does.
    return connected ? QStringLiteral("Online") : QStringLiteral("Offline");
}

QSet<QString> UserSelectorDialog::connectedUserIds() const
{
    QSet<QString> userIds;
    // Without a manager or a network the set stays empty, so users without a status text of their
    // own show as "Offline".
    LedgerNetwork* network = m_identityManager ? m_identityManager->networkManager() : nullptr;
    if (!network) {
        return userIds;
    }
    for (const PeerInfo& peer : network->getConnectedPeers()) {
        // An unverified peer has only claimed its user id, so it doesn't count as that user being
        // present.
        if (peer.verified && !peer.userId.isEmpty()) {
            userIds.insert(peer.userId);
        }
    }
    return userIds;
}

void UserSelectorDialog::loadUsers()
{
    if (!m_identityManager) {
        qWarning().noquote() << "UserSelectorDialog: GlobalIdentityManager not available";
        return;
    }
    m_ui->loadingBar->show();
    m_ui->usersList->clear();
    // The rows the picks came from are gone, so the picks go too; updateSelectionCount below then
    // disables the select button.
    m_selectedUserIds.clear();
    loadRealUsers();
    m_ui->loadingBar->hide();
    m_ui->searchHintLabel->setText(tr("Tip: Start typing to filter the user list"));
    updateSelectionCount();
}

void UserSelectorDialog::loadRealUsers()
{
    // The empty search text asks for everyone; typing later filters the loaded rows and doesn't
    // search again.
    const QList<GlobalIdentity> identities = m_identityManager->searchUsers(QString());
    if (identities.isEmpty()) {
        auto* placeholder = new QListWidgetItem(QIcon(QStringLiteral(":/icons/info.png")),
            tr("No users found in the network yet"), m_ui->usersList);
        placeholder->setData(UserIdRole, PlaceholderId);
        // Both click handlers test this flag, which keeps the placeholder's id out of the picks.
        placeholder->setFlags(placeholder->flags() & ~Qt::ItemIsSelectable);
        return;
    }
    const QString currentUserId = m_identityManager->getCurrentIdentity().userId;
    const QSet<QString> connected = connectedUserIds();
    for (const GlobalIdentity& identity : identities) {
        // The genesis block's registration names the network itself, not a person anyone
        // could invite, appoint or trust with a vote.
        if (identity.userId == currentUserId || isUserExcluded(identity.userId) || identity.isBanned
            || identity.username == QLatin1String("GENESIS_SYSTEM")) {
            continue;
        }
        const QString name = identity.displayName.isEmpty() ? identity.username : identity.displayName;
        addUserToList(identity.userId, name, determineUserStatus(identity, connected.contains(identity.userId)));
    }
    qDebug().noquote() << "[UserSelectorDialog] Loaded" << identities.size() << "users from network";
}

void UserSelectorDialog::addUserToList(const QString& userId, const QString& name, const QString& status)
{
    // A status other than "Online" or "Away" keeps the offline icon, yet its text is still shown:
    // "Busy" gives "Ana (Busy)" with the offline icon.
    QString icon = QStringLiteral(":/icons/status_offline.png");
    if (status == QLatin1String("Online")) {
        icon = QStringLiteral(":/icons/status_online.png");
    } else if (status == QLatin1String("Away")) {
        icon = QStringLiteral(":/icons/status_away.png");
    }
    const QString text = status.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, status);
    auto* item = new QListWidgetItem(QIcon(icon), text, m_ui->usersList);
    item->setData(UserIdRole, userId);
    item->setData(ShownNameRole, name);
}

bool UserSelectorDialog::isUserExcluded(const QString& userId) const
{
    return m_excludedUsers.contains(userId);
}

void UserSelectorDialog::onSearchTextChanged()
{
    // Each keystroke starts the wait afresh: with keys at 0, 200 and 400 ms the filter runs once,
    // at about 700 ms.
    m_searchTimer->stop();
    m_searchTimer->start();
}

void UserSelectorDialog::onSearchTimerTimeout()
{
    filterUsers(m_ui->searchEdit->text());
}

void UserSelectorDialog::filterUsers(const QString& text)
{
    const QString needle = text.toLower();
    for (int row = 0; row < m_ui->usersList->count(); ++row) {
        QListWidgetItem* item = m_ui->usersList->item(row);
        // Matches the whole row text without regard to case, status included, so "offline" keeps
        // "Ana (Offline)". Empty text shows every row again.
        item->setHidden(!needle.isEmpty() && !item->text().toLower().contains(needle));
    }
}

void UserSelectorDialog::onUserItemClicked(QListWidgetItem* item)
{
    if (!item) {
        return;
    }
    if (m_mode == MultipleUsers) {
        // In multiple mode a click toggles the row, so the state it has now tells whether to add
        // or remove the id.
        updateUserItem(item, item->isSelected());
    } else {
        // Rebuilt on each click, so single mode holds at most one id. Ctrl+click can deselect the
        // row, which leaves the list empty and the button disabled.
        m_selectedUserIds.clear();
        if (item->isSelected() && (item->flags() & Qt::ItemIsSelectable)) {
            m_selectedUserIds.append(item->data(UserIdRole).toString());
        }
    }
    updateSelectionCount();
}

void UserSelectorDialog::onUserItemDoubleClicked(QListWidgetItem* item)
{
    // In multiple mode clicks toggle rows, so a double click there must not close the dialog.
    if (m_mode != SingleUser || !item || !(item->flags() & Qt::ItemIsSelectable)) {
        return;
    }
    // Sets the pick itself before accepting, so the result doesn't depend on what the preceding
    // click recorded.
    m_selectedUserIds = QStringList { item->data(UserIdRole).toString() };
    accept();
}

void UserSelectorDialog::updateUserItem(QListWidgetItem* item, bool selected)
{
    const QString userId = item->data(UserIdRole).toString();
    if (selected && (item->flags() & Qt::ItemIsSelectable)) {
        // Keeps each id once and at its first place, which the order of the returned names relies
        // on.
        if (!m_selectedUserIds.contains(userId)) {
            m_selectedUserIds.append(userId);
        }
    } else {
        m_selectedUserIds.removeAll(userId);
    }
}

void UserSelectorDialog::updateSelectionCount()
{
    const qsizetype count = m_selectedUserIds.size();
    if (count == 0) {
        m_ui->selectionCountLabel->setText(tr("No users selected"));
    } else {
        m_ui->selectionCountLabel->setText(tr("%n user(s) selected", nullptr, int(count)));
    }
    m_ui->selectButton->setEnabled(count > 0);
}
