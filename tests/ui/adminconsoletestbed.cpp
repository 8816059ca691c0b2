/*
 * Sets up what an admin console window needs: a test machine with accounts, permissions, a command
 * queue and scripted prompts. start() must succeed before openConsole(), which passes pointers to
 * all of these to the window.
 */
#include "adminconsoletestbed.h"

#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"

const QString AdminConsoleTestBed::Carol = QStringLiteral("ca40100000000003");
const QString AdminConsoleTestBed::Dave = QStringLiteral("da4e000000000004");

QString AdminConsoleTestBed::founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

bool AdminConsoleTestBed::start(LoopbackNode* loopback)
{
    // Only borrowed: stop() does not release it, so it must outlive the console.
    network = loopback;
    machine = std::make_unique<AccountTestMachine>();
    if (!machine->isReady()) {
        return false;
    }
    BlockchainStorage* store = machine->store();
    // Stores Carol and Dave as trusted registrations, so that both are known before permissions
    // and queue are initialised on this store.
    if (!store->storeTransaction(
            IdentityTestKit::trustedRegistration(Carol, QStringLiteral("carol"), QStringLiteral("carol"), 1),
            BlockchainStorage::Trusted)
        || !store->storeTransaction(
            IdentityTestKit::trustedRegistration(Dave, QStringLiteral("dave"), QStringLiteral("dave"), 2),
            BlockchainStorage::Trusted)) {
        return false;
    }
    permissions = std::make_unique<PermissionManager>();
    permissions->initialize(&machine->manager(), store);
    queue = std::make_unique<BlockchainAsyncCommandHandler>();
    queue->initialize(store, nullptr, nullptr, nullptr);
    prompts = ScriptedAdminPrompts();
    return queue->isInitialized() && machine->node().signInAsFounder();
}

void AdminConsoleTestBed::stop()
{
    // Takes things down in reverse order of creation, because the console points to the queue and
    // permissions, and all of them to the machine.
    console.reset();
    queue.reset();
    permissions.reset();
    machine.reset();
}

ZirovaNetAdminWindow& AdminConsoleTestBed::openConsole()
{
    console = std::make_unique<ZirovaNetAdminWindow>(nullptr, &prompts);
    console->initialize(&machine->manager(), machine->store(), queue.get(), &network->manager(), permissions.get());
    console->show();
    return *console;
}
