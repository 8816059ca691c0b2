/*
 * Edits who may see a page. The constructor loads the stored visibility and allow-list into the
 * widgets, the radio buttons switch the user list on and off, and OK runs accept(), which closes
 * the dialog only if store() has written the choice. The user ids travel in each row's UserRole
 * data, since the row text is made for reading.
 */
#include "ui/pages/pagepermissionsdialog.h"

#include "content/contentmanager.h"
#include "network/peerinfo.h"

#include <QDebug>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

const QString s_private = QStringLiteral("private");
const QString s_public = QStringLiteral("public");

} // namespace

PagePermissionsDialog::PagePermissionsDialog(ContentManager* contentManager, const QString& pageId,
    const QString& pageName, const QList<PeerInfo>& connectedPeers, QWidget* parent)
    : QDialog(parent)
    , m_contentManager(contentManager)
    , m_pageId(pageId)
    , m_pageName(pageName)
{
    setWindowTitle(tr("Permissions - %1").arg(pageName));
    setMinimumSize(400, 350);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* visibilityTitle = new QLabel(tr("Page Visibility:"), this);
    visibilityTitle->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    m_publicButton = new QRadioButton(tr("Public - anyone can view this page"), this);
    m_privateButton = new QRadioButton(tr("Private - only allowed users can view"), this);
    m_allowedTitle = new QLabel(tr("Allowed Users (for private pages):"), this);
    m_allowedTitle->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px; margin-top: 8px;"));
    m_allowedHint = new QLabel(tr("Select connected peers who should be able to view this page:"), this);
    m_allowedHint->setStyleSheet(QStringLiteral("color: #566573; font-size: 11px;"));
    m_allowedHint->setWordWrap(true);
    m_allowedUsers = new QListWidget(this);
    m_allowedUsers->setSelectionMode(QAbstractItemView::MultiSelection);
    m_allowedUsers->setStyleSheet(QStringLiteral(
        "QListWidget { border: 1px solid #bdc3c7; border-radius: 4px; }QListWidget::item { padding: 4px; "
        "}QListWidget::item:selected { background-color: #3498db; color: white; }"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // accept() is virtual, so this reaches the override below, which stores before closing.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    for (QWidget* widget : std::initializer_list<QWidget*> { visibilityTitle, m_publicButton, m_privateButton,
             m_allowedTitle, m_allowedHint, m_allowedUsers, buttons }) {
        layout->addWidget(widget);
    }

    // Without a manager the dialog opens as public with no stored users, and store() then fails.
    // Any stored value other than "private" also selects the public button.
    const QString visibility = m_contentManager ? m_contentManager->getPageVisibility(pageId) : s_public;
    (visibility == s_private ? m_privateButton : m_publicButton)->setChecked(true);
    fillAllowedUsers(
        connectedPeers, m_contentManager ? m_contentManager->getPageAllowedUsers(pageId) : QStringList());
    enableAllowedUsers();
    // The two radio buttons share a parent and exclude each other, so this one toggles on a switch
    // in either direction. The starting state was set before this connection, hence the direct
    // call above.
    connect(m_publicButton, &QRadioButton::toggled, this, &PagePermissionsDialog::enableAllowedUsers);
}

// Connected peers come first, then stored users who are not connected. With u1 and u2 connected
// and u2 and u3 stored, the rows are u1 unselected, u2 selected and u3 selected as offline.
void PagePermissionsDialog::fillAllowedUsers(
    const QList<PeerInfo>& connectedPeers, const QStringList& storedIds)
{
    QStringList listedIds;
    for (const PeerInfo& peer : connectedPeers) {
        const QString text = peer.username.isEmpty()
            ? peer.userId
            : QStringLiteral("%1 (%2)").arg(peer.username, peer.userId);
        // Passing the list adds the row at once; setSelected() has no effect on an item outside a
        // list.
        auto* row = new QListWidgetItem(text, m_allowedUsers);
        row->setData(Qt::UserRole, peer.userId);
        row->setSelected(storedIds.contains(peer.userId));
        listedIds.append(peer.userId);
    }
    // Allowed users who are offline need a row, because selectedUserIds() reads only rows: without
    // one, pressing OK would drop them from the allow-list. The check also skips an id stored
    // twice.
    for (const QString& userId : storedIds) {
        if (listedIds.contains(userId)) {
            continue;
        }
        auto* row = new QListWidgetItem(userId + tr(" (offline)"), m_allowedUsers);
        row->setData(Qt::UserRole, userId);
        row->setSelected(true);
        listedIds.append(userId);
    }
}

// Disabling the list keeps its selection, so switching to public and back loses no picks.
void PagePermissionsDialog::enableAllowedUsers()
{
    const bool restricted = m_privateButton->isChecked();
    for (QWidget* widget :
        std::initializer_list<QWidget*> { m_allowedTitle, m_allowedHint, m_allowedUsers }) {
        widget->setEnabled(restricted);
    }
}

bool PagePermissionsDialog::isPrivateChosen() const
{
    return m_privateButton->isChecked();
}

QStringList PagePermissionsDialog::selectedUserIds() const
{
    QStringList ids;
    for (int row = 0; row < m_allowedUsers->count(); ++row) {
        const QListWidgetItem* item = m_allowedUsers->item(row);
        if (item->isSelected()) {
            ids.append(item->data(Qt::UserRole).toString());
        }
    }
    return ids;
}

bool PagePermissionsDialog::store()
{
    const QString visibility = isPrivateChosen() ? s_private : s_public;
    // The allow-list first: a page never turns private before the users it names are stored.
    bool stored = m_contentManager != nullptr;
    // For a public page the selection is not written, and the stored allow-list stays as it was.
    if (stored && isPrivateChosen()) {
        stored = m_contentManager->setPageAllowedUsers(m_pageId, selectedUserIds());
    }
    // A failed allow-list write skips this call, so the visibility stays unchanged.
    stored = stored && m_contentManager->setPageVisibility(m_pageId, visibility);
    if (!stored) {
        QMessageBox::warning(this, tr("Permissions"),
            tr("The permissions of \"%1\" could not be saved. Check that the page still exists and that its "
               "folder can be written.")
                .arg(m_pageName));
        return false;
    }
    qDebug() << "[PagesWindow] Updated permissions for page" << m_pageName << "visibility:" << visibility;
    return true;
}

// After a failure the dialog stays open with the choices intact, so the user can try again or
// cancel.
void PagePermissionsDialog::accept()
{
    if (store()) {
        QDialog::accept();
    }
}
