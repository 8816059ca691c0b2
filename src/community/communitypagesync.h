#pragma once

#include "community/editorkeys.h"
#include "community/pageeditmetadata.h"
#include "community/verifiedversions.h"
#include "content/attachmenttransfermanager.h"
#include "content/communitypagehistory.h"
#include "content/pageresponsereceiver.h"
#include "core/arrivalorder.h"
#include "platform/durablefilebatch.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

class AttachmentTransferManager;
class BlockchainStorage;
class CommunityManager;
class ContentManager;
class GlobalIdentityManager;
class PermissionManager;

namespace ZirovaCrypto {
class CryptoManager;
}

// The one place where community pages are saved, locally and from peers, whichever window is
// open. Every version is signed by its editor over the community, the page id, the name, the
// version time (UTC), the SHA-256 of its HTML and the SHA-256 of its block authors (who wrote
// which block, as the edit metadata carries them); the signature travels in the page's edit
// metadata, so a peer serving the page can change neither the page nor who wrote it. A peer's
// version is kept only when it verifies against its editor's ledger key, that editor moderates
// the community (creator, moderator or network administrator by the ledger), and its own time
// is later than the local copy's: who sent it changes nothing, and the time stays the editor's,
// so nodes do not fetch the same version from each other in turn.
//
// Versions that arrive from peers are hashed and their signatures verified on worker threads
// (on the receiver's worker that sanitised them, with the editor's key as last seen here);
// the key, rights and version checks then run on this object's thread in the order the
// versions arrived, against what is held at that moment. Kept versions are written on worker
// threads in batches: the versions accepted while one batch is on its way to the disk form the
// next one, whose files are written and flushed together, then put in place, then their folder
// is flushed once (DurableFileBatch), never on the GUI thread. A page is reported saved
// (pageSaved()) only once its file is durable; writes of one page keep their order.
class CommunityPageSync : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Saved,
        NotNewer, // the local copy is as new or newer
        Unsigned, // no signed version in the page
        BadSignature, // the signature does not verify, or the editor's key is unknown
        NotModerator, // the editor may not edit the community's pages
        Refused, // a bad id, or the page store would not write it
    };
    Q_ENUM(Outcome)

    static constexpr int MaximumParallelWrites = 16;
    // Files written in one batch at most.
    static constexpr int MaximumBatchFiles = 64;

    CommunityPageSync(ContentManager* contentManager, CommunityManager* communityManager,
        PermissionManager* permissionManager, GlobalIdentityManager* identityManager,
        BlockchainStorage* storage, ZirovaCrypto::CryptoManager* crypto, QObject* parent = nullptr);
    // Waits for the writes still under way.
    ~CommunityPageSync() override;

    // Listens to the page answers of this receiver and asks through it.
    void attachReceiver(PageResponseReceiver* receiver);
    // Fetches, through this transfer manager, the files a kept peer version shows; not owned,
    // may be null (no files are fetched).
    void setTransferManager(AttachmentTransferManager* transferManager);

    // Of the files announced with a page, those its content shows ("zirova-image://" and
    // "zirova-video://" references). The signed content names the files its editor put in;
    // whatever else a sender announces is not fetched.
    static QList<RemoteAttachmentInfo> referencedFiles(
        const QString& content, const QList<RemoteAttachmentInfo>& announced);

    // The text an editor signs for a version; authorshipHash is the SHA-256 of
    // PageEditMetadata::authorshipText of the version's block authors.
    static QString signedText(const QString& communityId, const QString& pageId, const QString& name,
        const QString& modifiedAt, const QString& contentHash, const QString& authorshipHash);
    // UTC with "Z", to the millisecond: versions are compared by it across time zones.
    static QString versionTime(const QDateTime& time);

    bool mayEdit(const QString& userId, const QString& communityId) const;
    // Saves the signed-in user's version of a page: the HTML is sanitised, stamped with the
    // block authors and the signed version. Refused for users who may not edit.
    Outcome saveLocalVersion(const QString& communityId, const QString& pageId, const QString& name,
        const QString& html, const QList<PageBlockAuthor>& authors);
    // The same without waiting for the disk, for the window the user types in: Saved means
    // signed and on its way; pageSaved() or pageNotSaved() tells how the write went. Whoever
    // needs the file at once (a page just created, to list and open it) uses saveLocalVersion.
    Outcome saveLocalVersionInBackground(const QString& communityId, const QString& pageId,
        const QString& name, const QString& html, const QList<PageBlockAuthor>& authors);
    // Why a save of the user's own version came back with this outcome, and what to do, as a
    // sentence for the user.
    QString localSaveRefusal(Outcome outcome) const;
    // A page a peer sent (its content as received, metadata included), written before this
    // returns.
    Outcome acceptPeerVersion(const QString& peerId, const QString& communityId, const QString& pageName,
        const QString& pageId, const QString& content);
    // The same, written on a worker thread: Saved means accepted and on its way to the disk;
    // pageSaved() says when it is there.
    Outcome receivePeerVersion(const QString& peerId, const QString& communityId, const QString& pageName,
        const QString& pageId, const QString& content);
    // A page as the receiver hands it on, checked on a worker thread and then, in arrival
    // order, here: peerVersionRefused() or, once written, pageSaved() tells the outcome. A kept
    // version's shown files are fetched from the peer that sent it.
    void takePeerVersion(const PageResponseReceiver::ReceivedPage& page);
    // Whether a version of the page is on its way to the disk or waiting for its batch.
    bool isWriting(const QString& communityId, const QString& pageId) const;
    // The same for a version the signed-in user saved.
    bool isSavingLocalVersion(const QString& communityId, const QString& pageId) const;
    // Waits until every version taken is checked and every accepted version is written.
    void waitForWrites();
    // Waits until no save of the page by the signed-in user is on its way or waiting; its
    // pageSaved() or pageNotSaved() has been sent by then.
    void waitForLocalSave(const QString& communityId, const QString& pageId);
    // Asked before each step of the batched writes (see DurableFileBatch); for tests.
    void setWriteCheck(const DurableFileBatch::StepCheck& check);
    // The signed-in user's rename: a new signed version of the same content.
    Outcome renamePage(const QString& communityId, const QString& pageId, const QString& newName);

    // The page's earlier versions kept on this node, newest first: every version that a
    // version by another editor replaced here, and text set aside with keepUnsavedText.
    QList<CommunityPageHistory::Version> history(const QString& communityId, const QString& pageId) const;
    // Keeps text typed in an editor and not saved (html as the editor has it) in the page's
    // history, before the editor loads a newer version in its place.
    bool keepUnsavedText(const QString& communityId, const QString& pageId, const QString& name, const QString& html);

    // Asks every connected peer for its list of the community's pages; the number asked.
    int requestSync(const QString& communityId, const QStringList& peerKeys);

Q_SIGNALS:
    // localVersion: the version was the signed-in user's save, not a peer's.
    void pageSaved(const QString& communityId, const QString& pageId, const QString& pageName, bool localVersion);
    // A version written on a worker thread did not reach the disk; the file holds what it held.
    void pageNotSaved(
        const QString& communityId, const QString& pageId, const QString& pageName, bool localVersion);
    void peerVersionRefused(
        const QString& communityId, const QString& pageName, CommunityPageSync::Outcome outcome);
    // A version the signed-in user made gave way to a newer one by another editor, from a
    // peer; the user's version is in the page's history.
    void ownVersionReplaced(
        const QString& communityId, const QString& pageId, const QString& pageName, const QString& newEditorUserId);
    // After a peer's list: how many pages were requested from it.
    void pagesRequested(const QString& peerId, const QString& communityId, int count);

private:
    // A checked version, ready to be stored.
    struct PendingWrite
    {
        QString communityId;
        QString pageId;
        QString name;
        QString path;
        QString content;
        PageVersionStamp stamp;
        QString createdBy;
        QDateTime version;
        bool local = false; // the signed-in user's save

        // The page file's object.
        QJsonObject page() const;
        // The same object as the JSON text of the file, written straight from the parts (on
        // the thread that writes it): the page's HTML is the bulk of it.
        QByteArray fileText() const;
    };

    // One peer version on its way through the checks.
    struct PeerVersion
    {
        QString peerId;
        QString communityId;
        QString pageName;
        QString pageId;
        QString content; // as received, metadata included
        QJsonArray attachments; // announced with it
        PageVersionStamp stamp;
        QDateTime received; // the stamp's time
        QString keyText; // the editor's public key
        Outcome outcome = Outcome::Saved; // a refusal found so far
        QString storedContent; // the verified body with its metadata, as it is kept
        QList<PageBlockAuthor> authors;
    };

    void onPageListReceived(
        const QString& peerId, const QString& communityId, const QList<QString>& pageNames);
    QString hashOf(const QString& body) const;
    // The ids and the stamp, on any thread; metadataComment is the page's metadata comment
    // when known, else it is looked for in content.
    static PeerVersion readVersion(const QString& peerId, const QString& communityId, const QString& pageName,
        const QString& pageId, const QString& content, const QString& metadataComment);
    // The same with the checks that need this thread (the services, the editor's key).
    PeerVersion intake(const QString& peerId, const QString& communityId, const QString& pageName,
        const QString& pageId, const QString& content, const QString& metadataComment);
    // Everything of a received page that needs no state of this thread, on the receiver's
    // worker: the stamp, and the signature when the editor's key is known already.
    static PeerVersion prepareOnWorker(const PageResponseReceiver::ReceivedPage& page,
        ZirovaCrypto::CryptoManager* crypto, VerifiedVersions* verified, const EditorKeys* keys);
    // The editor's key text as the ledger has it now; empty when it has none.
    QString ledgerKeyText(const QString& editorUserId);
    // The body, its hash and the signature, on any thread.
    static void examine(PeerVersion* version, ZirovaCrypto::CryptoManager* crypto, VerifiedVersions* verified);
    // The rights and version checks against what is held now; on Saved, *write holds what to store.
    Outcome conclude(const PeerVersion& version, PendingWrite* write);
    // Concludes an examined version whose turn has come.
    void concludeTaken(const PeerVersion& version);
    // Before pending takes the place of the page's newest version here: that version goes
    // into the page's history when another editor made it (newest wins, and nothing is lost).
    void keepReplacedVersion(const PendingWrite& pending);
    // Writes on a worker thread, in the next batch, after any write of the same page under way.
    void scheduleWrite(const PendingWrite& pending);
    // What this node holds of a page: the version under way or waiting, else the stored one.
    struct LocalCopy
    {
        QDateTime version; // invalid when there is none
        QString createdBy;
    };
    LocalCopy localCopy(const QString& communityId, const QString& pageId) const;
    // The checks every peer version passes, all on this thread; on Saved, *write holds what to store.
    Outcome checkPeerVersion(const QString& peerId, const QString& communityId, const QString& pageName,
        const QString& pageId, const QString& content, PendingWrite* write);
    // The stored page object of a version: the first author stays the page's creator.
    PendingWrite prepare(const QString& communityId, const QString& pageId, const QString& name,
        const QString& content, const PageVersionStamp& stamp, const QString& createdBy) const;
    // The signed-in user's version, signed and ready to be stored in *write.
    Outcome signLocalVersion(const QString& communityId, const QString& pageId, const QString& name,
        const QString& html, const QList<PageBlockAuthor>& authors, PendingWrite* write);
    // Writes before returning, after any write of the same page under way.
    bool write(const PendingWrite& pending);
    // Sends the versions waiting to the disk as one batch.
    void startBatch();
    void finishBatch(const QList<PendingWrite>& batch, const QList<bool>& written);
    static QString keyOf(const QString& communityId, const QString& pageId);

    QPointer<ContentManager> m_contentManager;
    QPointer<CommunityManager> m_communityManager;
    QPointer<PermissionManager> m_permissionManager;
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<BlockchainStorage> m_storage;
    ZirovaCrypto::CryptoManager* m_crypto;
    QPointer<PageResponseReceiver> m_receiver;
    QPointer<AttachmentTransferManager> m_transferManager;
    VerifiedVersions m_verifiedVersions;
    EditorKeys m_editorKeys;

    // Hashing and verifying take a processor each.
    QThreadPool m_examiners;
    ArrivalOrder<PeerVersion> m_taken;

    // One batch at a time goes to the disk from m_batches; its files are written on m_writers,
    // where they wait on the disk, not on a processor: more of them may wait at once than there
    // are cores.
    QThreadPool m_batches;
    QThreadPool m_writers;
    DurableFileBatch::StepCheck m_writeCheck;
    bool m_batchRunning = false;
    QHash<QString, PendingWrite> m_writing; // by page: the version in the batch under way
    QHash<QString, PendingWrite> m_nextWrites; // by page: the newest version waiting for the next batch
    QStringList m_nextOrder; // the pages of m_nextWrites, oldest first
    // By page: a peer's version newer than the user's save that waits in m_nextWrites. It goes
    // to the disk in the batch after that save's, so the user's save is written and reported
    // as such before the peer's version replaces it.
    QHash<QString, PendingWrite> m_afterWrites;
};
