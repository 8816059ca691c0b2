/*
 * Shows page HTML as a vertical stack of segments: text browsers for the fragments between videos
 * and, for each video tag, a player or a placeholder while its file cannot be found. setContent
 * keeps the HTML and builds the segments from it; refreshAttachments builds them again from the
 * same HTML. Transfer news updates a placeholder or swaps it for a player in place, while the
 * arrival of a picture the page refers to causes a rebuild. The attachment manager, the lookup
 * pages and the transfers to follow should be set before the content, because building reads them.
 */
#include "ui/content/pagecontentviewer.h"

#include "content/attachmenttransfermanager.h"
#include "content/pageattachmentmanager.h"
#include "ui/content/attachmentlookup.h"
#include "ui/content/pagefilesnoticetext.h"
#include "ui/content/pagetextbrowser.h"
#include "ui/content/videoplayerwidget.h"
#include "ui/icons/uiicons.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QRegularExpression& mediaTagRe()
{
    // Capture 1 is the file id without its scheme. The expression is compiled once, on first use.
    static const QRegularExpression re(
        QStringLiteral("<img[^>]*\\bsrc\\s*=\\s*[\"']zirova-video://([^\"']+)[\"'][^>]*/?>"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& imageTagRe()
{
    // Capture 1 is the whole address, under which the document asks for the picture; capture 2 is
    // the bare id for the file lookup.
    static const QRegularExpression re(
        QStringLiteral("<img[^>]*\\bsrc\\s*=\\s*[\"'](zirova-image://([^\"']+))[\"'][^>]*/?>"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& imageReferenceRe()
{
    // Looser than the tag expression: it finds a reference anywhere in the HTML, which is enough
    // to decide whether a file that arrived matters to this page.
    static const QRegularExpression re(
        QStringLiteral("zirova-image://([^\"'\\s>]+)"), QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QString s_placeholderStyle = QStringLiteral(
    "background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #2c3e50, stop:1 #34495e);border-radius: 8px; margin: 6px;");
const QString s_placeholderBarStyle = QStringLiteral(
    "QProgressBar { border: 1px solid #7f8c8d; border-radius: 4px;  background: #2c3e50; text-align: center;"
    " color: white; height: 18px; }QProgressBar::chunk { background: qlineargradient(  x1:0,y1:0,x2:1,y2:0,"
    " stop:0 #2980b9, stop:1 #27ae60); border-radius: 3px; }");
const QString s_pageLinkScheme = QStringLiteral("zirova-page:");

} // namespace

PageContentViewer::PageContentViewer(QWidget* parent)
    : QScrollArea(parent)
    , m_contentWidget(new QWidget)
    , m_contentLayout(new QVBoxLayout(m_contentWidget))
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->setSpacing(0);
    // The content widget was created without a parent; the scroll area takes ownership of it here.
    setWidget(m_contentWidget);
}

PageContentViewer::~PageContentViewer()
{
    // Stops the players while the lists that name them still exist; these members are gone by the
    // time the base class deletes the child widgets.
    clear();
}

void PageContentViewer::setAttachmentManager(PageAttachmentManager* manager)
{
    m_attachmentManager = manager;
}

void PageContentViewer::setPageId(const QString& pageId)
{
    m_pageId = pageId;
    // This resets the lookup list to the one page, so further lookup pages have to be set after
    // the page id, not before.
    m_lookupPageIds = pageId.isEmpty() ? QStringList() : QStringList { pageId };
}

// Empty and repeated ids are dropped and the order is kept, since it decides which page's file
// wins. The viewer's own page goes to the front unless the caller placed it: for page A, the list
// B, B, C becomes A, B, C, while B, A stays as it is.
void PageContentViewer::setAttachmentLookupPageIds(const QStringList& pageIds)
{
    m_lookupPageIds.clear();
    for (const QString& id : pageIds) {
        if (!id.isEmpty() && !m_lookupPageIds.contains(id)) {
            m_lookupPageIds.append(id);
        }
    }
    if (!m_pageId.isEmpty() && !m_lookupPageIds.contains(m_pageId)) {
        m_lookupPageIds.prepend(m_pageId);
    }
}

void PageContentViewer::followTransfers(AttachmentTransferManager* manager, const QString& transferPageId)
{
    // The earlier connections must go first, or following the same manager twice would handle each
    // signal twice. Passing null thus simply ends the following.
    for (const QMetaObject::Connection& connection : std::as_const(m_transferConnections)) {
        disconnect(connection);
    }
    m_transferConnections.clear();
    m_transfers = manager;
    m_transferPageId = transferPageId;
    if (!manager) {
        return;
    }
    m_transferConnections.append(connect(manager, &AttachmentTransferManager::attachmentProgress, this,
        [this](const QString& pageId, const QString& fileId, int percent) {
            if (pageId == m_transferPageId) {
                showProgress(fileId, percent);
            }
        }));
    const auto ready = [this](const QString& pageId, const QString& fileId, const QString& filePath) {
        if (pageId == m_transferPageId) {
            showReady(fileId, filePath);
        }
    };
    // Playable and complete share one handler. If the first has already swapped the placeholder,
    // the second finds none and changes nothing, unless the page also refers to the file as a
    // picture.
    m_transferConnections.append(connect(manager, &AttachmentTransferManager::attachmentPlayable, this, ready));
    m_transferConnections.append(connect(manager, &AttachmentTransferManager::attachmentComplete, this, ready));
    m_transferConnections.append(
        connect(manager, &AttachmentTransferManager::filesNoticeChanged, this, [this](const QString& pageId) {
            if (pageId == m_transferPageId) {
                showFilesNotice();
            }
        }));
    // Content may already be shown, so its placeholders get the state of the new transfers at once
    // instead of waiting for a signal.
    showFilesNotice();
}

void PageContentViewer::showFilesNotice()
{
    for (auto it = m_placeholders.cbegin(); it != m_placeholders.cend(); ++it) {
        showPlaceholderState(it.key(), it.value());
    }
}

void PageContentViewer::showPlaceholderState(const QString& fileId, const VideoPlaceholder& placeholder)
{
    // A negative value is treated as no download in progress, and the files notice is asked for a
    // reason instead. At 0 or above the percentage is shown, even if the notice has something to
    // say.
    const int percent = m_transfers ? m_transfers->downloadProgress(m_transferPageId, fileId) : -1;
    if (percent >= 0) {
        showProgress(fileId, percent);
        return;
    }
    // Not coming: the placeholder says why instead of waiting at "Downloading".
    const QString why
        = m_transfers ? PageFilesNoticeText::videoStatus(m_transfers->filesNotice(m_transferPageId)) : QString();
    // An empty reason means the file may still come, so the bar stays beside the waiting text.
    // With a reason the bar is hidden; showProgress brings it back if a download starts after all.
    placeholder.progressBar->setVisible(why.isEmpty());
    placeholder.statusLabel->setText(why.isEmpty() ? QStringLiteral("Downloading video...") : why);
}

void PageContentViewer::setContent(const QString& html)
{
    m_html = html;
    rebuildKeepingScroll(0);
}

void PageContentViewer::refreshAttachments()
{
    rebuildKeepingScroll(verticalScrollBar() ? verticalScrollBar()->value() : 0);
}

void PageContentViewer::rebuildKeepingScroll(int scrollValue)
{
    clear();
    buildContent(m_html);
    // The new segments are not laid out yet, so the scroll range may be too short and the value
    // would be clamped. The zero timer waits for the next turn of the event loop, and is dropped
    // if the viewer is destroyed before that.
    QTimer::singleShot(0, this, [this, scrollValue] {
        if (verticalScrollBar()) {
            verticalScrollBar()->setValue(scrollValue);
        }
    });
}

// Removes the segments but keeps the HTML, so refreshAttachments can build them again.
void PageContentViewer::clear()
{
    // Players are stopped explicitly because deleteLater only takes effect once control is back in
    // the event loop; until then they could play on unseen.
    for (const QPointer<VideoPlayerWidget>& player : std::as_const(m_videoPlayers)) {
        if (player) {
            player->stop();
        }
    }
    m_videoPlayers.clear();
    m_placeholders.clear();
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    // The widget is hidden at once and deleted later, because this can run inside a signal of that
    // very widget, as when a clicked page link makes the receiver load new content.
    while (QLayoutItem* item = m_contentLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QList<QWidget*> PageContentViewer::segments() const
{
    QList<QWidget*> widgets;
    for (int index = 0; index < m_contentLayout->count(); ++index) {
        // The stretch at the end of the layout has no widget and is passed over.
        if (QWidget* widget = m_contentLayout->itemAt(index)->widget()) {
            widgets.append(widget);
        }
    }
    return widgets;
}

QString PageContentViewer::toPlainText() const
{
    QString text;
    // Text segments are joined without a separator; players and placeholders add nothing.
    for (QWidget* segment : segments()) {
        if (const auto* browser = qobject_cast<PageTextBrowser*>(segment)) {
            text += browser->toPlainText();
        }
    }
    return text;
}

QList<VideoPlayerWidget*> PageContentViewer::videoPlayers() const
{
    QList<VideoPlayerWidget*> players;
    for (const QPointer<VideoPlayerWidget>& player : m_videoPlayers) {
        if (player) {
            players.append(player);
        }
    }
    return players;
}

// Cuts the HTML at its video tags and adds one segment per piece, in page order. Text a, a video x
// and text b give the pieces a, x and b; blanks between two videos give no segment of their own.
void PageContentViewer::buildContent(const QString& html)
{
    QList<QPair<bool, QString>> parts; // (is video, fragment or file id)
    qsizetype previousEnd = 0;
    QRegularExpressionMatchIterator matches = mediaTagRe().globalMatch(html);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Each fragment is later parsed as a document of its own, so formatting opened before a
        // video does not carry over to the text after it.
        const QString before = html.mid(previousEnd, match.capturedStart(0) - previousEnd);
        if (!before.trimmed().isEmpty()) {
            parts.append({ false, before });
        }
        parts.append({ true, match.captured(1) });
        previousEnd = match.capturedEnd(0);
    }
    const QString rest = html.mid(previousEnd);
    if (!rest.trimmed().isEmpty()) {
        parts.append({ false, rest });
    }
    // Only blank HTML without a video ends up here; it still gets one text segment.
    if (parts.isEmpty()) {
        parts.append({ false, html });
    }
    for (const auto& [isVideo, content] : std::as_const(parts)) {
        if (!isVideo) {
            m_contentLayout->addWidget(createTextSegment(content));
        } else if (VideoPlayerWidget* player = createVideoSegment(content)) {
            m_contentLayout->addWidget(player);
            m_videoPlayers.append(player);
        } else {
            m_contentLayout->addWidget(createVideoPlaceholder(content));
        }
    }
    // Takes up the spare height, so a short page sits at the top instead of being spread over the
    // viewport.
    m_contentLayout->addStretch();
}

PageTextBrowser* PageContentViewer::createTextSegment(const QString& html)
{
    auto* browser = new PageTextBrowser(m_contentWidget);
    QRegularExpressionMatchIterator matches = imageTagRe().globalMatch(html);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString path
            = AttachmentLookup::resolveAttachmentPath(m_attachmentManager, m_lookupPageIds, match.captured(2));
        // A picture that is missing or cannot be read is skipped without failing the page. When a
        // missing one arrives, showReady rebuilds the content and this lookup runs again.
        if (path.isEmpty()) {
            continue;
        }
        QImageReader reader(path); // keeps Qt's allocation limit for hostile pictures
        QImage image = reader.read();
        if (image.isNull()) {
            continue;
        }
        // Pictures are only ever scaled down, with their proportions kept; one exactly at the
        // maximum width stays as it is.
        if (image.width() > PageTextBrowser::MaximumImageWidth) {
            image = image.scaledToWidth(PageTextBrowser::MaximumImageWidth, Qt::SmoothTransformation);
        }
        // Registered under the address written in the tag and before setHtml, so the document
        // finds the picture when it lays out the text.
        browser->document()->addResource(
            QTextDocument::ImageResource, QUrl(match.captured(1), QUrl::TolerantMode), image);
    }
    browser->setHtml(html);
    browser->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
    browser->document()->setDocumentMargin(8);
    browser->fitHeight();
    // The right height depends on the width, which the browser gets only once it is laid out. It
    // is therefore fitted now, after changes of the document or the scroll range, and twice more
    // shortly afterwards. The timers have the browser as context, so a rebuild in between does
    // them no harm.
    connect(browser->document(), &QTextDocument::contentsChanged, browser, &PageTextBrowser::fitHeight);
    connect(browser->verticalScrollBar(), &QScrollBar::rangeChanged, browser, &PageTextBrowser::fitHeight);
    QTimer::singleShot(0, browser, &PageTextBrowser::fitHeight);
    QTimer::singleShot(50, browser, &PageTextBrowser::fitHeight);
    connect(browser, &PageTextBrowser::anchorActivated, this, &PageContentViewer::handleAnchor);
    return browser;
}

void PageContentViewer::handleAnchor(const QString& rawHref)
{
    if (!rawHref.startsWith(s_pageLinkScheme)) {
        return;
    }
    QString code = rawHref.mid(s_pageLinkScheme.size());
    if (code.startsWith(QLatin1String("//"))) {
        code.remove(0, 2);
    }
    if (!code.isEmpty()) {
        Q_EMIT pageLinkClicked(code);
    }
}

VideoPlayerWidget* PageContentViewer::makePlayer(const QString& path, const QString& title)
{
    auto* player = new VideoPlayerWidget(path, title, m_contentWidget);
    player->setPreferredSize(480, 300);
    player->setFixedHeight(300);
    return player;
}

// Returns null when there is no manager or no file; buildContent then puts a placeholder in the
// player's position.
VideoPlayerWidget* PageContentViewer::createVideoSegment(const QString& fileId)
{
    if (!m_attachmentManager) {
        qWarning() << "[PageContentViewer] No attachment manager set";
        return nullptr;
    }
    QString foundId;
    QString foundPage;
    const QString path = AttachmentLookup::resolveAttachmentPath(
        m_attachmentManager, m_lookupPageIds, fileId, &foundId, &foundPage);
    if (path.isEmpty()) {
        qWarning() << "[PageContentViewer] Attachment not found:" << fileId << "for page" << m_pageId;
        return nullptr;
    }
    // The file may have been found under the cleaned id or on another page, so its name is asked
    // for with the id and page that matched, not with those from the HTML.
    const QString title
        = m_attachmentManager->getAttachmentInfo(foundPage, foundId).value(QStringLiteral("fileName")).toString();
    return makePlayer(path, title);
}

QWidget* PageContentViewer::createVideoPlaceholder(const QString& fileId)
{
    auto* container = new QWidget(m_contentWidget);
    container->setFixedHeight(120);
    container->setStyleSheet(s_placeholderStyle);
    auto* layout = new QVBoxLayout(container);
    layout->setAlignment(Qt::AlignCenter);
    auto* icon = new QLabel(container);
    icon->setPixmap(UiIcons::onColour(UiIcons::Video).pixmap(32, 32));
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* status = new QLabel(QStringLiteral("Downloading video..."), container);
    status->setObjectName(QStringLiteral("videoPlaceholderStatus"));
    status->setAlignment(Qt::AlignCenter);
    status->setWordWrap(true);
    status->setStyleSheet(QStringLiteral("color: #bdc3c7; font-size: 12px; background: transparent;"));
    auto* bar = new QProgressBar(container);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(true);
    bar->setFixedWidth(300);
    bar->setStyleSheet(s_placeholderBarStyle);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(bar);
    row->addStretch();
    layout->addWidget(icon);
    layout->addWidget(status);
    layout->addLayout(row);
    // The placeholder must be in the map before its state is shown, because showProgress finds the
    // widgets through the map. Its key is the id as written in the HTML, and progress signals are
    // matched against exactly that.
    const VideoPlaceholder placeholder { container, bar, status };
    m_placeholders.insert(fileId, placeholder);
    showPlaceholderState(fileId, placeholder);
    return container;
}

// Guards the slots that are called from outside and go by the viewer's own page ids; followed
// transfers are compared with the transfer page id instead. An empty id matches nothing, as the
// lookup list holds none.
bool PageContentViewer::isShownPage(const QString& pageId) const
{
    return (!m_pageId.isEmpty() && pageId == m_pageId) || m_lookupPageIds.contains(pageId);
}

void PageContentViewer::onAttachmentProgress(const QString& pageId, const QString& fileId, int percent)
{
    if (isShownPage(pageId)) {
        showProgress(fileId, percent);
    }
}

void PageContentViewer::showProgress(const QString& fileId, int percent)
{
    const auto found = m_placeholders.constFind(fileId);
    // Files without a placeholder, such as pictures or videos already swapped for a player, have
    // no progress to show.
    if (found == m_placeholders.cend()) {
        return;
    }
    found->progressBar->setVisible(true);
    found->progressBar->setValue(percent);
    found->statusLabel->setText(QStringLiteral("Downloading video... %1%").arg(percent));
}

void PageContentViewer::onAttachmentReady(const QString& pageId, const QString& fileId, const QString& filePath)
{
    if (isShownPage(pageId)) {
        showReady(fileId, filePath);
    }
}

// A file with a placeholder is a video and is swapped in place, so the rest of the page, its
// scroll position and other running players are left alone. Any other file can only matter as a
// picture, which needs a rebuild.
void PageContentViewer::showReady(const QString& fileId, const QString& filePath)
{
    const auto found = m_placeholders.find(fileId);
    if (found != m_placeholders.end()) {
        QWidget* container = found->container;
        // The container and its position are read first, because erasing the entry invalidates the
        // iterator.
        const int index = container ? m_contentLayout->indexOf(container) : -1;
        m_placeholders.erase(found);
        if (index < 0) {
            return;
        }
        // The id and the path from the signal are fallbacks. If the store finds the file, its path
        // and its recorded name are used instead.
        QString title = fileId;
        QString path = filePath;
        if (m_attachmentManager) {
            QString foundId;
            QString foundPage;
            const QString resolved = AttachmentLookup::resolveAttachmentPath(
                m_attachmentManager, m_lookupPageIds, fileId, &foundId, &foundPage);
            if (!resolved.isEmpty()) {
                path = resolved;
                const QJsonObject info = m_attachmentManager->getAttachmentInfo(foundPage, foundId);
                if (!info.isEmpty()) {
                    title = info.value(QStringLiteral("fileName")).toString();
                }
            }
        }
        VideoPlayerWidget* player = makePlayer(path, title);
        m_contentLayout->removeWidget(container);
        container->hide();
        container->deleteLater();
        // The index was taken while the placeholder was still in the layout, so the player lands
        // between the same neighbours.
        m_contentLayout->insertWidget(index, player);
        m_videoPlayers.append(player);
        m_contentWidget->adjustSize();
        qDebug() << "[PageContentViewer] Swapped video placeholder for" << fileId;
        return;
    }
    // Both sides are cleaned before comparing, since the HTML may carry escapes or a query:
    // "a%20b.png?w=1" matches the file "a b.png".
    const QString wanted = AttachmentLookup::normalizeAttachmentFileId(fileId);
    QRegularExpressionMatchIterator matches = imageReferenceRe().globalMatch(m_html);
    while (matches.hasNext()) {
        if (AttachmentLookup::normalizeAttachmentFileId(matches.next().captured(1)) == wanted) {
            // One rebuild covers all references to the file, so the search ends here. It also
            // recreates the players, which is why it happens only when the page really refers to
            // the file.
            refreshAttachments();
            return;
        }
    }
}
