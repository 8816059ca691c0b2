#include "community/communitypagesync.h"

#include "community/communitymanager.h"
#include "content/contentmanager.h"
#include "content/htmlsanitizer.h"
#include "content/pageresponsereceiver.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainstorage.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace {

// The page body a signature covers: the HTML without the metadata comment, as every node
// holds it after sanitising, without the white space around it.
QString bodyOf(const QString& content, QList<PageBlockAuthor>* authors, PageVersionStamp* stamp)
{
    return PageEditMetadata::strip(content, authors, stamp).trimmed();
}

QDateTime parseTime(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace

CommunityPageSync::CommunityPageSync(ContentManager* contentManager, CommunityManager* communityManager,
    PermissionManager* permissionManager, GlobalIdentityManager* identityManager, BlockchainStorage* storage,
    ZirovaCrypto::CryptoManager* crypto, QObject* parent)
    : QObject(parent)
    , m_contentManager(contentManager)
    , m_communityManager(communityManager)
    , m_permissionManager(permissionManager)
    , m_identityManager(identityManager)
    , m_storage(storage)
    , m_crypto(crypto)
{ }

void CommunityPageSync::attachReceiver(PageResponseReceiver* receiver)
{
    m_receiver = receiver;
    if (!receiver) {
        return;
    }
    connect(receiver, &PageResponseReceiver::communityPageListReceived, this,
        &CommunityPageSync::onPageListReceived);
    connect(receiver, &PageResponseReceiver::communityPageContentReceived, this,
        [this](const QString& peerId, const QString& communityId, const QString& pageName,
            const QString& pageId, const QString& content,
            const QString&) { acceptPeerVersion(peerId, communityId, pageName, pageId, content); });
}

QString CommunityPageSync::signedText(const QString& communityId, const QString& pageId, const QString& name,
    const QString& modifiedAt, const QString& contentHash)
{
    return QStringList { QStringLiteral("community_page"), communityId, pageId, name, modifiedAt,
        contentHash }
        .join(QLatin1Char('|'));
}

QString CommunityPageSync::versionTime(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString CommunityPageSync::hashOf(const QString& body) const
{
    return m_crypto ? m_crypto->sha256Hash(body) : QString();
}

bool CommunityPageSync::mayEdit(const QString& userId, const QString& communityId) const
{
    if (userId.isEmpty() || communityId.isEmpty()) {
        return false;
    }
    return (m_communityManager && m_communityManager->isModeratorOf(userId, communityId))
        || (m_permissionManager && m_permissionManager->isZirovaNetAdmin(userId));
}

QDateTime CommunityPageSync::localVersionTime(const QString& communityId, const QString& pageId) const
{
    const QJsonObject local = m_contentManager->loadCommunityPageData(communityId, pageId);
    if (local.isEmpty()) {
        return QDateTime();
    }
    QList<PageBlockAuthor> authors;
    PageVersionStamp stamp;
    PageEditMetadata::strip(local.value(QLatin1String("content")).toString(), &authors, &stamp);
    // A signed copy's own time; an older, unsigned copy's file time (local time when it
    // carries no offset) still counts against an equal or older peer version.
    const QDateTime signedTime = parseTime(stamp.modifiedAt);
    return signedTime.isValid() ? signedTime
                                : parseTime(local.value(QLatin1String("lastModified")).toString());
}

bool CommunityPageSync::write(const QString& communityId, const QString& pageId, const QString& name,
    const QString& content, const PageVersionStamp& stamp)
{
    QJsonObject page = m_contentManager->loadCommunityPageData(communityId, pageId);
    const QString createdBy = page.value(QLatin1String("createdBy")).toString();
    page = QJsonObject { { QStringLiteral("name"), name }, { QStringLiteral("content"), content },
        { QStringLiteral("format"), QStringLiteral("html") },
        { QStringLiteral("lastModified"), stamp.modifiedAt },
        { QStringLiteral("createdBy"), createdBy.isEmpty() ? stamp.editorUserId : createdBy },
        { QStringLiteral("lastEditedBy"), stamp.editorUserId } };
    if (!m_contentManager->saveCommunityPage(communityId, pageId, page)) {
        return false;
    }
    Q_EMIT pageSaved(communityId, pageId, name);
    return true;
}

CommunityPageSync::Outcome CommunityPageSync::saveLocalVersion(const QString& communityId,
    const QString& pageId, const QString& name, const QString& html, const QList<PageBlockAuthor>& authors)
{
    if (!m_contentManager || !m_identityManager || !HtmlSanitizer::isSafePathComponent(communityId)
        || !HtmlSanitizer::isSafePathComponent(pageId)) {
        return Outcome::Refused;
    }
    const QString editor = m_identityManager->getCurrentIdentity().userId;
    if (!mayEdit(editor, communityId)) {
        return Outcome::NotModerator;
    }
    // What peers will hold after sanitising is what is signed and kept here too.
    QList<PageBlockAuthor> ignored;
    const QString body = HtmlSanitizer::sanitize(PageEditMetadata::strip(html, &ignored)).trimmed();
    PageVersionStamp stamp;
    stamp.editorUserId = editor;
    stamp.modifiedAt = versionTime(QDateTime::currentDateTimeUtc());
    stamp.signature = m_identityManager->signTransactionPayload(
        signedText(communityId, pageId, name, stamp.modifiedAt, hashOf(body)));
    if (stamp.signature.isEmpty()) {
        return Outcome::BadSignature;
    }
    return write(communityId, pageId, name, PageEditMetadata::append(body, authors, stamp), stamp)
        ? Outcome::Saved
        : Outcome::Refused;
}

CommunityPageSync::Outcome CommunityPageSync::renamePage(
    const QString& communityId, const QString& pageId, const QString& newName)
{
    const QJsonObject page
        = m_contentManager ? m_contentManager->loadCommunityPageData(communityId, pageId) : QJsonObject();
    if (page.isEmpty()) {
        return Outcome::Refused;
    }
    QList<PageBlockAuthor> authors;
    const QString body = PageEditMetadata::strip(page.value(QLatin1String("content")).toString(), &authors);
    return saveLocalVersion(communityId, pageId, newName, body, authors);
}

CommunityPageSync::Outcome CommunityPageSync::acceptPeerVersion(const QString& peerId,
    const QString& communityId, const QString& pageName, const QString& pageId, const QString& content)
{
    Outcome outcome = Outcome::Refused;
    QList<PageBlockAuthor> authors;
    PageVersionStamp stamp;
    const QString body = bodyOf(content, &authors, &stamp);
    const QDateTime received = parseTime(stamp.modifiedAt);
    if (!m_contentManager || !m_storage || !m_crypto || !HtmlSanitizer::isSafePathComponent(communityId)
        || !HtmlSanitizer::isSafePathComponent(pageId)) {
        outcome = Outcome::Refused;
    } else if (stamp.isEmpty() || !received.isValid() || received.timeSpec() != Qt::UTC) {
        outcome = Outcome::Unsigned;
    } else {
        const QByteArray key = m_storage->getIdentity(stamp.editorUserId).publicKey;
        const QJsonDocument signature = QJsonDocument::fromJson(stamp.signature.toUtf8());
        const QString text = signedText(communityId, pageId, pageName, stamp.modifiedAt, hashOf(body));
        const QString keyText = key.trimmed().startsWith("-----BEGIN")
            ? QString::fromUtf8(key)
            : QString::fromUtf8(QByteArray::fromBase64(key));
        if (key.isEmpty() || !signature.isObject()
            || !m_crypto->verifyStringSignature(
                text, ZirovaCrypto::DigitalSignature::fromJson(signature.object()), keyText)) {
            outcome = Outcome::BadSignature;
        } else if (!mayEdit(stamp.editorUserId, communityId)) {
            outcome = Outcome::NotModerator;
        } else {
            const QDateTime local = localVersionTime(communityId, pageId);
            if (local.isValid() && received <= local) {
                outcome = Outcome::NotNewer;
            } else {
                outcome = write(communityId, pageId, pageName, PageEditMetadata::append(body, authors, stamp),
                              stamp)
                    ? Outcome::Saved
                    : Outcome::Refused;
            }
        }
    }
    if (outcome != Outcome::Saved) {
        qDebug().noquote() << "[CommunityPageSync] Not keeping page" << pageName << "(" << pageId << ") from"
                           << peerId << "-" << QVariant::fromValue(outcome).toString();
        Q_EMIT peerVersionRefused(communityId, pageName, outcome);
    }
    return outcome;
}

int CommunityPageSync::requestSync(const QString& communityId, const QStringList& peerKeys)
{
    if (!m_receiver || communityId.isEmpty()) {
        return 0;
    }
    for (const QString& peerKey : peerKeys) {
        m_receiver->requestCommunityPageList(peerKey, communityId);
    }
    return int(peerKeys.size());
}

void CommunityPageSync::onPageListReceived(
    const QString& peerId, const QString& communityId, const QList<QString>& pageNames)
{
    if (!m_receiver || !m_contentManager) {
        return;
    }
    const QMap<QString, QString> local = m_contentManager->getCommunityPageNamesAndIds(communityId);
    const QMap<QString, QString> remoteIds = m_receiver->peerPageIds(peerId, communityId);
    const QMap<QString, QDateTime> remoteTimes = m_receiver->peerPageModifiedTimes(peerId, communityId);
    int requested = 0;
    for (const QString& name : pageNames) {
        const QString remoteId = remoteIds.value(name, name);
        if (!HtmlSanitizer::isSafePathComponent(remoteId)) {
            continue;
        }
        bool fetch = true;
        if (local.value(name) == remoteId) {
            const QDateTime remoteTime = remoteTimes.value(name);
            const QDateTime localTime = localVersionTime(communityId, remoteId);
            fetch = remoteTime.isValid() && (!localTime.isValid() || remoteTime > localTime);
        }
        if (fetch) {
            m_receiver->requestCommunityPageContent(peerId, communityId, remoteId);
            ++requested;
        }
    }
    Q_EMIT pagesRequested(peerId, communityId, requested);
}
