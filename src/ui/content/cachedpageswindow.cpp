/*
 * Lists the cached pages of other owners and lets the user preview, open, share or remove them.
 * Rows are filled from the storage's summaries and carry the page id, owner, size and title as
 * item data; the content is fetched from the cache manager when a row is selected or opened, and
 * has to pass the safety gate before a viewer gets it. The preview follows the list's current
 * item. Removing and clearing just ask the cache manager, whose signals are connected to
 * refreshList, which rebuilds the rows and restores the selection.
 */
#include "ui/content/cachedpageswindow.h"

#include "ui/icons/uiicons.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagesharehelper.h"
#include "ledger/blockchainstorage.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/pages/pageprompts.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDebug>
#include <QDialog>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

namespace {

const QString s_untitled = QStringLiteral("(untitled)");

const QString s_listStyle = QStringLiteral(
    "QListWidget { border: 1px solid #bdc3c7; border-radius: 4px; }QListWidget::item { padding: 6px 8px; }"
    "QListWidget::item:selected { background-color: #3498db; color: white; }");
const QString s_refreshStyle = QStringLiteral(
    "QPushButton { background-color: #2471a3; color: white; font-weight: bold; padding: 6px 14px; "
    "border-radius: 4px; }QPushButton:hover { background-color: #1f618d; }");
const QString s_removeStyle = QStringLiteral(
    "QPushButton { background-color: #a04000; color: white; font-weight: bold; padding: 6px 14px; "
    "border-radius: 4px; }QPushButton:hover { background-color: #873600; }QPushButton:disabled { "
    "background-color: #bdc3c7; }");
const QString s_clearStyle = QStringLiteral(
    "QPushButton { background-color: #c0392b; color: white; font-weight: bold; padding: 6px 14px; "
    "border-radius: 4px; }QPushButton:hover { background-color: #a93226; }");
const QString s_openStyle = QStringLiteral(
    "QPushButton { background-color: #117a65; color: white; font-weight: bold; padding: 5px 12px; "
    "border-radius: 4px; }QPushButton:hover { background-color: #0e6655; }QPushButton:disabled { "
    "background-color: #bdc3c7; }");
const QString s_usageStyle = QStringLiteral(
    "QProgressBar { border: 1px solid #ccc; border-radius: 3px; text-align: center; height: 16px; }"
    "QProgressBar::chunk { background-color: #3498db; border-radius: 3px; }");
const QString s_copyStyle = QStringLiteral(
    "QPushButton { background-color: #8e44ad; color: white; font-weight: bold; padding: 8px 16px; "
    "border-radius: 5px; }QPushButton:hover { background-color: #7d3c98; }");
const QString s_closeStyle = QStringLiteral(
    "QPushButton { background-color: #5d6d7e; color: white; font-weight: bold; padding: 8px 16px; "
    "border-radius: 5px; }QPushButton:hover { background-color: #4d5d6e; }");

// Shared by this window and the page dialogs. Qt::Window keeps a widget that has a parent a window
// of its own instead of a child drawn inside that parent.
constexpr Qt::WindowFlags s_windowButtons
    = Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

QString shownTitle(const QString& title)
{
    return title.isEmpty() ? s_untitled : title;
}

QPushButton* styledButton(const QString& text, const QString& style, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(style);
    return button;
}

} // namespace

// The cache manager and the attachment manager are held through QPointer and read as null once
// destroyed; the storage is a plain pointer, so it has to outlive the window.
CachedPagesWindow::CachedPagesWindow(ContentCacheManager* cacheManager, BlockchainStorage* storage,
    PageAttachmentManager* attachmentManager, QWidget* parent)
    : QWidget(parent)
    , m_cacheManager(cacheManager)
    , m_storage(storage)
    , m_attachmentManager(attachmentManager)
{
    setWindowTitle(tr("Cached Pages"));
    setWindowFlags(s_windowButtons);
    setMinimumSize(900, 620);
    resize(1200, 760);
    // The widgets must exist before the signals are connected and the list is first filled,
    // because refreshList and updateStatusBar use them without a check.
    setupUI();
    if (cacheManager) {
        connect(cacheManager, &ContentCacheManager::pageCached, this, &CachedPagesWindow::refreshList);
        connect(cacheManager, &ContentCacheManager::pageEvicted, this, &CachedPagesWindow::refreshList);
        connect(cacheManager, &ContentCacheManager::cacheCleared, this, &CachedPagesWindow::refreshList);
        // A mere change of size updates the figures below the list; refilling the rows here would
        // also restart the preview each time.
        connect(cacheManager, &ContentCacheManager::cacheSizeChanged, this, &CachedPagesWindow::updateStatusBar);
    }
    refreshList();
}

void CachedPagesWindow::setPrompts(PagePrompts* prompts)
{
    m_prompts = prompts;
}

void CachedPagesWindow::setEnhancedContentManager(EnhancedContentManager* manager)
{
    m_pageGate.setEnhancedContentManager(manager);
}

void CachedPagesWindow::setSafetyCheck(RemotePageGate::Check check)
{
    m_pageGate.setCheck(std::move(check));
}

void CachedPagesWindow::setLocalUserSource(std::function<QString()> source)
{
    m_localUser = std::move(source);
}

// The local user is asked for anew on each call, so a sign-in or sign-out counts from the next
// selection or opening. Without a source the gate gets an empty user.
bool CachedPagesWindow::admits(const QString& ownerId, const QString& content) const
{
    return m_pageGate.allows(m_localUser ? m_localUser() : QString(), content, ownerId);
}

PagePrompts& CachedPagesWindow::prompts() const
{
    return m_prompts ? *m_prompts : PagePrompts::standardPages();
}

void CachedPagesWindow::showEvent(QShowEvent* event)
{
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Refreshing on those would rebuild the preview and lose its scroll position for
    // nothing.
    if (!event->spontaneous()) {
        refreshList();
    }
    QWidget::showEvent(event);
}

void CachedPagesWindow::setupUI()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto* heading = new QLabel(tr("Cached Pages from Other Users"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: #2c3e50; padding: 4px 0;"));
    layout->addWidget(heading);
    auto* description = new QLabel(tr("These pages were downloaded from the network and stored locally. You can "
                                      "preview them here and remove entries you no longer need."),
        this);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #566573; font-size: 10pt; margin-bottom: 6px;"));
    layout->addWidget(description);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setHandleWidth(4);

    auto* left = new QWidget(splitter);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(6);
    m_pageList = new QListWidget(left);
    m_pageList->setAlternatingRowColors(true);
    m_pageList->setStyleSheet(s_listStyle);
    leftLayout->addWidget(m_pageList, 1);
    auto* listButtons = new QHBoxLayout;
    listButtons->setSpacing(6);
    m_refreshButton = styledButton(tr("Refresh"), s_refreshStyle, left);
    m_refreshButton->setIcon(UiIcons::onColour(UiIcons::Refresh));
    m_removeButton = styledButton(tr("Remove"), s_removeStyle, left);
    // No row is current yet; onPageSelected enables this button and the open button once one is.
    m_removeButton->setEnabled(false);
    m_clearButton = styledButton(tr("Clear All"), s_clearStyle, left);
    listButtons->addWidget(m_refreshButton);
    listButtons->addWidget(m_removeButton);
    listButtons->addWidget(m_clearButton);
    leftLayout->addLayout(listButtons);

    auto* right = new QWidget(splitter);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(4);
    auto* previewRow = new QHBoxLayout;
    previewRow->setSpacing(6);
    auto* previewLabel = new QLabel(tr("Preview"), right);
    previewLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 13px; color: #2c3e50;"));
    m_openButton = styledButton(tr("Open Full Page"), s_openStyle, right);
    m_openButton->setEnabled(false);
    previewRow->addWidget(previewLabel);
    previewRow->addStretch();
    previewRow->addWidget(m_openButton);
    rightLayout->addLayout(previewRow);
    m_preview = new PageContentViewer(right);
    rightLayout->addWidget(m_preview, 1);

    splitter->addWidget(left);
    splitter->addWidget(right);
    // Stretch factors go by index, so both panes must be in the splitter first: 0 is the list, 1
    // the preview, which is weighted higher when the window grows.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    layout->addWidget(splitter, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    m_statusLabel = new QLabel(this);
    m_statusLabel->setStyleSheet(QStringLiteral("color: #566573; font-size: 10pt;"));
    m_usageBar = new QProgressBar(this);
    m_usageBar->setRange(0, 100);
    m_usageBar->setValue(0);
    m_usageBar->setTextVisible(true);
    m_usageBar->setFixedWidth(180);
    m_usageBar->setStyleSheet(s_usageStyle);
    bottom->addWidget(m_statusLabel);
    bottom->addWidget(m_usageBar);
    layout->addLayout(bottom);

    connect(m_refreshButton, &QPushButton::clicked, this, &CachedPagesWindow::refreshList);
    connect(m_removeButton, &QPushButton::clicked, this, &CachedPagesWindow::onRemoveClicked);
    connect(m_clearButton, &QPushButton::clicked, this, &CachedPagesWindow::onClearAllClicked);
    connect(m_openButton, &QPushButton::clicked, this, &CachedPagesWindow::onOpenFullPageClicked);
    // This also fires when the code changes the current item, which is how refreshList and a
    // double click get the preview filled without calling onPageSelected themselves.
    connect(m_pageList, &QListWidget::currentItemChanged, this, &CachedPagesWindow::onPageSelected);
    connect(m_pageList, &QListWidget::itemDoubleClicked, this, &CachedPagesWindow::onPageItemDoubleClicked);
}

// Each limit belongs to the larger unit: 1023 gives "1023 B", 1024 gives "1.0 KB" and 1536 gives
// "1.5 KB". Just below the next limit rounding shows, as 1048575 gives "1024.0 KB". There is no
// unit above MB, so 2147483648 gives "2048.00 MB".
QString CachedPagesWindow::formatBytes(qint64 bytes)
{
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1024 * 1024) {
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 2);
}

// Rebuilds all rows from the storage and then looks for the row that was current. It is recognised
// by page id and owner together, since its position may have changed and another owner's page may
// have the same id. Without a storage the list stays as it is.
void CachedPagesWindow::refreshList()
{
    if (!m_storage) {
        return;
    }
    // Copied before the list is cleared, because clear() deletes the items along with their data.
    QString keptPage;
    QString keptOwner;
    if (const QListWidgetItem* current = m_pageList->currentItem()) {
        keptPage = current->data(Qt::UserRole).toString();
        keptOwner = current->data(OwnerRole).toString();
    }
    // Filling the list must not preview every row on the way.
    {
        // With the list's signals blocked the old preview stays up through the clearing; the
        // reselection or showNothingSelected further down replaces it.
        const QSignalBlocker blocker(m_pageList);
        m_pageList->clear();
    }
    QListWidgetItem* again = nullptr;
    // Owners by the name the ledger knows them by, by id only when it knows none.
    QHash<QString, QString> ownerNames;
    const auto ownerName = [this, &ownerNames](const QString& ownerId) {
        auto known = ownerNames.constFind(ownerId);
        // The hash lives for one refresh, so an owner with many rows costs one identity lookup,
        // while a changed name still shows up at the next refresh.
        if (known == ownerNames.constEnd()) {
            const QString username = m_storage->getIdentity(ownerId).username;
            // An owner without a name is shown by the first 12 characters of the id and an
            // ellipsis: "0123456789abcdef" becomes "0123456789ab…". The tooltip has the full id.
            known = ownerNames.insert(ownerId, username.isEmpty() ? ownerId.left(12) + QChar(0x2026) : username);
        }
        return *known;
    };
    // Most recently used first; the rows carry no content, which stays in the database.
    for (const BlockchainStorage::CachedPage& page : m_storage->getCachedPageSummaries()) {
        // The size shown covers the page and its files: 2048 bytes of page with 3145728 bytes of
        // files make 3147776, shown as "3.00 MB". Without a cache manager just the page is
        // counted.
        const qint64 size
            = page.sizeBytes + (m_cacheManager ? m_cacheManager->attachmentBytes(page.pageId, page.ownerId) : 0);
        const QString when = QDateTime::fromSecsSinceEpoch(page.cachedAt).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
        // One arg() call with all four strings fills the places in a single pass, so a title that
        // itself contains "%2" is not taken for a place to fill.
        auto* item = new QListWidgetItem(QStringLiteral("%1\n  from: %2  |  %3  |  cached: %4")
                                             .arg(shownTitle(page.pageTitle), ownerName(page.ownerId),
                                                 formatBytes(size), when));
        item->setData(Qt::UserRole, page.pageId);
        item->setData(OwnerRole, page.ownerId);
        item->setData(SizeRole, size);
        // The raw title, which may be empty. The row's text has the placeholder instead, so code
        // that needs the real title must read this role and not the text.
        item->setData(TitleRole, page.pageTitle);
        item->setToolTip(tr("Page: %1\nOwner: %2\nSize: %3\nCached: %4")
                             .arg(page.pageTitle, page.ownerId, formatBytes(size), when));
        const QSignalBlocker blocker(m_pageList);
        m_pageList->addItem(item);
        // The first match is kept should the same pair of page and owner appear twice.
        if (!again && page.pageId == keptPage && page.ownerId == keptOwner) {
            again = item;
        }
    }
    // No blocker is alive here, so the selection reaches onPageSelected. As clearing left no
    // current row, selecting the same page again counts as a change and its preview is built from
    // the content cached now.
    if (again) {
        m_pageList->setCurrentItem(again); // previews it anew
    }
    // Nothing to clear, nothing to press.
    m_clearButton->setEnabled(m_pageList->count() > 0);
    updateStatusBar();
    // The page shown before is gone, or none was selected. The clearing above sent no signal, so
    // the old preview and the enabled buttons have to be reset here.
    if (!m_pageList->currentItem()) {
        showNothingSelected();
    }
}

void CachedPagesWindow::showNothingSelected()
{
    m_preview->clear();
    m_removeButton->setEnabled(false);
    m_openButton->setEnabled(false);
}

// Two ids are in play: the viewer looks files up under the store key made from owner and page,
// while transfers are followed by the plain page id. Both must be set before setContent, because
// building the content already searches for the files and gives each missing video a placeholder
// with its transfer state.
void CachedPagesWindow::showInViewer(
    PageContentViewer* viewer, const QString& pageId, const QString& ownerId, const QString& content)
{
    if (m_attachmentManager) {
        viewer->setAttachmentManager(m_attachmentManager);
        viewer->setPageId(AttachmentTransferManager::remoteStoreKey(ownerId, pageId));
    }
    // A cached page's files may still be on their way (also after a restart).
    viewer->followTransfers(m_cacheManager ? m_cacheManager->attachmentTransferManager() : nullptr, pageId);
    viewer->setContent(content);
}

void CachedPagesWindow::onPageSelected(QListWidgetItem* current, QListWidgetItem* /*previous*/)
{
    if (!current || !m_cacheManager) {
        m_preview->clear();
        m_removeButton->setEnabled(false);
        return;
    }
    const QString pageId = current->data(Qt::UserRole).toString();
    const QString ownerId = current->data(OwnerRole).toString();
    const QString content = m_cacheManager->getCachedContent(pageId, ownerId);
    // The same check is made again in onOpenFullPageClicked, since the content is read afresh
    // there and the user or the profile may have changed since this row was selected.
    if (admits(ownerId, content)) {
        showInViewer(m_preview, pageId, ownerId, content);
    } else {
        // A notice rather than a box: the list reselects on every refresh.
        m_preview->clear();
        m_preview->setContent(tr("<p><i>This page is blocked by your safety profile.</i></p>"));
    }
    // A blocked page can still be removed. Opening it stays possible too, and leads to the message
    // that explains the block.
    m_removeButton->setEnabled(true);
    m_openButton->setEnabled(true);
}

void CachedPagesWindow::onPageItemDoubleClicked(QListWidgetItem* item)
{
    if (!item) {
        return;
    }
    // onOpenFullPageClicked works on the current item, so the clicked row has to become current
    // first.
    m_pageList->setCurrentItem(item);
    onOpenFullPageClicked();
}

void CachedPagesWindow::onOpenFullPageClicked()
{
    const QListWidgetItem* item = m_pageList->currentItem();
    if (!item || !m_cacheManager) {
        return;
    }
    const QString pageId = item->data(Qt::UserRole).toString();
    const QString ownerId = item->data(OwnerRole).toString();
    const QString content = m_cacheManager->getCachedContent(pageId, ownerId);
    // Asked before the safety check, so a page that is blank or no longer has content is reported
    // as empty and not as blocked.
    if (content.trimmed().isEmpty()) {
        prompts().information(this, tr("No Content"), tr("This cached page has no previewable content."));
        return;
    }
    if (!admits(ownerId, content)) {
        const QString title = shownTitle(item->data(TitleRole).toString());
        qWarning().noquote() << "[CachedPagesWindow] Blocked cached page" << pageId << "from" << ownerId
                             << "- content exceeds the user's safety profile or cannot be checked";
        // The title is another user's text; escaping makes any markup in it appear as typed when
        // the message is rendered as rich text.
        prompts().warning(this, tr("Content Blocked"),
            tr("The page \"%1\" was blocked because its content exceeds your safety profile settings.")
                .arg(title.toHtmlEscaped()));
        return;
    }
    openPageDialog(pageId, ownerId, item->data(TitleRole).toString(), content);
}

// Opens a window of its own for one page. It is not modal, so several pages can be open side by
// side, and it deletes itself when closed or goes with this window, its parent. The content is
// handed over as text, so it stays readable when the page leaves the cache in the meantime.
// Callers must have checked the content against the safety profile, as nothing here does.
void CachedPagesWindow::openPageDialog(
    const QString& pageId, const QString& ownerId, const QString& title, const QString& content)
{
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("cachedPageDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(false);
    dialog->setWindowFlags(s_windowButtons);
    dialog->resize(1100, 760);
    dialog->setWindowTitle(tr("Cached Page: %1").arg(shownTitle(title)));
    auto* layout = new QVBoxLayout(dialog);

    auto* header = new QLabel(dialog);
    header->setTextFormat(Qt::RichText);
    // The label is set to rich text and both values come from other users, so both are escaped
    // before they join the markup.
    header->setText(tr("<b>%1</b> — cached from <i>%2</i>")
                        .arg(shownTitle(title).toHtmlEscaped(), ownerId.toHtmlEscaped()));
    header->setStyleSheet(QStringLiteral("font-size: 14px; color: #2c3e50; padding: 5px;"));
    layout->addWidget(header);

    auto* viewer = new PageContentViewer(dialog);
    viewer->setStyleSheet(QStringLiteral("border: 1px solid #bdc3c7; border-radius: 5px;"));
    showInViewer(viewer, pageId, ownerId, content);
    layout->addWidget(viewer, 1);

    auto* row = new QHBoxLayout;
    auto* copy = styledButton(tr("Copy Share Link"), s_copyStyle, dialog);
    auto* close = styledButton(tr("Close"), s_closeStyle, dialog);
    row->addWidget(copy);
    row->addStretch();
    row->addWidget(close);
    layout->addLayout(row);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    // The cache knows no owner name, so the code names the owner by id; an untitled page
    // keeps an empty title rather than the placeholder shown here.
    connect(copy, &QPushButton::clicked, dialog, [this, pageId, ownerId, title] {
        // This works on copies of the ids and the title, so the button keeps working after the row
        // has left the list. The dialog is the connection's context, which ends the connection
        // with it.
        const QString code = PageShareHelper::generatePageShareCode(pageId, title, ownerId, ownerId);
        // Without a code the clipboard keeps what it had and no success is announced.
        if (code.isEmpty()) {
            return;
        }
        QApplication::clipboard()->setText(code);
        prompts().information(
            nullptr, tr("Link Copied"), tr("Share link for '%1' copied to clipboard.").arg(shownTitle(title)));
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void CachedPagesWindow::onRemoveClicked()
{
    const QListWidgetItem* item = m_pageList->currentItem();
    if (!item || !m_cacheManager) {
        return;
    }
    // The row's text is the title, a line break and then the details, so the question names the
    // page by its title or by the placeholder. A title with line breaks of its own is cut at the
    // first one.
    const QString firstLine = item->text().section(QLatin1Char('\n'), 0, 0);
    if (!prompts().questionWithDefault(this, tr("Remove Cached Page"),
            tr("Remove this page from your local cache?\n\n%1").arg(firstLine), false)) {
        return;
    }
    // The row is not taken out here; it stays until a signal of the cache manager leads to
    // refreshList. That keeps the list in step with the cache however a page comes to leave it.
    m_cacheManager->removeCachedPage(item->data(Qt::UserRole).toString(), item->data(OwnerRole).toString());
}

void CachedPagesWindow::onClearAllClicked()
{
    if (!m_cacheManager) {
        return;
    }
    if (!prompts().questionWithDefault(this, tr("Clear Entire Cache"),
            tr("This will permanently remove all cached pages.\nAre you sure?"), false)) {
        return;
    }
    // As with a single removal, the list and the figures follow from the cache manager's signals.
    m_cacheManager->clearAllCache();
}

void CachedPagesWindow::updateStatusBar()
{
    if (!m_cacheManager) {
        return;
    }
    // tr() replaces %n with the page count and uses it to choose the plural form in a translation;
    // %1 and %2 are left for arg() to fill.
    m_statusLabel->setText(tr("%n cached page(s)  —  %1 / %2 used", nullptr, m_cacheManager->cachedPageCount())
                               .arg(formatBytes(m_cacheManager->currentCacheSize()),
                                   formatBytes(m_cacheManager->maxCacheSize())));
    // Usage above the limit must be capped, because QProgressBar ignores a value outside its range
    // and would keep the old one: 130.0 shows as 100. Fractions are cut, so 99.9 shows as 99.
    m_usageBar->setValue(int(qBound(0.0, m_cacheManager->cacheUsagePercent(), 100.0)));
}
