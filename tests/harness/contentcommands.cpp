/*
 * Gives a driven node its page and attachment services and the commands that steer them.
 * Registration builds one ContentNode, which joins the page store, cache, attachment transfers and
 * page messages over the node's network manager; the commands capture a pointer to it. Requests to
 * peers reply as soon as they are issued, and what comes back is reported later as events by
 * signal handlers connected when the node is built. The user id is read from the network manager
 * whenever the page store or the cache intake is fetched, so a login between two commands takes
 * effect.
 */
#include "contentcommands.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/contentmanager.h"
#include "content/networkpagetransport.h"
#include "content/pageattachmentmanager.h"
#include "content/pagecacheintake.h"
#include "content/pagemessages.h"
#include "identity/communityrolelookup.h"
#include "identity/permissionmanager.h"
#include "network/networkmanager.h"
#include "nodedriver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPair>
#include <QRandomGenerator>
#include <QSet>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// Community standing as the community manager will answer it; here the test decides it.
class CommunityRoster : public CommunityRoleLookup
{
public:
    void addMember(const QString& communityId, const QString& userId)
    {
        // Both ids make up the entry, so a user added to one community is no member of another,
        // and adding the same pair twice changes nothing.
        m_members.insert({ communityId, userId });
    }

    // No facts are offered about a community itself: false says so, and the output is left
    // untouched.
    bool lookupCommunity(const QString&, CommunityFacts*) const override { return false; }

    // Membership is answered for any pair, so the return value is true even for a stranger and
    // isMember alone tells who belongs. The role is MemberRole in both cases and means nothing
    // unless isMember is true. Both pointers are written without a test, so they must be valid.
    bool lookupMembership(
        const QString& communityId, const QString& userId, bool* isMember, int* role) const override
    {
        *isMember = m_members.contains({ communityId, userId });
        *role = MemberRole;
        return true;
    }

private:
    QSet<QPair<QString, QString>> m_members;
};

// The page services of one node, composed as the main window composes them.
class ContentNode : public QObject
{
public:
    // The driver becomes the QObject parent and deletes the node with itself. The message object
    // takes the addresses of members declared before it, which are therefore already constructed.
    explicit ContentNode(NodeDriver& driver)
        : QObject(&driver)
        , m_network(driver.network())
        , m_transport(driver.network())
        , m_messages(&m_transport, &m_content, &m_cache, &m_transfers)
    {
        // The attachment store is given its folder, under the page store's save location, before
        // the transfer manager gets hold of it.
        m_attachments.setDataDirectory(m_content.getSaveLocation());
        m_transfers.setNetworkManager(m_network);
        m_transfers.setAttachmentManager(&m_attachments);
        m_cache.initialize(driver.ledger(), m_network, nullptr);
        m_cache.setAttachmentTransferManager(&m_transfers);
        // There is no identity manager here, and the roster takes the place of the community
        // manager, so a test sets membership with joinCommunity.
        m_permissions.initialize(nullptr, driver.ledger());
        m_permissions.setCommunityManager(&m_roster);
        // The check captures this node, so it must not be called once the node is gone.
        m_messages.responder().setCommunityAccessCheck(
            [this](const QString& userId, const QString& communityId) {
                return m_permissions.canViewCommunity(userId, communityId);
            });
        // Peers' messages can reach these objects from here on, so the access check has to be in
        // place first.
        NetworkPageTransport::registerHandlers(m_network, &m_messages);
        reportWhatArrives();
        // The driver gets plain pointers to members of this node; they are good for as long as the
        // node exists.
        driver.provide(QStringLiteral("pageMessages"), &m_messages);
        driver.provide(QStringLiteral("attachmentTransfers"), &m_transfers);
        driver.provide(QStringLiteral("attachmentStore"), &m_attachments);
    }

    // The page store follows whoever is logged in, as the main window tells it after a login.
    ContentManager& content()
    {
        // Set on each access, because the node is built before the commands that log somebody in
        // and the user may change between two of them. Code that depends on the user should come
        // through here and not use m_content directly.
        m_content.setCurrentUserId(m_network->getUserId());
        return m_content;
    }
    ContentCacheManager& cache() { return m_cache; }
    CommunityRoster& roster() { return m_roster; }
    PageAttachmentManager& attachments() { return m_attachments; }
    AttachmentTransferManager& transfers() { return m_transfers; }
    PageResponseReceiver& receiver() { return m_messages.receiver(); }

    // The cache takes received pages by its download policy (instead of keepReceivedPages).
    PageCacheIntake& intake()
    {
        // Made on first use and then kept, so its signals are connected once. The commands
        // favouritePage and acceptPending come through here as well as useCachePolicy, so they too
        // switch the intake on.
        if (!m_intake) {
            m_intake = new PageCacheIntake(&m_cache, &m_messages.receiver(), this);
            m_intake->setTransferManager(&m_transfers);
            connect(m_intake, &PageCacheIntake::askUserPermission, this,
                [](const QString& pageId, const QString& ownerId, const QString& title) {
                    NodeDriver::emitEvent(QStringLiteral("askUserPermission"),
                        { { "pageId", pageId }, { "ownerId", ownerId }, { "title", title } });
                });
        }
        // Refreshed on each call, so after a new login the intake learns of the user when a
        // command next fetches it.
        m_intake->setLocalUserId(m_network->getUserId());
        return *m_intake;
    }

    void keepReceivedPages()
    {
        connect(&m_messages.receiver(), &PageResponseReceiver::pageReceived, this,
            [this](const PageResponseReceiver::ReceivedPage& page) {
                // Pages that belong to a community are skipped; a peer's own pages go straight
                // into the cache without passing the intake.
                if (page.communityId.isEmpty()) {
                    m_cache.cachePage(
                        page.pageId, page.ownerId, page.pageName, page.content, page.visibility);
                }
            });
    }

private:
    void reportWhatArrives()
    {
        reportTransfers();
        PageResponseReceiver* receiver = &m_messages.receiver();
        connect(receiver, &PageResponseReceiver::peerPageListReceived, this,
            [](const QString& source, const QList<QString>& names) {
                // Plain and community page lists share one event name; an empty communityId marks
                // the plain one.
                NodeDriver::emitEvent(QStringLiteral("pageList"),
                    { { "source", source }, { "communityId", QString() },
                        { "names", QJsonArray::fromStringList(names) } });
            });
        connect(receiver, &PageResponseReceiver::communityPageListReceived, this,
            [](const QString& source, const QString& communityId, const QList<QString>& names) {
                NodeDriver::emitEvent(QStringLiteral("pageList"),
                    { { "source", source }, { "communityId", communityId },
                        { "names", QJsonArray::fromStringList(names) } });
            });
        connect(receiver, &PageResponseReceiver::pageReceived, this,
            [](const PageResponseReceiver::ReceivedPage& page) {
                // The arrival time is the wall clock in milliseconds, sent as a double because
                // that is how JSON numbers are commonly held. Present values, around 1.7e12, are
                // far below 2^53 and stay exact.
                NodeDriver::emitEvent(QStringLiteral("pageContent"),
                    { { "peerId", page.peerId }, { "pageName", page.pageName }, { "pageId", page.pageId },
                        { "content", page.content }, { "communityId", page.communityId },
                        { "visibility", page.visibility }, { "rehosted", page.rehosted },
                        { "ownerId", page.ownerId }, { "attachments", page.attachments },
                        { "atMs", double(QDateTime::currentMSecsSinceEpoch()) } });
            });
    }

    void reportTransfers()
    {
        AttachmentTransferManager* transfers = &m_transfers;
        connect(transfers, &AttachmentTransferManager::attachmentProgress, this,
            [](const QString& pageId, const QString& fileId, int percent, qint64 received, qint64 total) {
                NodeDriver::emitEvent(QStringLiteral("attachmentProgress"),
                    { { "pageId", pageId }, { "fileId", fileId }, { "percent", percent },
                        { "received", received }, { "total", total } });
            });
        connect(transfers, &AttachmentTransferManager::attachmentPlayable, this,
            [](const QString& pageId, const QString& fileId, const QString& path) {
                NodeDriver::emitEvent(QStringLiteral("attachmentPlayable"),
                    { { "pageId", pageId }, { "fileId", fileId }, { "path", path } });
            });
        connect(transfers, &AttachmentTransferManager::attachmentComplete, this,
            [](const QString& pageId, const QString& fileId, const QString& path) {
                NodeDriver::emitEvent(QStringLiteral("attachmentComplete"),
                    { { "pageId", pageId }, { "fileId", fileId }, { "path", path } });
            });
        connect(transfers, &AttachmentTransferManager::attachmentError, this,
            [](const QString& pageId, const QString& fileId, const QString& error) {
                NodeDriver::emitEvent(QStringLiteral("attachmentError"),
                    { { "pageId", pageId }, { "fileId", fileId }, { "error", error } });
            });
        connect(transfers, &AttachmentTransferManager::allDownloadsComplete, this, [](const QString& pageId) {
            NodeDriver::emitEvent(QStringLiteral("allDownloadsComplete"), { { "pageId", pageId } });
        });
        connect(transfers, &AttachmentTransferManager::chunksServed, this,
            [](const QString& peerId, const QString& pageId, const QString& fileId, const QList<qint64>& indices) {
                // Copied one by one, as fromStringList serves lists of strings and not of numbers;
                // the order of the indices is kept.
                QJsonArray served;
                for (const qint64 index : indices) {
                    served.append(index);
                }
                NodeDriver::emitEvent(QStringLiteral("chunksServed"),
                    { { "peer", peerId }, { "pageId", pageId }, { "fileId", fileId }, { "indices", served } });
            });
    }

    NetworkManager* m_network;
    // Null until intake() is first called; the object made there has this node as its QObject
    // parent.
    PageCacheIntake* m_intake = nullptr;
    ContentManager m_content;
    ContentCacheManager m_cache;
    PageAttachmentManager m_attachments;
    AttachmentTransferManager m_transfers;
    CommunityRoster m_roster;
    PermissionManager m_permissions;
    NetworkPageTransport m_transport;
    // Declared last and so destroyed first, because it holds pointers to the transport, page
    // store, cache and transfers above.
    PageMessages m_messages;
};

QString text(const QJsonObject& command, const char* key)
{
    // A missing key and a value that is not a string both give an empty string. Commands such as
    // requestPageContent use that to tell an absent field.
    return command.value(QLatin1String(key)).toString();
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&ContentCommands::registerOn);

void ContentCommands::registerOn(NodeDriver& driver)
{
    // The commands below keep this plain pointer. The driver owns the node as its parent, so the
    // pointer is good while the driver lives.
    ContentNode* node = new ContentNode(driver);

    driver.registerCommand("savePage", [node](const QJsonObject& command) {
        ContentManager& content = node->content();
        const QString pageId = text(command, "pageId");
        // The page is stored before its visibility and allowed users are set on it. Nothing is
        // undone on failure: a refusal further down leaves the page, and a setting already made,
        // in the store.
        if (!content.saveUserPage(pageId, text(command, "name"), text(command, "content"),
                QStringLiteral("html"), QJsonArray())) {
            return failure(QStringLiteral("the page store refused the page"));
        }
        if (command.contains("visibility")
            && !content.setPageVisibility(pageId, text(command, "visibility"))) {
            return failure(QStringLiteral("the page store refused the visibility"));
        }
        // The test is for the key, not for its content: an empty array passes an empty list to the
        // store, while a missing key makes no call at all.
        if (command.contains("allowedUsers")) {
            QStringList allowed;
            for (const QJsonValue& user : command.value("allowedUsers").toArray()) {
                allowed.append(user.toString());
            }
            if (!content.setPageAllowedUsers(pageId, allowed)) {
                return failure(QStringLiteral("the page store refused the allowed users"));
            }
        }
        return QJsonObject();
    });
    driver.registerCommand("saveCommunityPage", [node](const QJsonObject& command) {
        if (!node->content().saveCommunityPage(text(command, "communityId"), text(command, "pageId"),
                text(command, "name"), text(command, "content"), QStringLiteral("html"))) {
            return failure(QStringLiteral("the page store refused the community page"));
        }
        return QJsonObject();
    });
    driver.registerCommand("joinCommunity", [node](const QJsonObject& command) {
        // This changes the answers of this node alone; another node that should treat the user as
        // a member needs its own joinCommunity.
        node->roster().addMember(text(command, "communityId"), text(command, "userId"));
        return QJsonObject();
    });
    driver.registerCommand("requestPageList", [node](const QJsonObject& command) {
        // The reply says no more than that the request was issued; the names arrive later in a
        // pageList event.
        node->receiver().requestCommunityPageList(text(command, "peer"), text(command, "communityId"));
        return QJsonObject();
    });
    driver.registerCommand("requestPageContent", [node](const QJsonObject& command) {
        const QString communityId = text(command, "communityId");
        // A peer's own page is asked for by name, a community page by community and page id.
        // Without a communityId, a "pageId" in the command is ignored.
        if (communityId.isEmpty()) {
            node->receiver().requestPeerPageContent(text(command, "peer"), text(command, "pageName"));
        } else {
            node->receiver().requestCommunityPageContent(
                text(command, "peer"), communityId, text(command, "pageId"));
        }
        return QJsonObject();
    });
    driver.registerCommand("requestPageListVia", [node](const QJsonObject& command) {
        node->receiver().requestPageListVia(text(command, "via"), text(command, "owner"));
        return QJsonObject();
    });
    driver.registerCommand("requestPageContentVia", [node](const QJsonObject& command) {
        // The peer that is asked and the owner of the page are separate arguments, so a copy can
        // be requested from a node other than the owner's.
        node->receiver().requestPageContentVia(
            text(command, "via"), text(command, "owner"), text(command, "pageId"), text(command, "pageName"));
        return QJsonObject();
    });
    driver.registerCommand("keepReceivedPages", [node](const QJsonObject&) {
        node->keepReceivedPages();
        return QJsonObject();
    });
    // {"pageId", "name", "size", "seed"}: a file of pseudo-random bytes attached to the page; or {"pageId", "name", "source"}:
    // a copy of the file at source (a real video, say).
    driver.registerCommand("addAttachment", [node](const QJsonObject& command) {
        // The file is put together in the temp folder under the attachment's own name, because the
        // store takes a path.
        const QString path = QDir::tempPath() + QLatin1Char('/') + text(command, "name");
        // A leftover of that name has to go first: QFile::copy does not overwrite an existing
        // file, and appending would add to the old bytes.
        QFile::remove(path);
        if (!text(command, "source").isEmpty() && !QFile::copy(text(command, "source"), path)) {
            return failure(QStringLiteral("cannot copy ") + text(command, "source"));
        }
        QFile file(path);
        // Append mode keeps a copied source intact. With "source" and no "size" nothing is written
        // after it; with both, the random bytes follow the copy.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            return failure(file.errorString());
        }
        // The seed, 1 when none is given, makes the content repeatable, so a test can produce the
        // same file again from the same seed and size.
        QRandomGenerator random(quint32(command.value("seed").toInt(1)));
        qint64 left = qint64(command.value("size").toDouble());
        while (left > 0) {
            // Blocks of at most 1 MiB keep large files out of memory. A size of 1048583 gives one
            // block of 1048576 bytes and one of 7.
            QByteArray block(int(qMin<qint64>(left, 1 << 20)), Qt::Uninitialized);
            // This fills whole 32-bit words, so up to three bytes at the end of the uninitialised
            // block are left to the loop below. A block of 7 bytes gets one word here, then bytes
            // 4, 5 and 6 there.
            random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            for (qsizetype tail = block.size() / 4 * 4; tail < block.size(); ++tail) {
                block[tail] = char(random.generate());
            }
            file.write(block);
            left -= block.size();
        }
        // Closing writes out what is still buffered, so the store finds the complete file at the
        // path.
        file.close();
        const QString fileId = node->attachments().addAttachment(text(command, "pageId"), path);
        // Removed whether or not the store took the file, so a refusal leaves nothing in the temp
        // folder.
        QFile::remove(path);
        if (fileId.isEmpty()) {
            return failure(QStringLiteral("the attachment store refused the file"));
        }
        return node->attachments().getAttachmentInfo(text(command, "pageId"), fileId);
    });
    // {"pageId", "fileId", "offset"}: flips one byte of the stored copy behind the store's back.
    driver.registerCommand("damageAttachment", [node](const QJsonObject& command) {
        // The pageId goes to the store as it stands, whereas storedAttachment and
        // removeAttachments first turn owner and page into a key with storeKeyFor.
        QFile file(node->attachments().getAttachmentPath(text(command, "pageId"), text(command, "fileId")));
        if (!file.open(QIODevice::ReadWrite) || !file.seek(qint64(command.value("offset").toDouble()))) {
            return failure(QStringLiteral("the stored copy cannot be opened"));
        }
        // Peeking leaves the position alone, so the write lands on the byte just read. All eight
        // bits are inverted, so the value is sure to change: 0x41 becomes 0xBE. Where there is no
        // byte to read, 0xFF is written.
        const QByteArray byte = file.peek(1);
        file.write(QByteArray(1, char(~(byte.isEmpty() ? 0 : byte.at(0)))));
        return QJsonObject();
    });
    // {"peer", "pageId", "ownerId", "communityId", "attachments"}: fetches the announced files.
    driver.registerCommand("downloadAttachments", [node](const QJsonObject& command) {
        // The command replies once the downloads have been handed over; progress, completion and
        // errors follow as attachment events.
        node->transfers().startDownloads(text(command, "peer"), text(command, "pageId"),
            RemoteAttachmentInfo::listFromJson(command.value("attachments").toArray()), text(command, "ownerId"),
            text(command, "communityId"));
        return QJsonObject();
    });
    // {"pageId", "ownerId"}: removes the stored files of that owner's page, so they are fetched anew.
    driver.registerCommand("removeAttachments", [node](const QJsonObject& command) {
        const QString key = node->transfers().storeKeyFor(text(command, "ownerId"), text(command, "pageId"));
        // A page with no stored files already counts as success, so removal is tried just when
        // there is something to remove.
        if (!node->attachments().getAttachments(key).isEmpty() && !node->attachments().removeAllAttachments(key)) {
            return failure(QStringLiteral("the files could not all be removed"));
        }
        return QJsonObject();
    });
    // Opens the logged-in user's page store, as the main window does after a login.
    driver.registerCommand("openPageStore", [node](const QJsonObject&) {
        // Called for its side effect: content() passes the logged-in user to the page store.
        node->content();
        return QJsonObject();
    });
    driver.registerCommand("transferFolder", [node](const QJsonObject&) {
        return QJsonObject { { "path", node->transfers().transferFolder() } };
    });
    // {"pageId", "fileId"}: the chunks of a running download already on disk.
    driver.registerCommand("receivedChunks", [node](const QJsonObject& command) {
        QJsonArray chunks;
        for (const qint64 index : node->transfers().receivedChunks(text(command, "pageId"), text(command, "fileId"))) {
            chunks.append(index);
        }
        return QJsonObject { { "chunks", chunks } };
    });
    // {"stallMs", "serveBurst", "serveRate"}
    driver.registerCommand("transferSettings", [node](const QJsonObject& command) {
        if (command.contains("stallMs")) {
            node->transfers().setStallInterval(command.value("stallMs").toInt());
        }
        // The burst is read together with the rate: "serveBurst" alone changes nothing, and
        // "serveRate" alone passes a burst of 0.
        if (command.contains("serveRate")) {
            node->transfers().setServeRate(command.value("serveBurst").toInt(), command.value("serveRate").toInt());
        }
        return QJsonObject();
    });
    // {"pageId", "ownerId", "fileId"}: the stored copy's size and SHA-256, as read from disk.
    driver.registerCommand("storedAttachment", [node](const QJsonObject& command) {
        const QString storeKey = node->transfers().storeKeyFor(text(command, "ownerId"), text(command, "pageId"));
        const QString path = node->attachments().getAttachmentPath(storeKey, text(command, "fileId"));
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // An unknown file, one that cannot be opened and one that fails while being read give the
        // same answer. The hash covers the bytes on disk, so a damaged byte shows in it.
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
            return QJsonObject { { "exists", false } };
        }
        return QJsonObject { { "exists", true }, { "size", file.size() },
            { "sha256", QString::fromLatin1(hash.result().toHex()) }, { "path", path } };
    });
    // Every attachment file of the node: "files" everywhere under its folders, "transfers"
    // those of unfinished downloads (relative paths).
    driver.registerCommand("dataFiles", [node](const QJsonObject&) {
        // The node's home, data and configuration folders share one parent.
        const QDir root(QFileInfo(QDir::homePath()).absolutePath());
        const QString transfers = node->transfers().transferFolder();
        QJsonArray files;
        QJsonArray unfinished;
        // The Hidden flag makes the walk list dot files too, which it would otherwise leave out.
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The added slash keeps a sibling folder whose name merely begins the same from
            // matching. This test and the next are independent, so a file can end up in both
            // lists.
            if (path.startsWith(transfers + QLatin1Char('/'))) {
                unfinished.append(root.relativeFilePath(path));
            }
            // The whole path is searched without regard to case, so a matching folder name is
            // enough. The temp folder is left out, as addAttachment builds its files there.
            if (path.contains(QLatin1String("attachment"), Qt::CaseInsensitive)
                && !path.startsWith(QDir::tempPath())) {
                files.append(root.relativeFilePath(path));
            }
        }
        return QJsonObject { { "files", files }, { "transfers", unfinished } };
    });
    driver.registerCommand("useCachePolicy", [node](const QJsonObject&) {
        // Fetching the intake is what creates and connects it; a repeated call just refreshes the
        // user id.
        node->intake();
        return QJsonObject();
    });
    driver.registerCommand("setDownloadPolicy", [node](const QJsonObject& command) {
        // The policy is given as the number of its enum value, and a missing key counts as 0.
        node->cache().setDownloadPolicy(ContentCacheManager::DownloadPolicy(command.value("policy").toInt()));
        return QJsonObject();
    });
    driver.registerCommand("favouritePage", [node](const QJsonObject& command) {
        node->intake().onPageFavorited(text(command, "pageId"), text(command, "ownerId"), text(command, "title"));
        return QJsonObject();
    });
    driver.registerCommand("acceptPending", [node](const QJsonObject& command) {
        // The page id and owner id are the pair that an askUserPermission event carries.
        return QJsonObject {
            { "accepted", node->intake().acceptPendingCache(text(command, "pageId"), text(command, "ownerId")) } };
    });
    driver.registerCommand("cachedPages", [node](const QJsonObject&) {
        QJsonArray pages;
        // Lists what the cache holds however it came in, through keepReceivedPages or through the
        // intake.
        for (const ContentCacheManager::CachedPageEntry& entry : node->cache().getCachedPageList()) {
            pages.append(QJsonObject {
                { "pageId", entry.pageId }, { "ownerId", entry.ownerId }, { "title", entry.pageTitle } });
        }
        return QJsonObject { { "pages", pages } };
    });
}
