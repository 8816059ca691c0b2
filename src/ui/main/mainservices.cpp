#include "ui/main/mainservices.h"

#include "community/communitymanager.h"
#include "community/communitypagesync.h"
#include "community/governancemanager.h"
#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/contentmanager.h"
#include "content/followmanager.h"
#include "content/networkpagetransport.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "identity/signedinuser.h"
#include "identity/signingkeystatus.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"
#include "overlay/overlaymanager.h"
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/localpasswordcheck.h"
#include "safety/parentalcontrolmanager.h"
#include "streaming/networkstreamtransport.h"
#include "streaming/streamconfigpreloader.h"
#include "streaming/streamrouter.h"
#include "ui/main/workspacelayoutmanager.h"
#include "update/changelogmanager.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"

#include <QDebug>
#include <QTimer>

namespace {

const QString Constructor = QStringLiteral("constructor");
const QString LedgerReady = QStringLiteral("ledger-ready");

// The public key the ledger holds for a user, PEM; what proves a peer's account.
QString ledgerPublicKey(BlockchainStorage* ledger, const QString& userId)
{
    if (!ledger || !ledger->isInitialized()) {
        return QString();
    }
    const QByteArray stored = ledger->getIdentity(userId).publicKey;
    if (stored.trimmed().startsWith("-----BEGIN")) {
        return QString::fromUtf8(stored);
    }
    const QByteArray decoded = QByteArray::fromBase64(stored);
    return decoded.trimmed().startsWith("-----BEGIN") ? QString::fromUtf8(decoded) : QString();
}

} // namespace

template<typename Service>
Service* MainServices::add(const QString& name, const QString& step, Service* service)
{
    m_entries.append(Entry { name, step, true, service });
    qDebug().noquote() << "[TileMainWindow]" << name << "created";
    return service;
}

void MainServices::addAbsent(const QString& name, const QString& step)
{
    m_entries.append(Entry { name, step, false, nullptr });
}

PageMessageTransport* MainServices::pageTransport() const
{
    return m_pageTransport.get();
}

QStringList MainServices::creationOrder() const
{
    QStringList names;
    for (const Entry& entry : m_entries) {
        if (entry.built && entry.instance) {
            names.append(entry.name);
        }
    }
    return names;
}

void MainServices::createFirstGroup(
    QObject* owner, const std::function<void(BlockchainAsyncCommandHandler*)>& beforeLedgerOpens)
{
    // The node's clock, read by every service below: set from the environment once per process.
    Clock::configureFromEnvironment();
    add(QStringLiteral("DataPathManager"), Constructor, DataPathManager::createInstance(owner));
    qDebug().noquote() << "[TileMainWindow] DataPathManager initialized";

    // The update and overlay managers live in libraries above the network layer; the network manager
    // creates it through this factory.
    NetworkServiceFactories factories;
    factories.updateManager
        = [](NetworkManager* network) -> UpdateService* { return new UpdateManager(network, network); };
    factories.overlayManager = [](NetworkManager* network) -> OverlayControl* { return new OverlayManager(network); };
    NetworkManager::setServiceFactories(factories);
    // The settings key is settled on a worker thread: nothing before the first window waits for it.
    NetworkManager::createInstance(owner, NetworkManager::KeyLoading::InBackground);
    networkManager = add(QStringLiteral("NetworkManager"), Constructor, NetworkManager::instance());
    secureSettings = networkManager->secureSettings();
    qDebug().noquote() << "[TileMainWindow] NetworkManager instance obtained:" << networkManager;

    contentManager = add(QStringLiteral("ContentManager"), Constructor, new ContentManager(owner));
    // The window's own version manager (no cryptography) answers the About dialog.
    versionManager = add(QStringLiteral("VersionManager"), Constructor, new VersionManager(owner));
    changelogManager = add(QStringLiteral("ChangelogManager"), Constructor, new ChangelogManager(owner));
    // The built-in release history, which the About dialog shows.
    changelogManager->initializeDefaultChangelog();
    layoutManager
        = add(QStringLiteral("WorkspaceLayoutManager"), Constructor, new WorkspaceLayoutManager(owner));

    qDebug().noquote() << "[TileMainWindow] Starting blockchain storage initialization";
    cryptoManager = add(QStringLiteral("CryptoManager"), Constructor, new ZirovaCrypto::CryptoManager(owner));
    qDebug().noquote() << "[TileMainWindow] Creating BlockchainStorage...";
    ledgerStore = add(QStringLiteral("BlockchainStorage"), Constructor, new BlockchainStorage(owner));
    BlockchainStorage* ledger = ledgerStore;
    // Peers' administrator commands are obeyed only for an administrator of the ledger's chain
    // of grants, asked at the moment of the command; refused while no permission manager exists.
    networkManager->setAdminVerifier([this](const QString& userId) {
        return permissionManager && permissionManager->isZirovaNetAdmin(userId);
    });
    networkManager->setAccountKeyLookup(
        [ledger](const QString& userId) { return ledgerPublicKey(ledger, userId); });
    // A peer's standing follows the key this ledger holds for its account: a proof made before
    // the key arrived is checked when it does, and a session proven under a key the ledger then
    // replaces loses its standing at once.
    QObject::connect(
        ledger, &BlockchainStorage::identityStored, networkManager, &NetworkManager::recheckSessionProofs);
    commandQueue = add(QStringLiteral("BlockchainAsyncCommandHandler"), Constructor,
        new BlockchainAsyncCommandHandler(owner));
    if (beforeLedgerOpens) {
        beforeLedgerOpens(commandQueue);
    }
    // The ledger opens on the event loop's first pass, once the constructor has started the
    // start-up decision's delay: its database work fills the second the user waits anyway
    // instead of coming before it. The decision waits for the ledger's report regardless.
    QTimer::singleShot(0, commandQueue, [this] {
        commandQueue->initialize(ledgerStore, networkManager, secureSettings, cryptoManager);
    });

    pageAttachmentManager
        = add(QStringLiteral("PageAttachmentManager"), Constructor, new PageAttachmentManager(owner));
    pageAttachmentManager->setDataDirectory(contentManager->getSaveLocation());
    attachmentTransferManager
        = add(QStringLiteral("AttachmentTransferManager"), Constructor, new AttachmentTransferManager(owner));
    attachmentTransferManager->setNetworkManager(networkManager);
    attachmentTransferManager->setAttachmentManager(pageAttachmentManager);
    qDebug().noquote() << "[TileMainWindow] AttachmentTransferManager initialized successfully";

    qDebug().noquote() << "[TileMainWindow] Initializing safety managers";
    contentPermissionManager = add(
        QStringLiteral("ContentPermissionManager"), Constructor, new ContentPermissionManager(owner));
    contentPermissionManager->initialize(secureSettings);
    ageVerificationManager
        = add(QStringLiteral("AgeVerificationManager"), Constructor, new AgeVerificationManager(owner));
    ageVerificationManager->initialize(contentPermissionManager);
    parentalControlManager
        = add(QStringLiteral("ParentalControlManager"), Constructor, new ParentalControlManager(owner));
    parentalControlManager->initialize(contentPermissionManager, ageVerificationManager);
    parentalControlManager->setSettingsStore(secureSettings);
    enhancedContentManager
        = add(QStringLiteral("EnhancedContentManager"), Constructor, new EnhancedContentManager(owner));
    enhancedContentManager->setSafetyManagers(contentPermissionManager, ageVerificationManager, parentalControlManager);
    enhancedContentManager->setBaseContentManager(contentManager);
    {
        // A parent proves a change to a child's protections with their own account password.
        const auto passwords = std::make_shared<LocalPasswordCheck>(secureSettings);
        contentPermissionManager->setPasswordCheck([passwords](const QString& userId, const QString& password) {
            return passwords->matches(userId, password);
        });
    }

    // The page store answers the peers' page requests through the network manager.
    m_pageTransport = std::make_shared<NetworkPageTransport>(networkManager);
    pageMessages = add(QStringLiteral("PageMessages"), Constructor,
        new PageMessages(m_pageTransport.get(), contentManager, nullptr, attachmentTransferManager, owner));
    NetworkPageTransport::registerHandlers(networkManager, pageMessages);
    // A community's pages reach only those the community admits; nobody until the
    // permission manager exists.
    pageMessages->responder().setCommunityAccessCheck(
        [this](const QString& userId, const QString& communityId) {
            return permissionManager && permissionManager->canViewCommunity(userId, communityId);
        });

    streamTransport = add(QStringLiteral("NetworkStreamTransport"), Constructor,
        new NetworkStreamTransport(networkManager, owner));
    streamRouter = add(QStringLiteral("StreamRouter"), Constructor, new StreamRouter(streamTransport, owner));
}

void MainServices::startServer(const ServerOptions& options)
{
    if (!networkManager) {
        return;
    }
    if (!networkManager->isStarted()) {
        // The node listens once it knows its own id and settings.
        QObject::connect(networkManager, &NetworkManager::started, networkManager,
            [this, options] { startServer(options); }, Qt::SingleShotConnection);
        return;
    }
    if (options.address.isNull()) {
        networkManager->setPortMappingEnabled(options.portMapping);
        networkManager->startServer(options.port);
        return;
    }
    networkManager->setPortMappingEnabled(false);
    networkManager->startServerOn(options.address, options.port);
}

void MainServices::createStreamPreloader(QObject* owner)
{
    streamPreloader
        = add(QStringLiteral("StreamConfigPreloader"), Constructor, new StreamConfigPreloader(owner));
    if (networkManager && !networkManager->isStarted()) {
        // The stream settings are encrypted: read once their key is settled.
        QObject::connect(networkManager, &NetworkManager::started, streamPreloader,
            [this] { streamPreloader->startPreloading(secureSettings); }, Qt::SingleShotConnection);
    } else {
        streamPreloader->startPreloading(networkManager ? secureSettings : nullptr);
    }
    qDebug().noquote() << "[TileMainWindow] Stream config preloader started";
}

void MainServices::createLedgerGroup(QObject* owner)
{
    if (m_ledgerGroupCreated) {
        return;
    }
    m_ledgerGroupCreated = true;
    identityManager = add(QStringLiteral("GlobalIdentityManager"), LedgerReady,
        identityManagerFactory ? identityManagerFactory(owner) : new GlobalIdentityManager(owner));
    identityManager->initialize(networkManager, secureSettings, ledgerStore);

    permissionManager = add(QStringLiteral("PermissionManager"), LedgerReady, new PermissionManager(owner));
    permissionManager->initialize(identityManager, ledgerStore);
    if (contentPermissionManager) {
        // Moderation rights follow the ledger's administrator chain, never a stored profile.
        GlobalIdentityManager* ledgerIdentities = identityManager;
        contentPermissionManager->setAdministratorCheck(
            [ledgerIdentities](const QString& userId) { return ledgerIdentities->verifyAdminPrivileges(userId); });
    }
    communityManager = add(QStringLiteral("CommunityManager"), LedgerReady, new CommunityManager(owner));
    communityManager->initialize(identityManager, ledgerStore, permissionManager, networkManager);
    permissionManager->setCommunityManager(communityManager);
    // The first rebuild on the next pass, once everything of this step exists.
    QTimer::singleShot(0, communityManager, &CommunityManager::loadFromBlockchain);
    communityPageSync = add(QStringLiteral("CommunityPageSync"), LedgerReady,
        new CommunityPageSync(contentManager, communityManager, permissionManager, identityManager, ledgerStore,
            cryptoManager, owner));
    communityPageSync->setTransferManager(attachmentTransferManager);
    if (pageMessages) {
        communityPageSync->attachReceiver(&pageMessages->receiver());
        // Community pages go to those the community lets see them, by their proven account.
        PermissionManager* permissions = permissionManager;
        pageMessages->responder().setCommunityAccessCheck(
            [permissions](const QString& userId, const QString& communityId) {
                return permissions->canViewCommunity(userId, communityId);
            });
    }
    governanceManager = add(QStringLiteral("GovernanceManager"), LedgerReady, new GovernanceManager(owner));
    governanceManager->initialize(
        identityManager, commandQueue, ledgerStore, permissionManager, communityManager, networkManager, cryptoManager);

    followManager = add(QStringLiteral("FollowManager"), LedgerReady, new FollowManager(owner));
    followManager->initialize(ledgerStore, identityManager, networkManager);
    GlobalIdentityManager* identities = identityManager;
    followManager->setCurrentUserIdSource([identities] { return identities->getCurrentIdentity().userId; });
    qDebug().noquote() << "[TileMainWindow] FollowManager initialized (data loading deferred)";

    contentCacheManager
        = add(QStringLiteral("ContentCacheManager"), LedgerReady, new ContentCacheManager(owner));
    if (pageMessages) {
        pageMessages->responder().setCacheManager(contentCacheManager);
        // Favourites and opened pages reach the cache by the download policy.
        contentCacheManager->setPageReceiver(&pageMessages->receiver());
    }
    qDebug().noquote() << "[TileMainWindow] ContentCacheManager initialized successfully";

    signedInUser = new SignedInUser(owner);
    QObject::connect(signedInUser, &SignedInUser::changed, owner,
        [this](const QString& userId) { applySignedInUser(userId); });
    // A key opened after the sign-in (an unlock) or dropped: peers must see the account, under
    // the id they knew it by, as soon as the node can prove it again.
    QObject::connect(identityManager, &GlobalIdentityManager::signingKeyChanged, owner, [this] {
        if (signedInUser && !signedInUser->userId().isEmpty()) {
            announceCurrentAccount();
        }
    });
    signingKeyStatus = new SigningKeyStatus(owner);
}

void MainServices::followSignedInUser()
{
    if (signedInUser) {
        signedInUser->attach(identityManager);
    }
    if (signingKeyStatus) {
        signingKeyStatus->attach(identityManager, ledgerStore);
    }
}

void MainServices::applySignedInUser(const QString& userId)
{
    if (contentManager) {
        contentManager->setCurrentUserId(userId);
    }
    if (ledgerStore) {
        ledgerStore->setLocalUserId(userId);
    }
    announceCurrentAccount();
}

void MainServices::announceCurrentAccount()
{
    if (!networkManager) {
        return;
    }
    if (!identityManager || !identityManager->hasValidIdentity()) {
        networkManager->clearAccountIdentity();
        return;
    }
    const QString userId = identityManager->getCurrentIdentity().userId;
    const ZirovaCrypto::KeyPair key = identityManager->currentKeyPair();
    // Without its signing key (signed in on a machine that holds none) the node cannot prove
    // the account, so it goes on announcing the node id and peers treat it as unverified.
    if (userId.isEmpty() || !key.isValid() || !networkManager->setAccountIdentity(userId, key)) {
        qInfo().noquote() << "[TileMainWindow] The signed-in account has no usable signing key here;"
                          << "peers see this node unverified";
        networkManager->clearAccountIdentity();
    }
}

void MainServices::tearDown()
{
    // The command queue first: nothing may reach the ledger store while it closes.
    if (commandQueue) {
        commandQueue->shutdown();
    }
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        if (!it->instance || it->name == QLatin1String("NetworkManager")
            || it->name == QLatin1String("DataPathManager")) {
            continue;
        }
        delete it->instance.data();
    }
    m_pageTransport.reset();
    NetworkManager::destroyInstance();
    networkManager = nullptr;
    secureSettings = nullptr;
    contentManager = nullptr;
    layoutManager = nullptr;
    cryptoManager = nullptr;
    ledgerStore = nullptr;
    commandQueue = nullptr;
    pageAttachmentManager = nullptr;
    attachmentTransferManager = nullptr;
    contentPermissionManager = nullptr;
    ageVerificationManager = nullptr;
    parentalControlManager = nullptr;
    enhancedContentManager = nullptr;
    pageMessages = nullptr;
    streamTransport = nullptr;
    streamRouter = nullptr;
    streamPreloader = nullptr;
    identityManager = nullptr;
    permissionManager = nullptr;
    communityManager = nullptr;
    communityPageSync = nullptr;
    followManager = nullptr;
    contentCacheManager = nullptr;
}
