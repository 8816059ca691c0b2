/*
 * Makes share links for pages, opens links made by others, and shows the page that comes back in a
 * window of its own. openShareCode sorts the links: a community page goes out as a signal, the
 * user's own page is selected in the list, and another owner's page is requested. That request
 * lives in the m_pending fields and m_sharedPageTimer, so one page is waited for at a time. The
 * answer enters through the connection made in setPageMessages, must match the pending ids and
 * pass m_pageGate in onSharedPageArrived, and is then shown by buildSharedPageDialog.
 * m_sharedPageDialogs remembers the open windows by owner and page.
 */
#include "ui/pages/pageswindow.h"

#include "content/attachmenttransfermanager.h"
#include "content/followmanager.h"
#include "content/pagemessages.h"
#include "content/pagemessagetransport.h"
#include "content/pagesharehelper.h"
#include "network/networkmanager.h"
#include "ui/pages/pageprompts.h"
#include "ui/content/attachmentdownloadwidget.h"
#include "ui/content/pagecontentviewer.h"

#include "ui_pageswindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString s_favouriteStyle = QStringLiteral("QPushButton { background-color: #a04000; color: white; "
                                                "font-weight: bold; padding: 8px 16px; border-radius: "
                                                "5px; }QPushButton:hover { background-color: #873600; }");
const QString s_notFavouriteStyle = QStringLiteral("QPushButton { background-color: #a04000; color: white; "
                                                   "font-weight: bold; padding: 8px 16px; border-radius: "
                                                   "5px; }QPushButton:hover { background-color: #873600; }");

// Both ids go into the key, so that equal page ids from two owners get separate windows: owner
// "u1" and page "p7" give "u1|p7". onSharedPageArrived stores under this key and sharedPageDialog
// looks up with it.
QString dialogKey(const QString& ownerId, const QString& pageId)
{
    return ownerId + QLatin1Char('|') + pageId;
}

} // namespace

// ---- wiring ----

void PagesWindow::setNetworkManager(NetworkManager* manager)
{
    m_networkManager = manager;
    updateButtonStates();
}

// Can be called again with other objects: the old connection is dropped first, otherwise pages
// from the former receiver would still arrive. With null messages no connection is made, and
// openShareCode then refuses links to other users' pages with a warning.
void PagesWindow::setPageMessages(PageMessages* messages, PageMessageTransport* transport)
{
    m_pageMessages = messages;
    m_transport = transport;
    disconnect(m_pageConnection);
    if (messages) {
        // Every received page passes here; only the one asked for is taken.
        m_pageConnection = connect(&messages->receiver(), &PageResponseReceiver::pageReceived, this,
            [this](const PageResponseReceiver::ReceivedPage& page) {
                // Pages that belong to a community and rehosted copies are left out here. Whether
                // the rest were asked for is settled in onSharedPageArrived.
                if (page.communityId.isEmpty() && !page.rehosted) {
                    onSharedPageArrived(
                        page.peerId, page.pageName, page.pageId, page.content, page.attachments);
                }
            });
    }
    updateButtonStates();
}

void PagesWindow::setEnhancedContentManager(EnhancedContentManager* manager)
{
    m_pageGate.setEnhancedContentManager(manager);
}

// The transport's identity comes first; the network manager is asked when no transport is set. A
// transport that returns an empty id is taken at its word, with no second try at the manager, so
// empty means that the user is not known yet.
QString PagesWindow::localUserId() const
{
    if (m_transport) {
        return m_transport->localUserId();
    }
    return m_networkManager ? m_networkManager->getUserId() : QString();
}

QString PagesWindow::localUsername() const
{
    if (m_transport) {
        return m_transport->localUsername();
    }
    return m_networkManager ? m_networkManager->getUsername() : QString();
}

// ---- making and asking for links ----

void PagesWindow::copyShareLink()
{
    const QListWidgetItem* item = m_ui->pageList->currentItem();
    if (!item) {
        prompts().information(
            this, tr("No Page Selected"), tr("Please select a page to generate a share link."));
        return;
    }
    const QString pageId = item->data(Qt::UserRole).toString();
    const QString title = currentItemName();
    const QString ownerId = localUserId();
    // The owner id is part of the link: openShareCode on the other side reads it to decide whom to
    // ask for the page. A link without it could not be followed, so none is made.
    if (ownerId.isEmpty()) {
        prompts().warning(this, tr("Not Connected"),
            tr("You need to be connected to the network to generate share links.\nYour user identity is not "
               "yet "
               "available."));
        return;
    }
    const QString code = PageShareHelper::generatePageShareCode(pageId, title, ownerId, localUsername());
    if (code.isEmpty()) {
        prompts().warning(this, tr("Error"), tr("Failed to generate share link."));
        return;
    }
    QApplication::clipboard()->setText(code, QClipboard::Clipboard);
    prompts().information(this, tr("Share Link Copied"),
        tr("Share link for '%1' has been copied to your clipboard.\n\nSend this link to other ZirovaNet "
           "users. "
           "They can paste it using 'Open Link' to view your page.")
            .arg(title));
    qDebug() << "[PagesWindow] Generated share link for page" << title << "(" << pageId << ")";
}

void PagesWindow::openShareLink()
{
    // Surrounding blanks and line breaks, easily copied along with a link, are cut off before the
    // test. Clipboard text that is no share code is not offered, and the prompt then starts empty.
    const QString clipboard = QApplication::clipboard()->text(QClipboard::Clipboard).trimmed();
    const QString initial = PageShareHelper::isPageShareCode(clipboard) ? clipboard : QString();
    bool accepted = false;
    const QString code = prompts().textWithDefault(
        this, tr("Open Share Link"), tr("Paste a page share link (ZN-PAGE:...):"), initial, &accepted);
    if (accepted && !code.isEmpty()) {
        openShareCode(code);
    }
}

// The cases are tried in a fixed order. A community link is handed on before the user's identity
// or the connection matters, the user's own page needs no connection either, and what remains must
// be fetched from its owner. Links clicked inside a shared page come here too.
void PagesWindow::openShareCode(QString shareCode)
{
    const std::optional<PageSharePayload> payload = PageShareHelper::parsePageShareCode(shareCode);
    if (!payload) {
        prompts().warning(this, tr("Invalid Share Link"),
            tr("The share link is not valid or is corrupted.\nMake sure you copied the full link including "
               "the "
               "ZN-PAGE: prefix."));
        return;
    }
    const QString ownId = localUserId();
    if (payload->type == QLatin1String("community_page")) {
        if (payload->communityId.isEmpty()) {
            prompts().warning(this, tr("Invalid Share Link"),
                tr("The share link of the community page '%1' does not say which community it belongs to.")
                    .arg(payload->title));
            return;
        }
        Q_EMIT communityPageRequested(payload->communityId, payload->pageId, payload->title);
        return;
    }
    // An unknown local user must not match, so the empty id is ruled out before the comparison.
    // Such a user falls through to the request, even for a page that is their own.
    if (!ownId.isEmpty() && payload->ownerId == ownId) {
        if (selectPage(payload->pageId)) {
            prompts().information(this, tr("Your Page"),
                tr("'%1' is your own page — it has been selected in the list.").arg(payload->title));
        } else {
            prompts().warning(this, tr("Page Not Found"),
                tr("The page '%1' was not found in your pages.\nIt may have been deleted.")
                    .arg(payload->title));
        }
        return;
    }
    if (!m_pageMessages) {
        prompts().warning(
            this, tr("Not Connected"), tr("You need to be connected to the network to open shared pages."));
        return;
    }
    // Overwrites a request that is still waiting; a late answer for that other page then fails the
    // comparison in onSharedPageArrived. The fields must be filled before the request goes out,
    // since an answer arriving during the call would otherwise be dropped as not asked for.
    m_pendingPageId = payload->pageId;
    m_pendingOwnerId = payload->ownerId;
    m_pendingPageTitle = payload->title;
    m_pendingOwnerName = payload->ownerName.isEmpty() ? payload->ownerId : payload->ownerName;
    qDebug() << "[PagesWindow] Requesting shared page" << payload->title << "(" << payload->pageId
             << ") from owner" << payload->ownerId;
    // Starting a running timer begins its interval anew, so the newest request gets the full
    // waiting time.
    m_sharedPageTimer->start();
    statusBar()->showMessage(tr("Loading shared page '%1' from %2... It will open when ready.")
                                 .arg(payload->title, m_pendingOwnerName));
    // Asked for by the id the link names: the owner looks its pages up by id. The answer may
    // come before this returns.
    m_pageMessages->receiver().requestPeerPageContentById(
        payload->ownerId, payload->pageId, payload->title.isEmpty() ? payload->pageId : payload->title);
}

// ---- answers ----

void PagesWindow::onSharedPageTimeout()
{
    // Nothing is pending once the answer has been taken, so a timeout that comes after it stays
    // silent.
    if (m_pendingOwnerId.isEmpty()) {
        return;
    }
    // The names are copied for the messages below, then the fields are cleared before the warning
    // is shown. A page that arrives while the warning is open therefore finds nothing pending and
    // is ignored.
    const QString title = m_pendingPageTitle.isEmpty() ? m_pendingPageId : m_pendingPageTitle;
    const QString owner = m_pendingOwnerName;
    m_pendingPageId.clear();
    m_pendingOwnerId.clear();
    m_pendingPageTitle.clear();
    m_pendingOwnerName.clear();
    qWarning() << "[PagesWindow] No answer for shared page" << title << "from" << owner;
    statusBar()->showMessage(tr("The shared page '%1' did not arrive.").arg(title), 5000);
    // The interval is in milliseconds and is divided as a whole number: 30000 is reported as 30
    // seconds, 2500 as 2.
    prompts().warning(this, tr("Shared Page Unavailable"),
        tr("The page '%1' did not arrive from %2 within %3 seconds.\nThe owner may be offline, or the page "
           "may be "
           "private and not shared with you.")
            .arg(title, owner)
            .arg(m_sharedPageTimer->interval() / 1000));
}

void PagesWindow::onSharedPageArrived(const QString& ownerId, const QString& pageName, const QString& pageId,
    const QString& content, const QJsonArray& attachments)
{
    // Only the page asked for, from its owner.
    if (m_pendingOwnerId.isEmpty() || ownerId != m_pendingOwnerId || pageId != m_pendingPageId) {
        return;
    }
    qDebug() << "[PagesWindow] Received shared page content for" << pageName << "from" << ownerId << "with"
             << attachments.size() << "attachment(s)";
    // The name to display comes from the link, not from the answer, and has to be saved before the
    // fields are wiped. Clearing them at once means a second copy of the same answer is dropped by
    // the check above, also when this one ends up blocked.
    const QString ownerName = m_pendingOwnerName;
    m_pendingPageId.clear();
    m_pendingOwnerId.clear();
    m_pendingPageTitle.clear();
    m_pendingOwnerName.clear();
    m_sharedPageTimer->stop();

    // The safety check decides; without a check or a known user nothing is shown.
    const QString userId = localUserId();
    if (!m_pageGate.allows(userId, content, ownerId)) {
        qWarning() << "[PagesWindow] Blocked shared page" << pageName << "from" << ownerId
                   << "— content exceeds user safety profile or cannot be checked";
        prompts().warning(this, tr("Content Blocked"),
            tr("The shared page \"%1\" was blocked because its content exceeds your safety profile settings.")
                .arg(pageName.toHtmlEscaped()));
        return;
    }
    statusBar()->showMessage(tr("Loaded shared page: %1").arg(pageName), 3000);

    const QString key = dialogKey(ownerId, pageId);
    // A window already open for this page is brought to the front with the content it was built
    // with. No second window appears and sharedPageOpened is not emitted again.
    if (QDialog* open = m_sharedPageDialogs.value(key); open && open->isVisible()) {
        open->raise();
        open->activateWindow();
        return;
    }
    m_sharedPageDialogs.remove(key);
    QDialog* dialog = buildSharedPageDialog(ownerId, ownerName, pageName, pageId, content, attachments);
    m_sharedPageDialogs.insert(key, dialog);
    // The dialog deletes itself when closed, so its entry must leave the map at that moment. After
    // that the same link builds a new window with freshly received content.
    connect(dialog, &QDialog::finished, this, [this, key] { m_sharedPageDialogs.remove(key); });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    Q_EMIT sharedPageOpened(ownerId, pageId);
}

// Gives null both for a page that was never opened and for a window that exists but is hidden, so
// callers get a dialog the user can see or none.
QDialog* PagesWindow::sharedPageDialog(const QString& ownerId, const QString& pageId) const
{
    QDialog* dialog = m_sharedPageDialogs.value(dialogKey(ownerId, pageId));
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

// Returns the window without showing it; the caller registers it first. It is a child of this
// window and also deletes itself on close, so no one else may delete it. The attachments are
// already being fetched when this returns.
QDialog* PagesWindow::buildSharedPageDialog(const QString& ownerId, const QString& ownerName,
    const QString& pageName, const QString& pageId, const QString& content, const QJsonArray& attachments)
{
    const bool withFiles = !attachments.isEmpty();
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Shared Page: %1 (from %2)").arg(pageName, ownerName));
    dialog->setWindowFlags(
        Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    dialog->setModal(false);
    dialog->resize(700, withFiles ? 600 : 550);
    auto* layout = new QVBoxLayout(dialog);

    auto* header = new QLabel(dialog);
    // Page and owner names come from another user and are put into rich text, so they are escaped:
    // a page named "<b>x" shows these very characters instead of turning into markup.
    header->setTextFormat(Qt::RichText);
    header->setText(
        tr("<b>%1</b> — shared by <i>%2</i>").arg(pageName.toHtmlEscaped(), ownerName.toHtmlEscaped()));
    header->setStyleSheet(QStringLiteral("font-size: 14px; color: #2c3e50; padding: 5px;"));
    layout->addWidget(header);

    AttachmentDownloadWidget* panel = nullptr;
    // The panel is added before the viewer and so sits above it. For a page without files it stays
    // null, which the later checks on it rely on.
    if (withFiles) {
        panel = new AttachmentDownloadWidget(dialog);
        layout->addWidget(panel);
    }

    // Another user's files live in the store under the owner's key, apart from the user's
    // own pages, so a page id shared with a local page never shows the local page's files.
    const QString storeKey = m_transferManager ? m_transferManager->storeKeyFor(ownerId, pageId)
                                               : AttachmentTransferManager::remoteStoreKey(ownerId, pageId);
    auto* viewer = new PageContentViewer(dialog);
    viewer->setObjectName(QStringLiteral("sharedPageViewer"));
    // Manager and store key are handed over before setContent, so both are in place when the
    // viewer takes in the text.
    if (m_attachmentManager) {
        viewer->setAttachmentManager(m_attachmentManager);
        viewer->setPageId(storeKey);
    }
    viewer->setContent(content);
    viewer->setStyleSheet(QStringLiteral("border: 1px solid #bdc3c7; border-radius: 5px;"));
    connect(viewer, &PageContentViewer::pageLinkClicked, this, &PagesWindow::openShareCode);
    layout->addWidget(viewer, 1);

    // Without a transfer manager nothing can be fetched: the panel is hidden, and the page is
    // still shown with its text.
    if (panel && !m_transferManager) {
        panel->hide();
    } else if (panel) {
        const QList<RemoteAttachmentInfo> infos = RemoteAttachmentInfo::listFromJson(attachments);
        QList<QPair<QString, QString>> rows;
        for (const RemoteAttachmentInfo& info : infos) {
            rows.append({ info.fileId, info.fileName });
        }
        panel->setExpectedAttachments(rows);
        panel->setPageId(pageId);
        panel->setTransferManager(m_transferManager);
        // The transfer manager names the page by its id; the viewer finds the files under
        // the owner's key.
        viewer->followTransfers(m_transferManager, pageId);
        // Connected before startDownloads, so that a completion reported during that call is not
        // missed. The zero timer puts the refresh off until control is back in the event loop, and
        // with the viewer as its context it is dropped if the viewer is gone by then.
        connect(panel, &AttachmentDownloadWidget::allComplete, viewer,
            [viewer] { QTimer::singleShot(0, viewer, &PageContentViewer::refreshAttachments); });
        m_transferManager->startDownloads(ownerId, pageId, infos, ownerId);
    }

    auto* buttons = new QHBoxLayout;
    auto* refresh = new QPushButton(dialog);
    refresh->setIcon(dialog->style()->standardIcon(QStyle::SP_BrowserReload));
    refresh->setToolTip(tr("Refresh page and recheck downloaded images"));
    connect(refresh, &QPushButton::clicked, viewer, &PageContentViewer::refreshAttachments);
    buttons->addWidget(refresh);
    auto* copy = new QPushButton(tr("Copy Share Link"), dialog);
    copy->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #8e44ad; color: white; font-weight: bold; padding: 8px 16px; "
        "border-radius: 5px; }QPushButton:hover { background-color: #7d3c98; }"));
    // The link names the original owner, not the local user, so whoever opens it asks the owner
    // directly. The dialog is the connection's context, which ends the connection when the window
    // is deleted.
    connect(copy, &QPushButton::clicked, dialog, [this, pageId, pageName, ownerId, ownerName] {
        const QString code = PageShareHelper::generatePageShareCode(pageId, pageName, ownerId, ownerName);
        if (code.isEmpty()) {
            return;
        }
        QApplication::clipboard()->setText(code);
        prompts().information(
            nullptr, tr("Link Copied"), tr("Share link for '%1' copied to clipboard.").arg(pageName));
    });
    buttons->addWidget(copy);
    if (m_followManager) {
        auto* favourite = new QPushButton(dialog);
        favourite->setObjectName(QStringLiteral("favoriteButton"));
        // Copied into the click handler below, because this function has returned by the time of
        // the click. It holds the button's pointer, which stays valid as the button and the
        // handler's context, the dialog, go together.
        const auto showLook = [favourite](bool favourited) {
            favourite->setText(favourited ? tr("Favorited") : tr("Favorite"));
            favourite->setStyleSheet(favourited ? s_favouriteStyle : s_notFavouriteStyle);
        };
        showLook(m_followManager->isFavorited(pageId, ownerId));
        connect(favourite, &QPushButton::clicked, dialog, [this, dialog, pageId, ownerId, pageName, showLook] {
            if (!m_followManager) {
                return;
            }
            // The direction is decided by the ledger at the moment of the click, not by the
            // button's text, so a change made elsewhere in the meantime is respected. A false
            // result leads to the warning, after the button has been brought up to date.
            const bool recorded = m_followManager->isFavorited(pageId, ownerId)
                ? m_followManager->unfavoritePage(pageId, ownerId)
                : m_followManager->favoritePage(pageId, ownerId, pageName);
            // What the button shows is what the ledger holds.
            showLook(m_followManager->isFavorited(pageId, ownerId));
            if (!recorded) {
                prompts().warning(dialog, tr("Favorite Not Recorded"), m_followManager->lastError());
            }
        });
        buttons->addWidget(favourite);
    }
    buttons->addStretch();
    auto* close = new QPushButton(tr("Close"), dialog);
    close->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #5d6d7e; color: white; font-weight: bold; padding: 8px 16px; "
        "border-radius: 5px; }QPushButton:hover { background-color: #4d5d6e; }"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    return dialog;
}
