// The lower half of the peers window: the selected peer's page names, and its pages in viewer
// dialogs with their attachments.
#include "ui/peers/peerswindow.h"

#include "content/attachmenttransfermanager.h"
#include "content/followmanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "content/pagesharehelper.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/content/attachmentdownloadwidget.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/main/mainwindowpointer.h"
#include "ui/main/tilemainwindow.h"
#include "ui/peers/peerswindowform.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Fills the two colours into a stylesheet with one two-argument arg() call. buttonLook("#95a5a6",
// "#7f8c8d") gives a button that is #95a5a6 at rest and #7f8c8d under the mouse. The selector
// names no object, so the sheet is meant to be set on the button itself.
QString buttonLook(const char* colour, const char* hover)
{
    return QStringLiteral("QPushButton { background-color: %1; color: white; font-weight: bold; padding: 8px 16px; "
                          "border-radius: 5px; }QPushButton:hover { background-color: %2; }")
        .arg(QLatin1String(colour), QLatin1String(hover));
}

// Keys m_pageDialogs by owner and page together, so pages of the same name from two peers get a
// dialog each. The separator keeps the parts apart: "a" with "bc" gives "a|bc" and "ab" with "c"
// gives "ab|c", where plain joining would give "abc" for both.
QString dialogKey(const QString& peerId, const QString& pageName)
{
    return peerId + QLatin1Char('|') + pageName;
}

} // namespace

// Moves the window's three page slots from the old receiver to the new one. Passing null only
// detaches: loadPeerPages and viewSelectedPage then log a warning and send nothing.
void PeersWindow::setPageMessages(PageMessages* messages)
{
    // Connecting the same receiver twice would run each slot twice per answer, so an unchanged
    // pointer ends here.
    if (m_pageMessages == messages) {
        return;
    }
    if (m_pageMessages) {
        // A null signal and a null slot match every connection from the old receiver to this
        // window, so a late answer from it no longer arrives.
        disconnect(&m_pageMessages->receiver(), nullptr, this, nullptr);
    }
    m_pageMessages = messages;
    if (!messages) {
        return;
    }
    PageResponseReceiver* receiver = &messages->receiver();
    connect(receiver, &PageResponseReceiver::peerPageListReceived, this, &PeersWindow::onPeerPageListReceived);
    connect(receiver, &PageResponseReceiver::peerPageContentReceived, this, &PeersWindow::onPeerPageContentReceived);
    connect(receiver, &PageResponseReceiver::peerPageContentWithAttachments, this,
        &PeersWindow::onPeerPageContentWithAttachments);
}

// ---- page names ----

void PeersWindow::clearPagesList()
{
    ui->peerPagesListWidget->clear();
    m_currentPeerPages.clear();
    // Loading is offered only while a peer is selected and no list is awaited. Callers that want
    // the button back must therefore clear m_pendingListUserId before they call this.
    ui->viewPagesButton->setEnabled(!m_currentPeerId.isEmpty() && m_pendingListUserId.isEmpty());
    ui->viewSelectedPageButton->setEnabled(false);
}

// Replaces the rows with the given names, or with a placeholder row if there are none.
// m_currentPeerPages keeps the real names only, so it stays empty when the placeholder is shown.
void PeersWindow::showPageNames(const QList<QString>& names)
{
    m_currentPeerPages = names;
    QListWidget* list = ui->peerPagesListWidget;
    // Painting is suspended while the list is emptied and refilled, so the user does not see the
    // empty state in between.
    list->setUpdatesEnabled(false);
    list->clear();
    if (names.isEmpty()) {
        list->addItem(NoPagesText);
    } else {
        list->addItems(names);
    }
    list->setUpdatesEnabled(true);
    updateConnectionButtons();
}

void PeersWindow::viewPeerPages()
{
    loadPeerPages();
}

// Starts a fresh list request for the selected peer and drops the one still awaited. The answer
// comes back through onPeerPageListReceived; if none comes, onPageListTimedOut ends the wait.
void PeersWindow::loadPeerPages()
{
    if (m_currentPeerId.isEmpty()) {
        m_prompts->information(this, tr("No Peer Selected"), tr("Please select a peer first."));
        return;
    }
    // Cleared before clearPagesList, which reads it to decide on the load button. The early
    // returns below thus leave the button enabled for another try.
    m_pendingListUserId.clear();
    m_listTimeout->stop();
    clearPagesList();
    if (!m_networkManager) {
        return;
    }
    if (!m_pageMessages) {
        qWarning().noquote() << "[PeersWindow] loadPeerPages: page messages are not available";
        return;
    }
    const QString userId = resolvedUserId(m_currentPeerId);
    // Answers are matched against the resolved id, while the request itself is made with the key
    // as selected. A non-empty value here also marks the next matching list as the first one,
    // which replaces the names instead of adding to them.
    m_pendingListUserId = userId;
    m_pageMessages->receiver().requestPeerPageList(m_currentPeerId);
    qDebug().noquote() << "[PeersWindow] loadPeerPages: requesting page list for peerKey=" << m_currentPeerId
                       << "resolvedUserId=" << userId;
    // This row is only a placeholder; showPageNames or clearPagesList removes it when the wait
    // ends.
    ui->peerPagesListWidget->addItem(LoadingPagesText);
    ui->viewPagesButton->setEnabled(false);
    ui->viewSelectedPageButton->setEnabled(false);
    m_listTimeout->start();
}

void PeersWindow::onPeerPageListReceived(const QString& peerId, const QList<QString>& pageList)
{
    // Resolved from the present selection, not remembered from the request, so a list that arrives
    // after the user has moved to another peer is ignored.
    const QString expected = m_currentPeerId.isEmpty() ? QString() : resolvedUserId(m_currentPeerId);
    qDebug().noquote() << "[PeersWindow] onPeerPageListReceived: incoming peerId=" << peerId
                       << "currentPeerKey=" << m_currentPeerId << "resolvedExpectedId=" << expected
                       << "pageCount=" << pageList.size();
    // The empty check is needed because the expected id is empty too when no peer is selected, and
    // two empty strings would compare equal.
    if (peerId.isEmpty() || peerId != expected) {
        qDebug().noquote() << "[PeersWindow] onPeerPageListReceived: peerId does not match expectedId - ignoring";
        return;
    }
    QList<QString> names = pageList;
    if (m_pendingListUserId != peerId) {
        // A further list of the same answer (the copies the peer keeps of others' pages) adds to
        // the names shown instead of replacing them.
        names = m_peerPagesCache.value(peerId);
        // Order is kept and duplicates are skipped: with "a", "b" cached, a further list of "b",
        // "c" gives "a", "b", "c".
        for (const QString& name : pageList) {
            if (!names.contains(name)) {
                names.append(name);
            }
        }
    }
    // From here on, another list from this peer counts as a further one and is merged with the
    // cache entry written below.
    m_pendingListUserId.clear();
    m_listTimeout->stop();
    m_peerPagesCache.insert(peerId, names);
    showPageNames(names);
}

// Ends a list request that got no answer. The names are cleared, and the user is told in the
// status field instead of by a prompt.
void PeersWindow::onPageListTimedOut()
{
    if (m_pendingListUserId.isEmpty()) {
        return;
    }
    // Copied for the log, because the member has to be empty before clearPagesList runs; otherwise
    // the load button would stay disabled.
    const QString peer = m_pendingListUserId;
    m_pendingListUserId.clear();
    qWarning().noquote() << "[PeersWindow] No page list from" << peer << "within" << m_listTimeout->interval()
                         << "ms";
    clearPagesList();
    // The interval is in milliseconds and the division drops the remainder, so 2500 would be
    // reported as 2 seconds.
    ui->networkStatusText->setPlainText(
        tr("The peer did not send its page list within %1 seconds. Try again later.")
            .arg(m_listTimeout->interval() / 1000));
    updateConnectionButtons();
}

// ---- pages ----

void PeersWindow::viewSelectedPage()
{
    const QListWidgetItem* item = ui->peerPagesListWidget->currentItem();
    if (!item || m_currentPeerId.isEmpty()) {
        m_prompts->information(this, tr("No Page Selected"), tr("Please select a page to view."));
        return;
    }
    const QString pageName = item->text();
    // The placeholders are ordinary rows that can be selected, so they are told apart from page
    // names by their text.
    if (pageName == LoadingPagesText || pageName == NoPagesText) {
        return;
    }
    if (!m_pageMessages) {
        qWarning().noquote() << "[PeersWindow] viewSelectedPage: page messages are not available";
        return;
    }
    // Only the latest request is awaited.
    m_pendingPageOwnerId = resolvedUserId(m_currentPeerId);
    // A non-empty name is what marks a page as awaited: acceptPageContent and onPageTimedOut both
    // test it. Overwriting it makes an answer to the earlier request for another page fail the
    // match.
    m_pendingPageName = pageName;
    m_pageMessages->receiver().requestPeerPageContent(m_currentPeerId, pageName);
    ui->networkStatusText->setPlainText(tr("Loading page '%1'... It will open when ready.").arg(pageName));
    // start() on a running timer restarts it, so a second request gets the full interval and not
    // the rest of the first one's.
    m_pageTimeout->start();
    updateConnectionButtons();
}

// Gives up on the awaited page. Once the two members are cleared, acceptPageContent refuses a late
// answer, so no dialog opens after the user was told that the page did not arrive.
void PeersWindow::onPageTimedOut()
{
    if (m_pendingPageName.isEmpty()) {
        return;
    }
    // Kept as a copy because the message below still needs the name after the member is cleared.
    const QString pageName = m_pendingPageName;
    qWarning().noquote() << "[PeersWindow] No answer for page" << pageName << "from" << m_pendingPageOwnerId;
    m_pendingPageOwnerId.clear();
    m_pendingPageName.clear();
    ui->networkStatusText->setPlainText(tr("The page '%1' did not arrive within %2 seconds. The peer may be busy "
                                           "or offline; try again later.")
                                            .arg(pageName)
                                            .arg(m_pageTimeout->interval() / 1000));
    updateConnectionButtons();
}

// Decides whether an answer belongs to the awaited request, and uses that request up. It returns
// true once per request: a repeated answer finds the name empty and is refused. Each handler must
// therefore call it only once for an answer, and before showing anything.
bool PeersWindow::acceptPageContent(const QString& peerId, const QString& pageName)
{
    if (m_pendingPageName.isEmpty() || peerId != m_pendingPageOwnerId || pageName != m_pendingPageName) {
        return false;
    }
    m_pendingPageOwnerId.clear();
    m_pendingPageName.clear();
    m_pageTimeout->stop();
    ui->networkStatusText->setPlainText(tr("Loaded page '%1'").arg(pageName));
    updateConnectionButtons();
    return true;
}

// Picks the name shown for a page's owner: the username, else the user id of the peer's record,
// else the given id when there is no network manager or no record.
QString PeersWindow::ownerNameOf(const QString& peerId) const
{
    if (m_networkManager) {
        if (const std::optional<PeerInfo> record = m_networkManager->getPeerInfo(peerId)) {
            return record->username.isEmpty() ? record->userId : record->username;
        }
    }
    return peerId;
}

// Looks the page id up among those the receiver has learned for this peer. The name doubles as the
// default, so a page "home" without a known id gets the id "home" and callers never have to handle
// a missing one.
QString PeersWindow::learnedPageId(const QString& peerId, const QString& pageName) const
{
    if (!m_pageMessages) {
        return pageName;
    }
    return m_pageMessages->receiver().peerPageIds(peerId).value(pageName, pageName);
}

// Brings an already open dialog for this page to the front. When it returns true the callers stop,
// so the newly received content is dropped and the open dialog keeps what it shows.
bool PeersWindow::raiseOpenDialog(const QString& key)
{
    QDialog* open = m_pageDialogs.value(key);
    if (open && open->isVisible()) {
        open->raise();
        open->activateWindow();
        return true;
    }
    // Whatever is left under the key is not a visible dialog, so the entry is removed and
    // finishPageDialog can store the new one.
    m_pageDialogs.remove(key);
    return false;
}

// Creates the shell shared by both kinds of page: a non-modal window with a header line. The
// caller adds its widgets below the header and must end with finishPageDialog, which shows the
// dialog.
QDialog* PeersWindow::createPageDialog(const QString& pageName, const QString& ownerName, int height)
{
    auto* dialog = new QDialog(this);
    // Closing destroys the dialog and its children, so nothing may keep using the pointer after
    // that; the parent covers the case where the window goes first.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlags(
        Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    dialog->setModal(false);
    dialog->setWindowTitle(tr("Page: %1 (from %2)").arg(pageName, ownerName));
    dialog->resize(700, height);
    // finishPageDialog casts the dialog's layout back to QVBoxLayout, so this type must not change
    // without changing the cast.
    auto* layout = new QVBoxLayout(dialog);
    auto* header = new QLabel(dialog);
    header->setObjectName(QStringLiteral("pageHeaderLabel"));
    header->setTextFormat(Qt::RichText);
    // The label renders rich text, so both names are escaped; a page called "<i>x" is shown with
    // those characters and does not alter the markup.
    header->setText(tr("<b>%1</b> — shared by <i>%2</i>").arg(pageName.toHtmlEscaped(), ownerName.toHtmlEscaped()));
    header->setStyleSheet(QStringLiteral("font-size: 14px; color: #2c3e50; padding: 5px;"));
    layout->addWidget(header);
    return dialog;
}

// Adds a button that puts a share code for the page on the clipboard. withAttachments only selects
// the shorter confirmation text; the code is made the same way for both.
void PeersWindow::addShareButton(QDialog* dialog, QLayout* buttons, const QString& peerId, const QString& pageName,
    const QString& ownerName, bool withAttachments)
{
    auto* share = new QPushButton(tr("Copy Share Link"), dialog);
    share->setObjectName(QStringLiteral("copyShareLinkButton"));
    share->setStyleSheet(buttonLook("#8e44ad", "#9b59b6"));
    // The strings are captured by value because the click comes long after this method has
    // returned. With the dialog as context, the connection ends when the dialog is destroyed.
    connect(share, &QPushButton::clicked, dialog, [this, peerId, pageName, ownerName, withAttachments] {
        // The page id is looked up at the click and not when the dialog is built, so an id learned
        // in the meantime goes into the code.
        const QString code
            = PageShareHelper::generatePageShareCode(learnedPageId(peerId, pageName), pageName, peerId, ownerName);
        if (code.isEmpty()) {
            return;
        }
        QApplication::clipboard()->setText(code);
        const QString text = withAttachments
            ? tr("Share link for '%1' copied to clipboard.").arg(pageName)
            : tr("Share link for '%1' copied to clipboard.\n\nPaste it into any page to create a clickable link, "
                 "or share it with other ZirovaNet users.")
                  .arg(pageName);
        m_prompts->information(nullptr, tr("Link Copied"), text);
    });
    buttons->addWidget(share);
}

// Completes a dialog from createPageDialog: adds the close button and the button row, records the
// dialog under its key and shows it.
void PeersWindow::finishPageDialog(QDialog* dialog, const QString& key, QLayout* buttons)
{
    // The cast is unchecked, so buttons must be a QHBoxLayout, as it is in both callers.
    auto* row = static_cast<QHBoxLayout*>(buttons);
    row->addStretch();
    auto* close = new QPushButton(tr("Close"), dialog);
    close->setObjectName(QStringLiteral("closePageButton"));
    close->setStyleSheet(buttonLook("#95a5a6", "#7f8c8d"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    row->addWidget(close);
    // Until this call the row has no parent; addLayout hands it to the dialog's layout, which then
    // owns it.
    static_cast<QVBoxLayout*>(dialog->layout())->addLayout(row);

    m_pageDialogs.insert(key, dialog);
    // finished is emitted when the dialog closes, before its deferred deletion, so the map entry
    // is gone by the time the object is.
    connect(dialog, &QDialog::finished, this, [this, key] { m_pageDialogs.remove(key); });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

namespace {

// Appends the page viewer to the dialog's layout. Position follows call order: what was added
// earlier stays above it, and the button row from finishPageDialog goes below.
PageContentViewer* addViewer(QDialog* dialog)
{
    auto* viewer = new PageContentViewer(dialog);
    viewer->setObjectName(QStringLiteral("pageContentViewer"));
    viewer->setStyleSheet(QStringLiteral("border: 1px solid #bdc3c7; border-radius: 5px;"));
    dialog->layout()->addWidget(viewer);
    QObject::connect(viewer, &PageContentViewer::pageLinkClicked, dialog, [](const QString& shareCode) {
        // The global pointer is tested at each click, since the main window may not exist at that
        // moment.
        if (!shareCode.isEmpty() && g_mainWindow) {
            g_mainWindow->openPageShareCode(shareCode);
        }
    });
    return viewer;
}

// Builds the reload button and ties it to the viewer. styleSource only lends its style for the
// icon; the caller places the button in a layout.
QPushButton* refreshButton(QDialog* dialog, PageContentViewer* viewer, QWidget* styleSource)
{
    auto* refresh = new QPushButton(dialog);
    refresh->setObjectName(QStringLiteral("refreshPageButton"));
    refresh->setIcon(styleSource->style()->standardIcon(QStyle::SP_BrowserReload));
    // A free function has no tr() of its own, so the context is named to look the text up among
    // the window's translations.
    refresh->setToolTip(QCoreApplication::translate("PeersWindow", "Refresh page and recheck downloaded images"));
    refresh->setStyleSheet(QStringLiteral("padding: 8px 16px; border-radius: 5px;"));
    QObject::connect(refresh, &QPushButton::clicked, viewer, &PageContentViewer::refreshAttachments);
    return refresh;
}

} // namespace

void PeersWindow::setEnhancedContentManager(EnhancedContentManager* manager)
{
    m_pageGate.setEnhancedContentManager(manager);
}

void PeersWindow::setSafetyCheck(RemotePageGate::Check check)
{
    m_pageGate.setCheck(std::move(check));
}

// Asks the gate whether the local user may see this content from this owner. A refusal is logged,
// written to the status field and shown as a prompt, so callers just return on false.
bool PeersWindow::passesSafetyGate(const QString& peerId, const QString& pageName, const QString& content)
{
    // Without a network manager the gate is asked with an empty user id; the decision is still
    // left to it.
    const QString userId = m_networkManager ? m_networkManager->getUserId() : QString();
    if (m_pageGate.allows(userId, content, resolvedUserId(peerId))) {
        return true;
    }
    qWarning().noquote() << "[PeersWindow] Blocked page" << pageName << "from" << peerId
                         << "- content exceeds the user's safety profile or cannot be checked";
    // Replaces the "Loaded page" text that acceptPageContent has just set.
    ui->networkStatusText->setPlainText(tr("The page '%1' was blocked by your safety profile.").arg(pageName));
    m_prompts->warning(this, tr("Content Blocked"),
        tr("The page \"%1\" was blocked because its content exceeds your safety profile settings.")
            .arg(pageName.toHtmlEscaped()));
    return false;
}

// Shows a page without attachments to download. It is also called directly by
// onPeerPageContentWithAttachments when there is nothing to fetch.
void PeersWindow::onPeerPageContentReceived(const QString& peerId, const QString& pageName, const QString& content)
{
    // The order matters: an answer nobody asked for fails the first test and raises no blocking
    // prompt. A page refused by the gate has already used up the request, so seeing it again takes
    // a new one.
    if (!acceptPageContent(peerId, pageName) || !passesSafetyGate(peerId, pageName, content)) {
        return;
    }
    const QString ownerName = ownerNameOf(peerId);
    const QString key = dialogKey(peerId, pageName);
    if (raiseOpenDialog(key)) {
        return;
    }
    QDialog* dialog = createPageDialog(pageName, ownerName, 550);
    PageContentViewer* viewer = addViewer(dialog);
    const QString pageId = learnedPageId(peerId, pageName);
    if (m_attachmentManager) {
        viewer->setAttachmentManager(m_attachmentManager);
        viewer->setPageId(pageId);
        // Files may be filed under the id, the name or the transfer manager's key for this owner,
        // so the viewer is given each to try. For a page with no learned id the first two are the
        // same string.
        QStringList lookup = { pageId, pageName };
        if (m_attachmentTransferManager) {
            lookup.append(m_attachmentTransferManager->storeKeyFor(peerId, pageId));
        }
        viewer->setAttachmentLookupPageIds(lookup);
    }
    // Set after the manager and the ids, so the viewer already has them when it receives content
    // that refers to attachments.
    viewer->setContent(content);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(refreshButton(dialog, viewer, this));
    const QString ownerId = resolvedUserId(peerId);
    auto* favourite = new QPushButton(dialog);
    favourite->setObjectName(QStringLiteral("favoriteButton"));
    favourite->setStyleSheet(buttonLook("#f39c12", "#e67e22"));
    // Without a follow manager the button still appears, reads "Favorite", and a click does
    // nothing beyond the log entry.
    favourite->setText(
        m_followManager && m_followManager->isFavorited(pageId, ownerId) ? tr("Unfavorite") : tr("Favorite"));
    connect(favourite, &QPushButton::clicked, dialog, [this, favourite, pageId, ownerId, pageName] {
        qDebug().noquote() << "[PeersWindow] Favorite button clicked: pageId=" << pageId << "ownerId=" << ownerId
                           << "pageName=" << pageName << "followManager=" << (m_followManager ? "true" : "false");
        if (!m_followManager) {
            return;
        }
        // Asked again at each click instead of trusting the button's text, because the state may
        // have changed elsewhere since the dialog was opened.
        if (m_followManager->isFavorited(pageId, ownerId)) {
            m_followManager->unfavoritePage(pageId, ownerId);
            favourite->setText(tr("Favorite"));
        } else {
            m_followManager->favoritePage(pageId, ownerId, pageName);
            favourite->setText(tr("Unfavorite"));
        }
    });
    buttons->addWidget(favourite);
    addShareButton(dialog, buttons, peerId, pageName, ownerName, false);
    finishPageDialog(dialog, key, buttons);
}

void PeersWindow::onPeerPageContentWithAttachments(
    QString peerId, QString pageName, QString pageId, QString content, QJsonArray attachments)
{
    // Must come before acceptPageContent: the method called here runs that check itself, and a
    // request already used up would make it drop the page.
    if (!m_attachmentTransferManager || attachments.isEmpty()) {
        onPeerPageContentReceived(peerId, pageName, content);
        return;
    }
    // Checked before anything of the page is shown or any of its files is fetched.
    if (!acceptPageContent(peerId, pageName) || !passesSafetyGate(peerId, pageName, content)) {
        return;
    }
    const QString ownerName = ownerNameOf(peerId);
    const QString key = dialogKey(peerId, pageName);
    if (raiseOpenDialog(key)) {
        return;
    }
    // The id sent with the page is used if there is one, else the name: an empty id with the name
    // "home" gives "home". Viewer, download list, transfers and favourites below all share this
    // value.
    const QString effectivePageId = pageId.isEmpty() ? pageName : pageId;
    QDialog* dialog = createPageDialog(pageName, ownerName, 600);
    auto* downloads = new AttachmentDownloadWidget(dialog);
    downloads->setObjectName(QStringLiteral("attachmentDownloads"));
    // Added before the viewer, so the download list sits between the header and the page.
    dialog->layout()->addWidget(downloads);
    PageContentViewer* viewer = addViewer(dialog);
    if (m_attachmentManager) {
        viewer->setAttachmentManager(m_attachmentManager);
        viewer->setPageId(effectivePageId);
        // Files of another user's page are stored under a key of owner and page.
        viewer->setAttachmentLookupPageIds(
            { effectivePageId, m_attachmentTransferManager->storeKeyFor(peerId, effectivePageId) });
    }
    viewer->setContent(content);

    QList<RemoteAttachmentInfo> announced;
    QList<QPair<QString, QString>> expected;
    for (const QJsonValue& entry : attachments) {
        const QJsonObject object = entry.toObject();
        RemoteAttachmentInfo info = RemoteAttachmentInfo::fromJson(object);
        // JSON numbers are read as doubles, so a size such as 3000000000, too large for a 32-bit
        // int, is kept. A missing or non-numeric value gives 0. This replaces whatever fromJson
        // stored.
        info.sizeBytes = qint64(object.value(QStringLiteral("sizeBytes")).toDouble());
        expected.append({ info.fileId, info.fileName });
        announced.append(info);
    }
    downloads->setExpectedAttachments(expected);
    downloads->setPageId(effectivePageId);
    downloads->setTransferManager(m_attachmentTransferManager);
    viewer->followTransfers(m_attachmentTransferManager, effectivePageId);
    // The refresh waits for the next pass of the event loop, after the handling of allComplete has
    // finished. The viewer is the context of both connection and timer, so closing the dialog
    // first cancels it.
    connect(downloads, &AttachmentDownloadWidget::allComplete, viewer,
        [viewer] { QTimer::singleShot(0, viewer, &PageContentViewer::refreshAttachments); });
    // Started last, once the list and the viewer are attached to the transfer manager, so that
    // neither misses progress reported early.
    m_attachmentTransferManager->startDownloads(peerId, effectivePageId, announced);
    qDebug().noquote() << "[PeersWindow] Started" << announced.size() << "attachment download(s) for page" << pageName;

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(refreshButton(dialog, viewer, this));
    addShareButton(dialog, buttons, peerId, pageName, ownerName, true);
    if (m_followManager) {
        // Both looks are built once, on first use, and shared by later dialogs. Being static, they
        // can be used in the lambda below without capture.
        static const QString favourited = QStringLiteral(
            "QPushButton { background-color: #a04000; color: white; font-weight: bold; padding: 8px 16px; "
            "border-radius: 5px; }QPushButton:hover { background-color: #873600; }");
        static const QString notFavourited = buttonLook("#f39c12", "#e67e22");
        auto* favourite = new QPushButton(dialog);
        favourite->setObjectName(QStringLiteral("favoriteButton"));
        // Keeps text and colour in step for the first display and for each click. It captures only
        // the button pointer, so the click handler can hold a copy.
        const auto showLook = [favourite](bool isFavourite) {
            favourite->setText(isFavourite ? tr("Favorited") : tr("Favorite"));
            favourite->setStyleSheet(isFavourite ? favourited : notFavourited);
        };
        showLook(m_followManager->isFavorited(effectivePageId, peerId));
        connect(favourite, &QPushButton::clicked, dialog, [this, effectivePageId, peerId, pageName, showLook] {
            if (!m_followManager) {
                return;
            }
            if (m_followManager->isFavorited(effectivePageId, peerId)) {
                m_followManager->unfavoritePage(effectivePageId, peerId);
                showLook(false);
            } else {
                m_followManager->favoritePage(effectivePageId, peerId, pageName);
                showLook(true);
            }
        });
        buttons->addWidget(favourite);
    }
    finishPageDialog(dialog, key, buttons);
}
