#pragma once

#include <QHostAddress>
#include <QStringList>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class AgeVerificationManager;
class AttachmentTransferManager;
class BlockchainAsyncCommandHandler;
class BlockchainStorage;
class CommunityManager;
class CommunityPageSync;
class ContentCacheManager;
class ContentManager;
class ContentPermissionManager;
class EnhancedContentManager;
class FollowManager;
class ChangelogManager;
class GovernanceManager;
class VersionManager;
class GlobalIdentityManager;
class NetworkManager;
class NetworkPageTransport;
class NetworkStreamTransport;
class PageMessageTransport;
class PageMessages;
class PageAttachmentManager;
class ParentalControlManager;
class PermissionManager;
class SignedInUser;
class SigningKeyStatus;
class SecureSettingsManager;
class StreamConfigPreloader;
class StreamRouter;
class WorkspaceLayoutManager;

namespace ZirovaCrypto {
class CryptoManager;
}

// The long-lived services of the process, created by the main window in a fixed order and
// taken apart in the reverse order: the windows first (by the main window), then every service
// that holds a pointer to the network manager, then the network manager itself.
//
// Services of subsystems that this build does not contain are listed too, as not built, so the
// composition can be checked row by row. Every created service is a QObject child of the owner
// given to createFirstGroup.
class MainServices
{
public:
    // One row of the composition: which service, in which step, and whether it now exists.
    struct Entry
    {
        QString name;
        QString step; // "constructor" or "ledger-ready"
        bool built = true; // false: its subsystem is not part of this build
        QPointer<QObject> instance;
    };

    // Where the peer server listens. A null address listens on every address of the default
    // port (54321) and asks the router for a mapping, as the application does.
    struct ServerOptions
    {
        QHostAddress address;
        quint16 port = 0;
        bool portMapping = true;
    };

    MainServices() = default;
    MainServices(const MainServices&) = delete;
    MainServices& operator=(const MainServices&) = delete;

    // Constructor steps 3 to 12: data paths, the network manager, the content, layout, crypto,
    // ledger, attachment and streaming services. The command queue opens the ledger store on
    // the event loop's next pass, not here; the queue's initializationComplete must be
    // connected by the caller, hence the hook, called right after the queue is created.
    void createFirstGroup(
        QObject* owner, const std::function<void(BlockchainAsyncCommandHandler*)>& beforeLedgerOpens);
    // The ledger-ready step: identities, permissions, follows and the content cache.
    void createLedgerGroup(QObject* owner);
    // The stream settings preloader, last of the constructor; it preloads once the network
    // manager has started.
    void createStreamPreloader(QObject* owner);
    // At once when the network manager has started, else as soon as it has.
    void startServer(const ServerOptions& options);
    // Hands the signed-in account (its id and signing key) to the network manager, so peers
    // can verify who this node speaks for; announces the node id again when nobody is signed in.
    void announceCurrentAccount();
    // Starts following the identity manager's sign-ins and sign-outs (signedInUser), the one
    // already made included, and whether the node can sign (signingKeyStatus); every per-user
    // service follows from then on. Call once whoever else follows them is connected.
    void followSignedInUser();
    // Every service in the reverse order of creation, the network manager last.
    void tearDown();

    bool ledgerGroupCreated() const { return m_ledgerGroupCreated; }
    const QList<Entry>& entries() const { return m_entries; }
    // The node's own identity and peer sends as the page messages see them.
    PageMessageTransport* pageTransport() const;
    // Names of the services in the order they were created (built ones only).
    QStringList creationOrder() const;

    // Makes the identity manager of the ledger-ready step (a plain GlobalIdentityManager when
    // empty); a test hands out its own so registrations use fixture keys.
    std::function<GlobalIdentityManager*(QObject* owner)> identityManagerFactory;

    NetworkManager* networkManager = nullptr;
    SecureSettingsManager* secureSettings = nullptr; // the network manager's own
    ContentManager* contentManager = nullptr;
    VersionManager* versionManager = nullptr;
    ChangelogManager* changelogManager = nullptr;
    WorkspaceLayoutManager* layoutManager = nullptr;
    ZirovaCrypto::CryptoManager* cryptoManager = nullptr;
    BlockchainStorage* ledgerStore = nullptr;
    BlockchainAsyncCommandHandler* commandQueue = nullptr;
    PageAttachmentManager* pageAttachmentManager = nullptr;
    AttachmentTransferManager* attachmentTransferManager = nullptr;
    ContentPermissionManager* contentPermissionManager = nullptr;
    AgeVerificationManager* ageVerificationManager = nullptr;
    ParentalControlManager* parentalControlManager = nullptr;
    EnhancedContentManager* enhancedContentManager = nullptr;
    PageMessages* pageMessages = nullptr;
    NetworkStreamTransport* streamTransport = nullptr;
    StreamRouter* streamRouter = nullptr;
    StreamConfigPreloader* streamPreloader = nullptr;

    GlobalIdentityManager* identityManager = nullptr;
    PermissionManager* permissionManager = nullptr;
    CommunityManager* communityManager = nullptr;
    CommunityPageSync* communityPageSync = nullptr;
    GovernanceManager* governanceManager = nullptr;
    FollowManager* followManager = nullptr;
    ContentCacheManager* contentCacheManager = nullptr;
    // Who is signed in (made with the ledger-ready step; not a row of the composition).
    SignedInUser* signedInUser = nullptr;
    // Whether this node is a validator whose signing key is locked (made with signedInUser).
    SigningKeyStatus* signingKeyStatus = nullptr;

private:
    void applySignedInUser(const QString& userId);

    template<typename Service> Service* add(const QString& name, const QString& step, Service* service);
    void addAbsent(const QString& name, const QString& step);

    QList<Entry> m_entries;
    std::shared_ptr<NetworkPageTransport> m_pageTransport;
    bool m_ledgerGroupCreated = false;
};
