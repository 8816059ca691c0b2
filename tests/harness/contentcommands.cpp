#include "contentcommands.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/contentmanager.h"
#include "content/networkpagetransport.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "identity/communityrolelookup.h"
#include "identity/permissionmanager.h"
#include "network/networkmanager.h"
#include "nodedriver.h"

#include <QJsonArray>
#include <QPair>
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
        m_members.insert({ communityId, userId });
    }

    bool lookupCommunity(const QString&, CommunityFacts*) const override { return false; }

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
    explicit ContentNode(NodeDriver& driver)
        : QObject(&driver)
        , m_network(driver.network())
        , m_transport(driver.network())
        , m_messages(&m_transport, &m_content, &m_cache, &m_transfers)
    {
        m_attachments.setDataDirectory(m_content.getSaveLocation());
        m_transfers.setNetworkManager(m_network);
        m_transfers.setAttachmentManager(&m_attachments);
        m_cache.initialize(driver.ledger(), m_network, nullptr);
        m_cache.setAttachmentTransferManager(&m_transfers);
        m_permissions.initialize(nullptr, driver.ledger());
        m_permissions.setCommunityManager(&m_roster);
        m_messages.responder().setCommunityAccessCheck(
            [this](const QString& userId, const QString& communityId) {
                return m_permissions.canViewCommunity(userId, communityId);
            });
        NetworkPageTransport::registerHandlers(m_network, &m_messages);
        reportWhatArrives();
    }

    // The page store follows whoever is logged in, as the main window tells it after a login.
    ContentManager& content()
    {
        m_content.setCurrentUserId(m_network->getUserId());
        return m_content;
    }
    ContentCacheManager& cache() { return m_cache; }
    CommunityRoster& roster() { return m_roster; }
    PageResponseReceiver& receiver() { return m_messages.receiver(); }

    void keepReceivedPages()
    {
        connect(&m_messages.receiver(), &PageResponseReceiver::pageReceived, this,
            [this](const PageResponseReceiver::ReceivedPage& page) {
                if (page.communityId.isEmpty()) {
                    m_cache.cachePage(
                        page.pageId, page.ownerId, page.pageName, page.content, page.visibility);
                }
            });
    }

private:
    void reportWhatArrives()
    {
        PageResponseReceiver* receiver = &m_messages.receiver();
        connect(receiver, &PageResponseReceiver::peerPageListReceived, this,
            [](const QString& source, const QList<QString>& names) {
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
                NodeDriver::emitEvent(QStringLiteral("pageContent"),
                    { { "peerId", page.peerId }, { "pageName", page.pageName }, { "pageId", page.pageId },
                        { "content", page.content }, { "communityId", page.communityId },
                        { "visibility", page.visibility }, { "rehosted", page.rehosted },
                        { "ownerId", page.ownerId } });
            });
    }

    NetworkManager* m_network;
    ContentManager m_content;
    ContentCacheManager m_cache;
    PageAttachmentManager m_attachments;
    AttachmentTransferManager m_transfers;
    CommunityRoster m_roster;
    PermissionManager m_permissions;
    NetworkPageTransport m_transport;
    PageMessages m_messages;
};

QString text(const QJsonObject& command, const char* key)
{
    return command.value(QLatin1String(key)).toString();
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&ContentCommands::registerOn);

void ContentCommands::registerOn(NodeDriver& driver)
{
    ContentNode* node = new ContentNode(driver);

    driver.registerCommand("savePage", [node](const QJsonObject& command) {
        ContentManager& content = node->content();
        const QString pageId = text(command, "pageId");
        if (!content.saveUserPage(pageId, text(command, "name"), text(command, "content"),
                QStringLiteral("html"), QJsonArray())) {
            return failure(QStringLiteral("the page store refused the page"));
        }
        if (command.contains("visibility")
            && !content.setPageVisibility(pageId, text(command, "visibility"))) {
            return failure(QStringLiteral("the page store refused the visibility"));
        }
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
        node->roster().addMember(text(command, "communityId"), text(command, "userId"));
        return QJsonObject();
    });
    driver.registerCommand("requestPageList", [node](const QJsonObject& command) {
        node->receiver().requestCommunityPageList(text(command, "peer"), text(command, "communityId"));
        return QJsonObject();
    });
    driver.registerCommand("requestPageContent", [node](const QJsonObject& command) {
        const QString communityId = text(command, "communityId");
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
        node->receiver().requestPageContentVia(
            text(command, "via"), text(command, "owner"), text(command, "pageId"), text(command, "pageName"));
        return QJsonObject();
    });
    driver.registerCommand("keepReceivedPages", [node](const QJsonObject&) {
        node->keepReceivedPages();
        return QJsonObject();
    });
    driver.registerCommand("cachedPages", [node](const QJsonObject&) {
        QJsonArray pages;
        for (const ContentCacheManager::CachedPageEntry& entry : node->cache().getCachedPageList()) {
            pages.append(QJsonObject {
                { "pageId", entry.pageId }, { "ownerId", entry.ownerId }, { "title", entry.pageTitle } });
        }
        return QJsonObject { { "pages", pages } };
    });
}
