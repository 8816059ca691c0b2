/*
 * Signs the user's own versions of community pages, checks the versions peers send, and writes
 * accepted ones to the page store. A peer's version is read and its signature examined, off the
 * GUI thread where possible; conclude then weighs the editor's rights and the version's age before
 * it may be written. Background writes pass through tables keyed by page: m_nextWrites waits for a
 * batch, m_writing is under way, and m_afterWrites holds a peer's version that must follow a
 * waiting save of the user. Those tables change on this object's own thread alone, so workers get
 * copies and report back by queued calls. A version another editor's version replaces goes to the
 * page's history first.
 */
#include "community/communitypagesync.h"

#include "community/communitymanager.h"
#include "community/pageversioncheck.h"
#include "content/contentmanager.h"
#include "content/htmlsanitizer.h"
#include "content/pageresponsereceiver.h"
#include "content/pagesummarycache.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainstorage.h"
#include "network/compactjson.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

namespace {

// Empty or malformed text gives an invalid QDateTime rather than an error. Callers test isValid(),
// since an invalid time means that nothing is known about a version's age.
QDateTime parseTime(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace

// The pointers are kept as given and several may be null; the methods check those they need and
// refuse the version or return something empty.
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
{
    // Batches run one after another on a single thread, while the files inside one batch are
    // spread over the threads of m_writers.
    m_batches.setMaxThreadCount(1);
    m_writers.setMaxThreadCount(MaximumParallelWrites);
}

// The order matters: first the sources of new work stop, then the examinations end, and last the
// writes already accepted are finished. The workers hold bare pointers to members of this object,
// which must not go before them.
CommunityPageSync::~CommunityPageSync()
{
    // No receiver's worker prepares a version with what goes with this object.
    if (m_receiver) {
        // The function set in attachReceiver points at m_verifiedVersions and m_editorKeys, which
        // are destroyed with this object.
        m_receiver->setCommunityPageWork({});
    }
    // Versions still being examined are dropped; writes under way finish.
    m_examiners.waitForDone();
    // Must come before waitForWrites, which loops until m_taken is drained and would otherwise run
    // the conclusions of these versions and schedule further writes.
    m_taken.dropWaiting();
    waitForWrites();
}

// Blocks the calling thread, which must be this object's own. Waiting for the pools is not enough:
// m_batchRunning falls only in finishBatch, a queued call, and that call may start the next batch,
// so the loop goes round again.
void CommunityPageSync::waitForWrites()
{
    // Completions arrive as queued calls; run them until nothing is under way.
    while (!m_taken.isDrained() || m_batchRunning) {
        // Examinations come first because a version that passes may start a batch of its own once
        // its conclusion has run.
        m_examiners.waitForDone();
        m_batches.waitForDone();
        // Delivers what is queued for this object without running a full event loop, so user input
        // is not handled in the middle of the wait.
        QCoreApplication::sendPostedEvents(this);
    }
}

// Waits for less than waitForWrites: peers' versions still being examined are left alone. With a
// batch under way and the save in m_nextWrites, the first round ends that batch and finishBatch
// moves the save to m_writing; the second round writes it. A long queue may take more rounds.
void CommunityPageSync::waitForLocalSave(const QString& communityId, const QString& pageId)
{
    // A waiting save goes with the batch after the one under way: batch by batch, each
    // completion run here, until none of the user's saves of the page is left.
    while (isSavingLocalVersion(communityId, pageId)) {
        m_batches.waitForDone();
        QCoreApplication::sendPostedEvents(this);
    }
}

// True from the moment a version is scheduled until finishBatch has taken it out of m_writing. A
// peer's version still being examined does not count, as it may yet be refused.
bool CommunityPageSync::isWriting(const QString& communityId, const QString& pageId) const
{
    const QString key = keyOf(communityId, pageId);
    return m_writing.contains(key) || m_nextWrites.contains(key) || m_afterWrites.contains(key);
}

// m_afterWrites need not be searched, because scheduleWrite puts only peers' versions there. For a
// page that is absent, value() returns a default PendingWrite, so local must be false by default.
bool CommunityPageSync::isSavingLocalVersion(const QString& communityId, const QString& pageId) const
{
    const QString key = keyOf(communityId, pageId);
    return m_writing.value(key).local || m_nextWrites.value(key).local;
}

// The one key for the three write tables and m_nextOrder: community "c1" and page "p7" give
// "c1/p7". The ids must not contain a slash themselves, or two pages could share a key.
QString CommunityPageSync::keyOf(const QString& communityId, const QString& pageId)
{
    return communityId + QLatin1Char('/') + pageId;
}

// Passing null detaches the present receiver; requestSync and onPageListReceived then do nothing.
// Without m_crypto no work is handed over, and takePeerVersion takes the path through intake
// instead.
void CommunityPageSync::attachReceiver(PageResponseReceiver* receiver)
{
    if (m_receiver && m_receiver != receiver) {
        // The former receiver must not go on preparing versions with pointers into this object.
        m_receiver->setCommunityPageWork({});
    }
    m_receiver = receiver;
    if (!receiver) {
        return;
    }
    if (m_crypto) {
        // Each long page is checked on the worker that sanitised it; this object waits for that
        // work to end before it goes (the destructor clears it).
        ZirovaCrypto::CryptoManager* crypto = m_crypto;
        // The function captures these pointers and not this object, which keeps the tables and
        // managers out of the worker's reach. Both members are used from several threads at once,
        // so their types must allow that.
        VerifiedVersions* verified = &m_verifiedVersions;
        const EditorKeys* keys = &m_editorKeys;
        receiver->setCommunityPageWork([crypto, verified, keys](const PageResponseReceiver::ReceivedPage& page) {
            // The result travels as a QVariant; takePeerVersion recognises it by its metatype in
            // page.prepared.
            return QVariant::fromValue(prepareOnWorker(page, crypto, verified, keys));
        });
    }
    connect(receiver, &PageResponseReceiver::communityPageListReceived, this,
        &CommunityPageSync::onPageListReceived);
    // The whole answer, for the files announced with the page.
    connect(receiver, &PageResponseReceiver::pageReceived, this, &CommunityPageSync::takePeerVersion);
}

// Without a transfer manager pages are still accepted and written, but concludeTaken starts no
// downloads for their files.
void CommunityPageSync::setTransferManager(AttachmentTransferManager* transferManager)
{
    m_transferManager = transferManager;
}

// Narrows a peer's announced files to those the page really shows, so a version cannot cause
// downloads it has no use for. If the content refers to F1 and the peer announces F1 and F2, the
// result is F1 alone, in the order of the announcement.
QList<RemoteAttachmentInfo> CommunityPageSync::referencedFiles(
    const QString& content, const QList<RemoteAttachmentInfo>& announced)
{
    static const QRegularExpression reference(
        QStringLiteral("zirova-(?:image|video)://([^\"'\\s<>]+)"), QRegularExpression::CaseInsensitiveOption);
    QSet<QString> shown;
    for (QRegularExpressionMatchIterator matches = reference.globalMatch(content); matches.hasNext();) {
        shown.insert(matches.next().captured(1));
    }
    QList<RemoteAttachmentInfo> files;
    for (const RemoteAttachmentInfo& file : announced) {
        if (shown.contains(file.fileId)) {
            files.append(file);
        }
    }
    return files;
}

// The text comes from PageVersionCheck, the class that also verifies peers' versions, so that
// signing and checking do not each keep a format of their own.
QString CommunityPageSync::signedText(const QString& communityId, const QString& pageId, const QString& name,
    const QString& modifiedAt, const QString& contentHash, const QString& authorshipHash)
{
    return PageVersionCheck::signedText(communityId, pageId, name, modifiedAt, contentHash, authorshipHash);
}

// UTC with milliseconds, so that versions made in different time zones compare correctly:
// 14:30:00.250 at two hours ahead of UTC is written as 12:30:00.250 with a Z.
QString CommunityPageSync::versionTime(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// Gives an empty string, not a hash, when there is no crypto manager.
QString CommunityPageSync::hashOf(const QString& body) const
{
    return m_crypto ? m_crypto->sha256Hash(body) : QString();
}

// Asked both about the signed-in user before signing and about a peer version's editor before it
// is kept. Either role is enough; a missing manager simply grants nothing, and an empty id is
// refused.
bool CommunityPageSync::mayEdit(const QString& userId, const QString& communityId) const
{
    if (userId.isEmpty() || communityId.isEmpty()) {
        return false;
    }
    return (m_communityManager && m_communityManager->isModeratorOf(userId, communityId))
        || (m_permissionManager && m_permissionManager->isZirovaNetAdmin(userId));
}

// What a new version has to beat: the newest one accepted here, even if it has not reached the
// disk. The result has an invalid time and no creator when the page is unknown. The content
// manager must be there; the callers check it.
CommunityPageSync::LocalCopy CommunityPageSync::localCopy(const QString& communityId, const QString& pageId) const
{
    const QString key = keyOf(communityId, pageId);
    // Newest first. A version in m_afterWrites was accepted after the one in m_nextWrites, and
    // that one after the one in m_writing, so the first hit is the one to compare with.
    for (const QHash<QString, PendingWrite>* writes : { &m_afterWrites, &m_nextWrites, &m_writing }) {
        const auto pending = writes->constFind(key);
        if (pending != writes->constEnd()) {
            return LocalCopy { pending->version, pending->createdBy };
        }
    }
    // The page store's summary of the file: read again only once the file changed, so a sync
    // that lists pages held here already does not read every one of them on this thread.
    const std::shared_ptr<PageSummaryCache> summaries = m_contentManager->pageSummaries();
    const std::optional<PageSummaryCache::Summary> stored
        = summaries ? summaries->summaryOf(m_contentManager->getCommunityPageFilePath(communityId, pageId))
                    : std::nullopt;
    if (!stored) {
        return LocalCopy();
    }
    QList<PageBlockAuthor> authors;
    PageVersionStamp stamp;
    PageEditMetadata::strip(stored->editMetadata, &authors, &stamp);
    // A signed copy's own time; an older, unsigned copy's file time (local time when it
    // carries no offset) still counts against an equal or older peer version.
    const QDateTime signedTime = parseTime(stamp.modifiedAt);
    // If neither time can be read, the version stays invalid, and conclude then takes a properly
    // signed peer version whatever its time.
    return LocalCopy { signedTime.isValid() ? signedTime : parseTime(stored->lastModified), stored->createdBy };
}

// Gathers what a worker needs to write the file without asking this object again. The path may
// come back empty, which callers must treat as a refusal, and local stays at its default until
// signLocalVersion sets it.
CommunityPageSync::PendingWrite CommunityPageSync::prepare(const QString& communityId, const QString& pageId,
    const QString& name, const QString& content, const PageVersionStamp& stamp, const QString& createdBy) const
{
    PendingWrite pending;
    pending.communityId = communityId;
    pending.pageId = pageId;
    pending.name = name;
    pending.path = m_contentManager->getCommunityPageFilePath(communityId, pageId);
    pending.version = parseTime(stamp.modifiedAt);
    pending.content = content;
    pending.stamp = stamp;
    // The creator known from the local copy is kept through later edits; for a page not held here,
    // the editor of this version becomes its creator.
    pending.createdBy = createdBy.isEmpty() ? stamp.editorUserId : createdBy;
    return pending;
}

// The form write hands to the content manager. Batches use fileText instead, so a member added
// here must be added there too.
QJsonObject CommunityPageSync::PendingWrite::page() const
{
    return QJsonObject { { QStringLiteral("name"), name }, { QStringLiteral("content"), content },
        { QStringLiteral("format"), QStringLiteral("html") }, { QStringLiteral("lastModified"), stamp.modifiedAt },
        { QStringLiteral("createdBy"), createdBy }, { QStringLiteral("lastEditedBy"), stamp.editorUserId } };
}

// Builds the JSON text directly in UTF-8, without a QJsonObject holding a second copy of a long
// page. It reads nothing but the write itself and can therefore run on a worker. The members stay
// sorted by key, as QJsonObject would put them.
QByteArray CommunityPageSync::PendingWrite::fileText() const
{
    // The members of page(), in the order a JSON object keeps them.
    const std::pair<QLatin1String, QStringView> members[] = {
        { QLatin1String("content"), content },
        { QLatin1String("createdBy"), createdBy },
        { QLatin1String("format"), u"html" },
        { QLatin1String("lastEditedBy"), stamp.editorUserId },
        { QLatin1String("lastModified"), stamp.modifiedAt },
        { QLatin1String("name"), name },
    };
    QByteArray text;
    // Only a first guess to avoid repeated growth: size() counts UTF-16 units, so text beyond
    // ASCII may need more bytes, and the array then grows by itself.
    text.reserve(content.size() + 1024);
    for (const auto& [key, value] : members) {
        // The empty text marks the first member, so the result begins {"content":… and a comma
        // goes before each later key.
        text.append(text.isEmpty() ? '{' : ',');
        CompactJson::appendString(text, QString(key));
        text.append(':');
        CompactJson::appendString(text, value);
    }
    text.append('}');
    return text;
}

QList<CommunityPageHistory::Version> CommunityPageSync::history(
    const QString& communityId, const QString& pageId) const
{
    if (!m_contentManager) {
        return {};
    }
    return CommunityPageHistory(m_contentManager->getCommunityPageHistoryFolder(communityId, pageId)).versions();
}

// Puts text that did not become a page version into the page's history, as it was handed over:
// neither sanitised nor signed. False means that it was not kept, so the caller must not discard
// its own copy.
bool CommunityPageSync::keepUnsavedText(
    const QString& communityId, const QString& pageId, const QString& name, const QString& html)
{
    if (!m_contentManager || !m_identityManager) {
        return false;
    }
    CommunityPageHistory::Version version;
    version.name = name;
    version.content = html;
    version.editorUserId = m_identityManager->getCurrentIdentity().userId;
    version.modifiedAt = versionTime(QDateTime::currentDateTimeUtc());
    version.reason = CommunityPageHistory::Reason::Unsaved;
    return CommunityPageHistory(m_contentManager->getCommunityPageHistoryFolder(communityId, pageId)).keep(version);
}

// Keeps the outgoing version in the page's history when another editor's version takes its place.
// It must run before the write tables change, because the outgoing version may exist only there.
// If user A's version is followed by one from B, A's is kept; B's next version adds nothing.
void CommunityPageSync::keepReplacedVersion(const PendingWrite& pending)
{
    if (!m_contentManager) {
        return;
    }
    CommunityPageHistory::Version replaced;
    const QString key = keyOf(pending.communityId, pending.pageId);
    bool found = false;
    // Same order as in localCopy: the version being replaced is the newest one accepted, which may
    // not be on disk yet.
    for (const QHash<QString, PendingWrite>* writes : { &m_afterWrites, &m_nextWrites, &m_writing }) {
        const auto waiting = writes->constFind(key);
        if (waiting != writes->constEnd()) {
            replaced = { waiting->name, waiting->content, waiting->stamp.editorUserId, waiting->stamp.modifiedAt,
                QString(), CommunityPageHistory::Reason::Replaced };
            found = true;
            break;
        }
    }
    if (!found) {
        // The stored version's editor from the store's summary; the file itself is read only
        // when another editor made it.
        const std::shared_ptr<PageSummaryCache> summaries = m_contentManager->pageSummaries();
        const std::optional<PageSummaryCache::Summary> stored
            = summaries ? summaries->summaryOf(pending.path) : std::nullopt;
        // Nothing stored and nothing waiting: this is the page's first version here.
        if (!stored) {
            return;
        }
        QList<PageBlockAuthor> authors;
        PageVersionStamp stamp;
        PageEditMetadata::strip(stored->editMetadata, &authors, &stamp);
        // Spares reading the whole page in the common case of one editor saving repeatedly. An
        // unsigned copy has no editor in its stamp and goes on to the file, where lastEditedBy may
        // tell.
        if (!stamp.editorUserId.isEmpty() && stamp.editorUserId == pending.stamp.editorUserId) {
            return;
        }
        const QJsonObject page = m_contentManager->loadCommunityPageData(pending.communityId, pending.pageId);
        if (page.isEmpty()) {
            return;
        }
        const QString lastEditedBy = page.value(QLatin1String("lastEditedBy")).toString();
        // The stamp's editor and time take precedence over the plain members, which serve for
        // copies without a stamp.
        replaced = { page.value(QLatin1String("name")).toString(), page.value(QLatin1String("content")).toString(),
            stamp.editorUserId.isEmpty() ? lastEditedBy : stamp.editorUserId,
            stamp.modifiedAt.isEmpty() ? page.value(QLatin1String("lastModified")).toString() : stamp.modifiedAt,
            QString(), CommunityPageHistory::Reason::Replaced };
    }
    // Needed in addition to the check on the stamp above: versions found in the tables and
    // unsigned copies arrive here without having been compared.
    if (replaced.editorUserId == pending.stamp.editorUserId) {
        return; // the same editor's newer version
    }
    // The new version is written whether or not the history could take the old one; without a kept
    // copy, no replacement is announced.
    if (!CommunityPageHistory(m_contentManager->getCommunityPageHistoryFolder(pending.communityId, pending.pageId))
             .keep(replaced)) {
        return;
    }
    qDebug().noquote() << "[CommunityPageSync] Kept the version of page" << pending.pageId << "by"
                       << replaced.editorUserId << "in its history; a version by" << pending.stamp.editorUserId
                       << "takes its place";
    const QString self = m_identityManager ? m_identityManager->getCurrentIdentity().userId : QString();
    // Tells the signed-in user that a peer's version has displaced their own, which by now can be
    // found in the history.
    if (!pending.local && !self.isEmpty() && replaced.editorUserId == self) {
        Q_EMIT ownVersionReplaced(pending.communityId, pending.pageId, pending.name, pending.stamp.editorUserId);
    }
}

// Writes at once on the calling thread and returns when the store has answered. It needs a content
// manager, and it emits pageSaved before it returns.
bool CommunityPageSync::write(const PendingWrite& pending)
{
    keepReplacedVersion(pending);
    // A write of the same page still under way lands first, so this one is the last word; an
    // older version waiting for it is dropped.
    const QString key = keyOf(pending.communityId, pending.pageId);
    // A version dropped here gets neither pageSaved nor pageNotSaved, since those signals come
    // from writes that were carried out.
    m_afterWrites.remove(key);
    if (m_nextWrites.remove(key) > 0) {
        // m_nextOrder and m_nextWrites must hold the same keys: startBatch takes a key from the
        // one and looks it up in the other, and a stray key would yield an empty write.
        m_nextOrder.removeOne(key);
    }
    // While waitForWrites runs the queued calls, a peer's version of this page may be concluded
    // and scheduled, so the waiting tables are cleared again after it.
    while (m_writing.contains(key)) {
        waitForWrites();
        m_afterWrites.remove(key);
        if (m_nextWrites.remove(key) > 0) {
            m_nextOrder.removeOne(key);
        }
    }
    if (pending.path.isEmpty() || !m_contentManager->saveCommunityPage(pending.communityId, pending.pageId, pending.page())) {
        return false;
    }
    Q_EMIT pageSaved(pending.communityId, pending.pageId, pending.name, pending.local);
    return true;
}

// A batch copies the check when it starts. Waiting first means that no batch with the former check
// is still running when this returns.
void CommunityPageSync::setWriteCheck(const DurableFileBatch::StepCheck& check)
{
    waitForWrites();
    m_writeCheck = check;
}

// Moves versions from m_nextWrites to m_writing in the order they were accepted, up to
// MaximumBatchFiles, and hands copies to the worker. As m_nextWrites holds one version per page, a
// batch never writes the same page twice. Does nothing when no version waits.
void CommunityPageSync::startBatch()
{
    QList<PendingWrite> batch;
    QStringList overtaken;
    while (!m_nextOrder.isEmpty() && batch.size() < MaximumBatchFiles) {
        const QString key = m_nextOrder.takeFirst();
        const PendingWrite pending = m_nextWrites.take(key);
        m_writing.insert(key, pending);
        batch.append(pending);
        // Collected and not put back at once: this loop could otherwise reach the same key again
        // and place both versions of the page in one batch, where their order would not be
        // certain.
        if (m_afterWrites.contains(key)) {
            overtaken.append(key);
        }
    }
    // The peers' versions that overtook a save of this batch wait for the next one.
    for (const QString& key : std::as_const(overtaken)) {
        m_nextWrites.insert(key, m_afterWrites.take(key));
        m_nextOrder.append(key);
    }
    if (batch.isEmpty()) {
        return;
    }
    // Stays set until finishBatch has run, so that scheduleWrite meanwhile only queues.
    m_batchRunning = true;
    QPointer<CommunityPageSync> self(this);
    // The shared pointer keeps the cache alive for as long as the worker uses it.
    std::shared_ptr<PageSummaryCache> summaries = m_contentManager ? m_contentManager->pageSummaries() : nullptr;
    // The writers' pool outlives the batch (the destructor waits for it).
    m_batches.start([self, batch, summaries, writers = &m_writers, check = m_writeCheck] {
        QList<DurableFileBatch::File> files;
        files.reserve(batch.size());
        for (const PendingWrite& pending : batch) {
            // The text is made when DurableFileBatch asks for it, so the batch need not turn its
            // pages into JSON beforehand. The reference holds because the batch belongs to this
            // worker function and outlives the call to write.
            files.append({ pending.path, [&pending] { return pending.fileText(); } });
        }
        QStringList errors;
        const QList<bool> written = DurableFileBatch::write(files, writers, &errors, check);
        // Must happen before finishBatch takes the pages out of m_writing: from then on localCopy
        // relies on the summary, and an old one would let an older peer version pass as newer.
        if (summaries) {
            for (const PendingWrite& pending : batch) {
                summaries->forget(pending.path);
            }
        }
        for (const QString& error : std::as_const(errors)) {
            qWarning().noquote() << "[CommunityPageSync] Could not store a page:" << error;
        }
        // Queued, because the tables and signals belong to this object's thread and the worker
        // must not touch them.
        QMetaObject::invokeMethod(self.data(), [self, batch, written] {
            if (self) {
                self->finishBatch(batch, written);
            }
        }, Qt::QueuedConnection);
    });
}

// Ends a batch on this object's thread and starts the next. A version that could not be written is
// reported and not queued again.
void CommunityPageSync::finishBatch(const QList<PendingWrite>& batch, const QList<bool>& written)
{
    m_batchRunning = false;
    // The whole batch leaves m_writing before the first signal, so a slot that asks isWriting or
    // localCopy about one of its pages no longer finds the finished write.
    for (const PendingWrite& pending : batch) {
        m_writing.remove(keyOf(pending.communityId, pending.pageId));
    }
    // In the order the versions were accepted, now that their files are durable (or known
    // not to be).
    for (qsizetype index = 0; index < batch.size(); ++index) {
        const PendingWrite& pending = batch.at(index);
        // value() gives false beyond the end of the list, so a file without a result counts as not
        // saved.
        if (written.value(index)) {
            Q_EMIT pageSaved(pending.communityId, pending.pageId, pending.name, pending.local);
        } else {
            Q_EMIT pageNotSaved(pending.communityId, pending.pageId, pending.name, pending.local);
        }
    }
    startBatch();
}

// Signs and writes in one call: Saved means that the store has taken the page. The calling thread
// waits for the disk and for a write of the same page under way.
CommunityPageSync::Outcome CommunityPageSync::saveLocalVersion(const QString& communityId,
    const QString& pageId, const QString& name, const QString& html, const QList<PageBlockAuthor>& authors)
{
    PendingWrite pending;
    const Outcome outcome = signLocalVersion(communityId, pageId, name, html, authors, &pending);
    if (outcome != Outcome::Saved) {
        return outcome;
    }
    return write(pending) ? Outcome::Saved : Outcome::Refused;
}

// Here Saved means signed and queued. Whether the file was really written comes later, with
// pageSaved or pageNotSaved.
CommunityPageSync::Outcome CommunityPageSync::saveLocalVersionInBackground(const QString& communityId,
    const QString& pageId, const QString& name, const QString& html, const QList<PageBlockAuthor>& authors)
{
    PendingWrite pending;
    const Outcome outcome = signLocalVersion(communityId, pageId, name, html, authors, &pending);
    if (outcome != Outcome::Saved) {
        return outcome;
    }
    // Checked before queueing, so that a page without a path is refused to the caller directly.
    if (pending.path.isEmpty()) {
        return Outcome::Refused;
    }
    // The user's version is the last word, as with saveLocalVersion: it is written after a
    // write of the page under way, in place of a version still waiting for its batch.
    scheduleWrite(pending);
    return Outcome::Saved;
}

// The text for a user whose save did not go through; it is empty for outcomes that need no
// message. The switch has no default, so a compiler can point out an outcome added later.
QString CommunityPageSync::localSaveRefusal(Outcome outcome) const
{
    switch (outcome) {
    case Outcome::NotModerator:
        return tr("Only the community's moderators and administrators may edit its pages.");
    case Outcome::BadSignature:
    case Outcome::Unsigned: {
        // The identity manager's own reason, when it has one, is more exact than the general
        // advice to sign in again.
        const QString reason = m_identityManager ? m_identityManager->signingUnavailableReason() : QString();
        return reason.isEmpty()
            ? tr("The page could not be signed with your key. Sign out and sign in again, "
                 "then save once more.")
            : reason;
    }
    case Outcome::Refused:
        return tr(
            "This computer's page store would not write it; check that the disk has room and try again.");
    case Outcome::Saved:
    case Outcome::NotNewer:
        break;
    }
    return QString();
}

// Checks the user's right to edit, cleans the text, signs it and fills in the write, without
// storing anything. Saved therefore means ready to be written, and the write is left untouched on
// other outcomes.
CommunityPageSync::Outcome CommunityPageSync::signLocalVersion(const QString& communityId,
    const QString& pageId, const QString& name, const QString& html, const QList<PageBlockAuthor>& authors,
    PendingWrite* write)
{
    if (!m_contentManager || !m_identityManager || !HtmlSanitizer::isSafePathComponent(communityId)
        || !HtmlSanitizer::isSafePathComponent(pageId)) {
        return Outcome::Refused;
    }
    const QString editor = m_identityManager->getCurrentIdentity().userId;
    if (editor.isEmpty()) {
        return Outcome::Unsigned; // nobody signed in: nobody to sign it
    }
    if (!mayEdit(editor, communityId)) {
        return Outcome::NotModerator;
    }
    // What peers will hold after sanitising is what is signed and kept here too.
    QList<PageBlockAuthor> ignored;
    // Metadata from an earlier version is stripped first, so that the hash covers the body alone;
    // the new authors and stamp are appended after signing.
    const QString body = HtmlSanitizer::sanitize(PageEditMetadata::strip(html, &ignored)).trimmed();
    PageVersionStamp stamp;
    stamp.editorUserId = editor;
    stamp.modifiedAt = versionTime(QDateTime::currentDateTimeUtc());
    // The body and its block authors are hashed separately and both hashes are signed, so neither
    // can be changed later without the signature failing.
    stamp.signature
        = m_identityManager->signTransactionPayload(signedText(communityId, pageId, name, stamp.modifiedAt,
            hashOf(body), hashOf(QString::fromUtf8(PageEditMetadata::authorshipText(authors)))));
    if (stamp.signature.isEmpty()) {
        return Outcome::BadSignature;
    }
    // Taken from the newest accepted version, so that editing a page somebody else created does
    // not change its creator.
    const QString createdBy = localCopy(communityId, pageId).createdBy;
    *write = prepare(
        communityId, pageId, name, PageEditMetadata::append(body, authors, stamp), stamp, createdBy);
    // From here scheduleWrite protects this version from being dropped for a peer's, and the
    // signals report it as the user's own.
    write->local = true;
    return Outcome::Saved;
}

// The name is part of the signed text, so a rename is a complete new version: same id, body and
// block authors, with a new time and signature by the present user. It needs the same rights as an
// edit and is refused when no page can be loaded.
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

// First step for a peer's version: reads its stamp without judging the signature. It uses its
// arguments alone, so the receiver's worker may call it as well.
CommunityPageSync::PeerVersion CommunityPageSync::readVersion(const QString& peerId, const QString& communityId,
    const QString& pageName, const QString& pageId, const QString& content, const QString& metadataComment)
{
    PeerVersion version;
    version.peerId = peerId;
    version.communityId = communityId;
    version.pageName = pageName;
    version.pageId = pageId;
    version.content = content;
    switch (PageVersionCheck::readStamp(
        communityId, pageId, content, metadataComment, &version.stamp, &version.received)) {
    case PageVersionCheck::Reading::Refused:
        version.outcome = Outcome::Refused;
        break;
    case PageVersionCheck::Reading::Unsigned:
        version.outcome = Outcome::Unsigned;
        break;
    // The outcome keeps its initial value, Saved, which in the steps up to conclude means no more
    // than that nothing speaks against the version so far.
    case PageVersionCheck::Reading::Signed:
        break;
    }
    return version;
}

// Looks the editor's key up in the ledger and notes it in m_editorKeys, where prepareOnWorker can
// find it without going to the ledger. The text is empty when no usable key is known.
QString CommunityPageSync::ledgerKeyText(const QString& editorUserId)
{
    return m_editorKeys.note(editorUserId, m_storage ? m_storage->getIdentity(editorUserId).publicKey : QByteArray());
}

// The part of the check that needs this object's members: it reads the stamp and adds the editor's
// key. After it, examine can run on another thread with the version alone.
CommunityPageSync::PeerVersion CommunityPageSync::intake(const QString& peerId, const QString& communityId,
    const QString& pageName, const QString& pageId, const QString& content, const QString& metadataComment)
{
    PeerVersion version = readVersion(peerId, communityId, pageName, pageId, content, metadataComment);
    if (!m_contentManager || !m_storage || !m_crypto) {
        version.outcome = Outcome::Refused;
    }
    if (version.outcome != Outcome::Saved) {
        return version;
    }
    version.keyText = ledgerKeyText(version.stamp.editorUserId);
    // Without the editor's key in the ledger the signature cannot be checked, which counts the
    // same as a wrong one.
    if (version.keyText.isEmpty()) {
        version.outcome = Outcome::BadSignature;
    }
    return version;
}

// Runs on the receiver's worker and spares the GUI thread the signature check when the editor's
// key has been noted before. Otherwise keyText and storedContent stay empty, which tells
// takePeerVersion that the examination is still to be done.
CommunityPageSync::PeerVersion CommunityPageSync::prepareOnWorker(const PageResponseReceiver::ReceivedPage& page,
    ZirovaCrypto::CryptoManager* crypto, VerifiedVersions* verified, const EditorKeys* keys)
{
    PeerVersion version
        = readVersion(page.peerId, page.communityId, page.pageName, page.pageId, page.content, page.editMetadata);
    if (version.outcome == Outcome::Saved) {
        // Without a key seen yet, the signature waits for the key check on the GUI thread.
        version.keyText = keys->keyTextFor(version.stamp.editorUserId);
        if (!version.keyText.isEmpty()) {
            examine(&version, crypto, verified);
        }
    }
    return version;
}

// Checks the signature against keyText and fills in the authors and the content to store. It
// touches nothing but its arguments, so it runs equally on the receiver's worker, in the
// examiners' pool or directly. A version already refused is left as it is.
void CommunityPageSync::examine(PeerVersion* version, ZirovaCrypto::CryptoManager* crypto, VerifiedVersions* verified)
{
    if (version->outcome != Outcome::Saved) {
        return;
    }
    if (!PageVersionCheck::verify(version->communityId, version->pageId, version->pageName, version->content,
            version->stamp, version->keyText, crypto, verified, &version->authors, &version->storedContent)) {
        version->outcome = Outcome::BadSignature;
    }
}

// The final decision, made on this object's thread because rights and the local copy may have
// changed while the signature was being examined. An earlier refusal stands; then come the
// editor's rights, and last the age. The write is usable only when Saved is returned.
CommunityPageSync::Outcome CommunityPageSync::conclude(const PeerVersion& version, PendingWrite* write)
{
    Outcome outcome = version.outcome;
    if (outcome == Outcome::Saved && !m_contentManager) {
        outcome = Outcome::Refused;
    } else if (outcome == Outcome::Saved && !mayEdit(version.stamp.editorUserId, version.communityId)) {
        outcome = Outcome::NotModerator;
    } else if (outcome == Outcome::Saved) {
        const LocalCopy local = localCopy(version.communityId, version.pageId);
        // An equal time is not newer: against a local 12:00:00.250, a version of the same time is
        // NotNewer and one of 12:00:00.251 is kept. This also stops a version received twice from
        // being written twice.
        if (local.version.isValid() && version.received <= local.version) {
            outcome = Outcome::NotNewer;
        } else {
            *write = prepare(version.communityId, version.pageId, version.pageName, version.storedContent,
                version.stamp, local.createdBy);
            outcome = write->path.isEmpty() ? Outcome::Refused : Outcome::Saved;
        }
    }
    if (outcome != Outcome::Saved) {
        qDebug().noquote() << "[CommunityPageSync] Not keeping page" << version.pageName << "(" << version.pageId
                           << ") from" << version.peerId << "-" << QVariant::fromValue(outcome).toString();
        // Also emitted for NotNewer, which is an ordinary result when several peers send the same
        // version.
        Q_EMIT peerVersionRefused(version.communityId, version.pageName, outcome);
    }
    return outcome;
}

// The three steps in a row on the calling thread, for callers that need the outcome at once. It
// does not pass through m_taken.
CommunityPageSync::Outcome CommunityPageSync::checkPeerVersion(const QString& peerId, const QString& communityId,
    const QString& pageName, const QString& pageId, const QString& content, PendingWrite* write)
{
    PeerVersion version = intake(peerId, communityId, pageName, pageId, content, QString());
    examine(&version, m_crypto, &m_verifiedVersions);
    return conclude(version, write);
}

// Checks and writes before returning, so Saved means that the page is stored.
CommunityPageSync::Outcome CommunityPageSync::acceptPeerVersion(const QString& peerId,
    const QString& communityId, const QString& pageName, const QString& pageId, const QString& content)
{
    PendingWrite pending;
    const Outcome outcome = checkPeerVersion(peerId, communityId, pageName, pageId, content, &pending);
    if (outcome != Outcome::Saved) {
        return outcome;
    }
    return write(pending) ? Outcome::Saved : Outcome::Refused;
}

// Checks before returning but leaves the write to a batch; Saved means accepted, and pageSaved or
// pageNotSaved follows.
CommunityPageSync::Outcome CommunityPageSync::receivePeerVersion(const QString& peerId,
    const QString& communityId, const QString& pageName, const QString& pageId, const QString& content)
{
    PendingWrite pending;
    const Outcome outcome = checkPeerVersion(peerId, communityId, pageName, pageId, content, &pending);
    if (outcome != Outcome::Saved) {
        return outcome;
    }
    scheduleWrite(pending);
    return Outcome::Saved;
}

// Queues an accepted version and starts a batch if none is running. Suppose the user's save L
// waits and a peer's newer version P arrives: P goes to m_afterWrites, the next batch writes L and
// moves P to m_nextWrites, and the batch after that writes P.
void CommunityPageSync::scheduleWrite(const PendingWrite& pending)
{
    keepReplacedVersion(pending);
    // Newer than anything under way or waiting (it was checked against both): it waits for
    // the next batch, in place of an older version that waited. A user's save that waits is
    // not dropped for a peer's version: that one follows it, a batch later.
    const QString key = keyOf(pending.communityId, pending.pageId);
    if (!pending.local && m_nextWrites.value(key).local) {
        // A later peer version simply replaces the one waiting here, since it was found newer in
        // conclude.
        m_afterWrites.insert(key, pending);
        return;
    }
    // m_afterWrites holds a page only while the user's save of it waits in m_nextWrites. A new
    // save by the user is newer than both, so the follower is dropped.
    m_afterWrites.remove(key);
    // A page already waiting keeps its place in the order and only its version is exchanged; a
    // second entry would make startBatch take the key twice.
    if (!m_nextWrites.contains(key)) {
        m_nextOrder.append(key);
    }
    m_nextWrites.insert(key, pending);
    if (!m_batchRunning) {
        startBatch();
    }
}

// Entry point for pages from the receiver, prepared by its worker or not. It settles whether the
// signature still has to be examined, then passes the version through m_taken to concludeTaken.
// Pages without a community are not its concern.
void CommunityPageSync::takePeerVersion(const PageResponseReceiver::ReceivedPage& page)
{
    if (page.communityId.isEmpty()) {
        return;
    }
    PeerVersion version;
    bool examined = false;
    if (page.prepared.metaType() == QMetaType::fromType<PeerVersion>()) {
        version = page.prepared.value<PeerVersion>();
        if (!m_contentManager || !m_storage || !m_crypto) {
            version.outcome = Outcome::Refused;
        }
        // The worker's verdict on the signature stands only when it used the key the ledger
        // gives the editor now; otherwise the signature is checked again with that key.
        const bool signedVersion = version.outcome == Outcome::Saved || version.outcome == Outcome::BadSignature;
        const QString keyText = signedVersion ? ledgerKeyText(version.stamp.editorUserId) : QString();
        if (!signedVersion) {
            examined = true;
        } else if (keyText.isEmpty()) {
            version.outcome = Outcome::BadSignature;
            examined = true;
        } else if (keyText == version.keyText && (version.outcome != Outcome::Saved || !version.storedContent.isEmpty())) {
            // A good verdict counts only with stored content, which examine fills in. A bad one
            // under the same key stands as well, since a second check would give the same result.
            examined = true;
        } else {
            // The worker had no key or a different one, so its verdict is discarded, even a
            // refusal, and the version starts again with the present key.
            version.keyText = keyText;
            version.outcome = Outcome::Saved;
            version.storedContent.clear();
        }
    } else {
        version = intake(page.peerId, page.communityId, page.pageName, page.pageId, page.content, page.editMetadata);
        examined = version.outcome != Outcome::Saved;
    }
    version.attachments = page.attachments;
    // Numbered on arrival, before the ways part, so that versions already examined and those still
    // to be examined are tracked in one sequence.
    const quint64 number = m_taken.arrive();
    if (examined) {
        m_taken.finish(number, version, [this](const PeerVersion& ready) { concludeTaken(ready); });
        return;
    }
    ZirovaCrypto::CryptoManager* crypto = m_crypto;
    VerifiedVersions* verified = &m_verifiedVersions;
    // The crypto facade and the verified versions outlive the examiners (the destructor waits).
    m_taken.finishOnPool(
        m_examiners, this, number,
        [version, crypto, verified]() mutable {
            // Works on the lambda's own copy of the version, so the pool thread shares no page
            // data with this object.
            examine(&version, crypto, verified);
            return version;
        },
        [this](const PeerVersion& ready) { concludeTaken(ready); });
}

// Runs on this object's thread once the signature is settled. Files are requested only for a
// version that was accepted, and without waiting for the page itself to reach the disk.
void CommunityPageSync::concludeTaken(const PeerVersion& version)
{
    PendingWrite pending;
    if (conclude(version, &pending) != Outcome::Saved) {
        return;
    }
    scheduleWrite(pending);
    if (!m_transferManager || version.attachments.isEmpty()) {
        return;
    }
    // From the peer that sent the version, as files of the community's page.
    const QList<RemoteAttachmentInfo> files
        = referencedFiles(version.storedContent, RemoteAttachmentInfo::listFromJson(version.attachments));
    if (!files.isEmpty()) {
        m_transferManager->startDownloads(version.peerId, version.pageId, files, QString(), version.communityId);
    }
}

// Returns the number of peers asked, not of pages; the answers arrive later in onPageListReceived.
// It gives 0 without a receiver or a community.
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

// Compares a peer's list with the pages held here and asks for those that are missing or look
// newer. This only saves traffic: whether a page is kept is decided in conclude, by the version's
// own stamp.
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
        // A peer that gives no id for a page is taken to use the name as the id.
        const QString remoteId = remoteIds.value(name, name);
        // The id comes from the peer and is used below to find a file path, so one that is no
        // plain path component is passed over.
        if (!HtmlSanitizer::isSafePathComponent(remoteId)) {
            continue;
        }
        bool fetch = true;
        // A page whose name or id differs from the local list is fetched without comparing times;
        // that includes one renamed by the peer.
        if (local.value(name) == remoteId) {
            const QDateTime remoteTime = remoteTimes.value(name);
            const QDateTime localTime = localCopy(communityId, remoteId).version;
            // Held at 12:00, a page listed at 12:00 is not fetched and one at 12:01 is. A listed
            // page without a readable time is left alone, while a local copy without one gives way
            // to a peer's time.
            fetch = remoteTime.isValid() && (!localTime.isValid() || remoteTime > localTime);
        }
        if (fetch) {
            m_receiver->requestCommunityPageContent(peerId, communityId, remoteId);
            ++requested;
        }
    }
    // Emitted with 0 as well, so a listener learns that the list was handled and nothing had to be
    // fetched.
    Q_EMIT pagesRequested(peerId, communityId, requested);
}
