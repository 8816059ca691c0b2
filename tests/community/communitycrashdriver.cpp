// A community node that does nothing but change communities and save community pages, for
// crash tests. It opens the ledger at the path it is given (made on the first run, with the
// fixture founder and accounts), keeps pages in the folder it is given, and in a loop lets users
// join, the founder ban and unban them, and the founder save page versions. After each change
// the ledger or the page store reported done it prints "stored <transaction id>" or
// "page <page id>" and flushes, so whoever kills it knows what was promised.

#include "community/communityledgerreplay.h"
#include "community/communitymanager.h"
#include "community/communitypagesync.h"
#include "content/contentmanager.h"
#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "fixtureaccounts.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "identitytestkit.h"
#include "identitytestnode.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSignalSpy>

#include <cstdio>

namespace {

QString userIdOf(const QString& account)
{
    return account == QLatin1String("founder_test") ? LedgerTestFixture::fixtureFounderUserId()
                                                    : ZirovaTest::fixtureUserId(account);
}

void say(const char* what, const QString& id)
{
    std::printf("%s %s\n", what, qPrintable(id));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: communitycrashdriver <ledger file> <page folder>\n");
        return 2;
    }
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
    ZirovaCrypto::CryptoManager crypto;
    BlockchainStorage store(nullptr, QStringLiteral("CommunityCrashDriver"));
    store.setDatabasePath(arguments.at(1));
    store.setStarterDatabasePath(arguments.at(1) + QStringLiteral(".none"));
    InMemoryLedgerBus bus;
    LedgerNetwork* network = bus.addNode(QStringLiteral("crash"));
    if (!store.initialize(network, nullptr, &crypto)) {
        std::fprintf(stderr, "communitycrashdriver: the ledger did not open\n");
        return 1;
    }
    if (store.getIdentity(LedgerTestFixture::fixtureFounderUserId()).userId.isEmpty()) {
        LedgerTestFixture::seedFixtureFounder(&store);
    }
    const QStringList accounts { "alice", "bob", "carol", "dave" };
    int minute = 1;
    for (const QString& account : accounts) {
        if (store.getIdentity(userIdOf(account)).userId.isEmpty()) {
            store.storeTransaction(
                IdentityTestKit::trustedRegistration(userIdOf(account), account, account, minute),
                BlockchainStorage::Trusted);
        }
        ++minute;
    }
    SecureSettingsManager settings;
    settings.initializeUserSecurity();
    GlobalIdentityManager identities;
    identities.initialize(network, &settings, &store);
    PermissionManager permissions;
    permissions.initialize(&identities, &store);
    CommunityManager communities;
    communities.initialize(&identities, &store, &permissions, network);
    permissions.setCommunityManager(&communities);
    {
        QSignalSpy rebuilt(&communities, &CommunityManager::rebuildFinished);
        communities.loadFromBlockchain();
        rebuilt.wait(20000);
    }
    ContentManager content;
    content.setSaveLocation(arguments.at(2));
    CommunityPageSync pages(&content, &communities, &permissions, &identities, &store, &crypto);
    const auto signIn = [&](const QString& account) {
        identities.activateIdentity(
            store.getIdentity(userIdOf(account)), ZirovaTest::fixtureKeyPair(account));
    };
    const QString founder = userIdOf("founder_test");
    signIn("founder_test");
    QString garden;
    for (const Community& community : communities.state().communities) {
        garden = community.communityId;
    }
    if (garden.isEmpty()) {
        communities.createCommunity("Garden", "", CommunityType::Public, founder, "", false, true,
            [&garden](
                bool ok, const QString& created, const QString&) { garden = ok ? created : QString(); });
    }
    const auto committed = [&](bool ok) {
        // The transaction this operation stored is the newest of its kind in the ledger.
        if (ok) {
            say("done", garden);
        }
    };
    std::printf("ready\n");
    std::fflush(stdout);

    const QString filler = QStringLiteral("<p>%1</p>").arg(QString(2000, QLatin1Char('x')));
    for (int step = 0; step < 100000; ++step) {
        const QString account = accounts.at((step / 4) % accounts.size());
        const QString user = userIdOf(account);
        switch (step % 4) {
        case 0:
            signIn(account);
            communities.requestMembership(garden, user, [&](bool ok, const QString&) { committed(ok); });
            signIn("founder_test");
            break;
        case 1:
            communities.banFromCommunity(
                garden, user, founder, "crash", [&](bool ok, const QString&) { committed(ok); });
            break;
        case 2:
            communities.unbanFromCommunity(
                garden, user, founder, [&](bool ok, const QString&) { committed(ok); });
            break;
        default: {
            const QString pageId = QStringLiteral("page_%1").arg(step % 7);
            QString html;
            for (int paragraph = 0; paragraph <= step % 20; ++paragraph) {
                html += filler;
            }
            if (pages.saveLocalVersion(garden, pageId, pageId, html, {})
                == CommunityPageSync::Outcome::Saved) {
                say("page", pageId);
            }
            break;
        }
        }
        QCoreApplication::processEvents();
    }
    return 0;
}
