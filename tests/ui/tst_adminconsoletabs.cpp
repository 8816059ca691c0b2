// The administration console's other tabs under the offscreen platform: password resets,
// ledger checks run off the GUI thread (a corrupted block is found by Validate and Diagnose),
// the transactions table ("Confirmed" only in a block), kicks and announcements that arrive
// signed inside the encrypted session (an ordinary user's do nothing), validator actions that
// are announced signed, the exports and release keys written whole, and the tables' workers
// against a ledger store that closes (shut-down).

#include "accounttestmachine.h"
#include "adminconsoletestbed.h"
#include "fixtureaccounts.h"
#include "identity/permissionmanager.h"
#include "identity/resettokenmatch.h"
#include "identitytestkit.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/ledgerschema.h"
#include "ledger/proofofauthority.h"
#include "ledger/validator.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "scriptedadminprompts.h"
#include "shownwidgets.h"
#include "sqltestconnection.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminledgertab.h"
#include "ui/admin/adminnetworktab.h"
#include "ui/admin/adminpasswordresetstab.h"
#include "ui/admin/adminsystemtab.h"
#include "ui/admin/admintransactionstable.h"
#include "ui/admin/adminuserstab.h"
#include "ui/admin/adminvalidatorstab.h"
#include "ui/admin/zirovanetadminwindow.h"
#include "update/releasekeywriter.h"
#include "zirovatest.h"

#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>

#include <atomic>
#include <memory>

#include <sys/stat.h>

namespace {

const QString Carol = QStringLiteral("ca40100000000003");
const QString Dave = QStringLiteral("da4e000000000004");

QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

int modeOf(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777) : -1;
}

QStringList column(const QTableWidget* table, int index)
{
    QStringList cells;
    for (int row = 0; row < table->rowCount(); ++row) {
        cells << (table->item(row, index) ? table->item(row, index)->text() : QString());
    }
    return cells;
}

bool selectRow(QTableWidget* table, int column, const QString& text)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, column) && table->item(row, column)->text() == text) {
            table->setCurrentCell(row, 0);
            table->selectRow(row);
            return true;
        }
    }
    return false;
}

// A validator update signed the way the console signs one, with a fixture account's key: over
// "action|validatorId|adminId" and over the whole message.
QJsonObject validatorUpdateSignedBy(QJsonObject update, const QString& adminId, const QString& keyName)
{
    ZirovaCrypto::CryptoManager crypto;
    const ZirovaCrypto::KeyPair key = ZirovaTest::fixtureKeyPair(keyName);
    update.insert(QStringLiteral("adminId"), adminId);
    update.insert(QStringLiteral("signedAt"), QDateTime::currentMSecsSinceEpoch());
    const QString action = update.value(QLatin1String("action")).toString() + QLatin1Char('|')
        + update.value(QLatin1String("validatorId")).toString() + QLatin1Char('|') + adminId;
    update.insert(QStringLiteral("messageSignature"),
        crypto.signString(QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(update)), key).signature);
    update.insert(QStringLiteral("signature"), crypto.signString(action, key).signature);
    update.insert(QStringLiteral("type"), QStringLiteral("validator_update"));
    return update;
}

// A second real node that knows the founder's key, dialled by the console's node.
struct SecondNode
{
    explicit SecondNode(const QString& account = QStringLiteral("bob"))
        : network(account)
    { }

    LedgerTestFixture ledgers;
    LoopbackNode network;
    std::unique_ptr<IdentityTestNode> node;

    bool start(LoopbackNode& console)
    {
        const QString founderKey = ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test")).publicKey;
        network.manager().setAccountKeyLookup([founderKey](const QString& userId) {
            return userId == founder() ? founderKey : ZirovaTest::fixtureAccountPublicKey(userId);
        });
        node = std::make_unique<IdentityTestNode>(ledgers, QStringLiteral("other"), &network.manager());
        if (!node->isReady()) {
            return false;
        }
        console.dial(network);
        return console.waitForPeer(network.userId(), true) && network.waitForPeer(founder(), true);
    }
};

// The console's validators table, filled afresh with its first row selected.
struct ValidatorsTable
{
    ZirovaNetAdminWindow& console;

    bool select()
    {
        QSignalSpy filled(&console.validatorsTab(), &AdminValidatorsTab::validatorsPopulated);
        console.validatorsTab().populateValidatorsTable();
        if (!filled.wait(5000) || console.form()->validatorsTable->rowCount() < 1) {
            return false;
        }
        console.form()->validatorsTable->selectRow(0);
        return true;
    }
};

QString voteSignedWith(const QString& proposalId, const QString& validatorId, const QString& keyName)
{
    ZirovaCrypto::CryptoManager crypto;
    return crypto
        .signString(ProofOfAuthority::voteText(proposalId, QStringLiteral("00ab"), validatorId),
            ZirovaTest::fixtureKeyPair(keyName))
        .signature;
}

} // namespace

class TestAdminConsoleTabs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void passwordResetApprovalShowsTheTokenOnce();
    void corruptedBlockIsFoundByValidateAndDiagnose();
    void rebuildsLeaveTheStoreToItsOwnThread();
    void confirmedMeansInABlock();
    void kicksAndAnnouncementsArriveSignedAndEncrypted();
    void ordinaryUsersSendNothing();
    void validatorActionsAreSignedAndRefusedWhenReplayed();
    void rotatedKeyReplacesTheOldOneOnOtherNodes();
    void newPeersGetTheSignedUpdatesPassedOn();
    void releaseKeysReadBackWithThePassphrase();
    void unwritableFolderLeavesNoPartialFile();
    void emergencyControlsClaimNothing();
    void systemTabShowsTheStoredSchemaVersion();
    void closedStoreFillsNoTable_data();
    void closedStoreFillsNoTable();
    void shutDownWaitsForTheLedgerCheckUnderWay();
    void everyRowReadsAgainstItsOwnBackground_data();
    void everyRowReadsAgainstItsOwnBackground();
    void everyTabReadsWhole();
    void tablesTakeNoTyping();

private:
    void openConsole();
    void cutBlocks();
    // Carol's pending reset request, stored in the console's ledger.
    BlockchainStorage::PasswordResetRequest storeCarolsResetRequest();
    // Refills one table afresh; the rows its fill reports, -1 when none came.
    int refillRows(const QString& table);

    std::unique_ptr<LoopbackNode> m_network;
    AdminConsoleTestBed m_bed;
};

void TestAdminConsoleTabs::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestAdminConsoleTabs::init()
{
    // The console's node speaks for the founder's account.
    m_network = std::make_unique<LoopbackNode>();
    QVERIFY(m_network->manager().setAccountIdentity(founder(), ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test"))));
    QVERIFY(m_bed.start(m_network.get()));
}

void TestAdminConsoleTabs::cleanup()
{
    m_bed.stop();
    m_network.reset();
}

void TestAdminConsoleTabs::openConsole()
{
    m_bed.openConsole().systemTab().showKeysDialog = false;
}

void TestAdminConsoleTabs::cutBlocks()
{
    // The founder cuts the blocks while the network has no validator.
    BlockchainStorage* store = m_bed.machine->store();
    store->setLocalUserId(founder());
    store->setLocalValidatorKeyPair(ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test")));
    QVERIFY(m_bed.permissions->grantZirovaNetAdmin(founder(), Carol, QStringLiteral("helper")));
    store->processPendingTransactions();
    QVERIFY(m_bed.permissions->revokeZirovaNetAdmin(founder(), Carol, QStringLiteral("done")));
    store->processPendingTransactions();
    QVERIFY(store->getBlockchainHeight() >= 2);
}

BlockchainStorage::PasswordResetRequest TestAdminConsoleTabs::storeCarolsResetRequest()
{
    BlockchainStorage::PasswordResetRequest request;
    request.requestId = QStringLiteral("RESET_REQ_carol_1760000000");
    request.username = QStringLiteral("carol");
    request.requestTimestamp = 1760000000;
    request.status = QStringLiteral("pending");
    // Filed from Dave's computer, which never held Carol's account.
    request.requestedFrom = Dave + QStringLiteral("::d1e2d3e4");
    request.accountOnRequestingNode = 0;
    if (!m_bed.machine->store()->storePasswordResetRequest(request)) {
        return {};
    }
    return request;
}

void TestAdminConsoleTabs::passwordResetApprovalShowsTheTokenOnce()
{
    const BlockchainStorage::PasswordResetRequest request = storeCarolsResetRequest();
    QVERIFY(!request.requestId.isEmpty());
    openConsole();
    QTableWidget* table = m_bed.console->form()->passwordResetTable;
    QTRY_COMPARE(column(table, 0), QStringList { request.requestId });
    QCOMPARE(column(table, 5), QStringList { QStringLiteral("dave's node, device d1e2d3e4") });
    QCOMPARE(column(table, 6), QStringList { QStringLiteral("No, never") });
    // Every cell can be read whole, however narrow its column.
    for (int each = 0; each < table->columnCount(); ++each) {
        QCOMPARE(table->item(0, each)->toolTip(), table->item(0, each)->text());
    }
    QVERIFY(!m_bed.console->form()->approveResetRequestButton->isEnabled());
    QVERIFY(selectRow(table, 0, request.requestId));
    QVERIFY(m_bed.console->form()->approveResetRequestButton->isEnabled());

    m_bed.prompts.answers = { QStringLiteral("yes"), QStringLiteral("copy") };
    m_bed.prompts.shown.clear();
    m_bed.console->passwordResetsTab().onApproveResetRequest();
    // The token's slow derivation runs off the window's thread: the console answers meanwhile,
    // and no second click can make a second token.
    QCOMPARE(m_bed.prompts.titles(), QStringList { QStringLiteral("Approve Password Reset") });
    QVERIFY(!m_bed.console->form()->approveResetRequestButton->isEnabled());
    QVERIFY(!m_bed.console->form()->generateResetTokenButton->isEnabled());
    // One question, then the token: nothing asks or tells a second time.
    QTRY_COMPARE_WITH_TIMEOUT(m_bed.prompts.titles(),
        (QStringList { QStringLiteral("Approve Password Reset"), QStringLiteral("Password Reset Token Generated") }),
        60000);
    QVERIFY(m_bed.console->form()->generateResetTokenButton->isEnabled());
    QVERIFY(m_bed.prompts.last().text.startsWith(QStringLiteral("Password reset approved for: carol")));
    const QString token = QGuiApplication::clipboard()->text();
    QVERIFY(token.startsWith(QLatin1String("RESET-")));
    QCOMPARE(m_bed.machine->store()->getPasswordResetRequest(request.requestId).status, QStringLiteral("approved"));
    // The token is held under its key's hash, found by its key (a slow derivation) only.
    const QList<BlockchainStorage::PasswordResetToken> held
        = m_bed.machine->store()->getPasswordResetTokensForUser(QStringLiteral("carol"), 10);
    QCOMPARE(held.size(), 1);
    const ResetTokenMatch match = ResetTokenMatch::find(held, token);
    QVERIFY(match.found());
    const QString tokenHash = match.record.tokenHash;
    // The table now lists the token, not the request.
    QTRY_COMPARE(column(table, 3), QStringList { QStringLiteral("active_token") });

    // Approving it again is refused.
    QVERIFY(selectRow(table, 3, QStringLiteral("active_token")));
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->passwordResetsTab().onApproveResetRequest();
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Invalid Request"));

    // Once the token is used the request stays listed with its status, and so does a denied one.
    QVERIFY(m_bed.machine->store()->markTokenAsUsed(tokenHash));
    BlockchainStorage::PasswordResetRequest denied = request;
    denied.requestId = QStringLiteral("RESET_REQ_dave_1760000100");
    denied.username = QStringLiteral("dave");
    denied.requestTimestamp = 1760000100;
    QVERIFY(m_bed.machine->store()->storePasswordResetRequest(denied));
    QVERIFY(m_bed.machine->store()->updatePasswordResetRequestStatus(
        denied.requestId, QStringLiteral("denied"), QStringLiteral("founder"), QStringLiteral("unknown caller")));
    m_bed.console->passwordResetsTab().onRefreshPasswordResets();
    QTRY_COMPARE(column(table, 0), (QStringList { denied.requestId, request.requestId }));
    QCOMPARE(column(table, 3), (QStringList { QStringLiteral("denied"), QStringLiteral("approved") }));
    // A request answered is only viewed, never approved or denied again; it says who answered.
    const QString founderName = m_bed.machine->store()->getIdentity(founder()).username;
    QCOMPARE(column(table, 4), (QStringList { QStringLiteral("founder"), founderName }));
    QVERIFY(selectRow(table, 3, QStringLiteral("denied")));
    QVERIFY(m_bed.console->form()->viewResetRequestButton->isEnabled());
    QVERIFY(!m_bed.console->form()->approveResetRequestButton->isEnabled());
    QVERIFY(!m_bed.console->form()->denyResetRequestButton->isEnabled());
    // Nothing is cut: each column is as wide as its longest text.
    for (int each = 0; each < table->columnCount() - 1; ++each) {
        QVERIFY2(table->columnWidth(each) >= table->fontMetrics().horizontalAdvance(table->item(0, each)->text()),
            qPrintable(table->item(0, each)->text()));
    }
}

void TestAdminConsoleTabs::corruptedBlockIsFoundByValidateAndDiagnose()
{
    cutBlocks();
    openConsole();
    AdminLedgerTab& ledger = m_bed.console->ledgerTab();
    QSignalSpy finished(&ledger, &AdminLedgerTab::operationFinished);

    m_bed.console->ledgerTab().onDiagnoseBlockchain();
    QVERIFY(ledger.isBusy()); // the check runs on a worker; the window goes on
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(1).toBool(), true);
    QCOMPARE(m_bed.console->form()->chainHealthValue->text(), QStringLiteral("Healthy"));

    {
        SqlTestConnection db(m_bed.machine->ledgerPath());
        // A changed header: its stored hash no longer matches, nor does the next block's link.
        QVERIFY(db.exec(QStringLiteral("UPDATE blocks SET data = json_set(data, '$.timestamp', "
                                       "'2030-01-01T00:00:00.000Z') WHERE number = 1")));
    }
    m_bed.console->ledgerTab().onValidateChain();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(0).toString(), QStringLiteral("Validate Chain"));
    QCOMPARE(finished.last().at(1).toBool(), false);
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Validation Failed"));

    m_bed.console->ledgerTab().onDiagnoseBlockchain();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(1).toBool(), false);
    QCOMPARE(m_bed.prompts.last().kind, QStringLiteral("warning"));
    QVERIFY2(m_bed.prompts.last().text.contains(QLatin1String("Hash Mismatches (")), qPrintable(m_bed.prompts.last().text));
    QVERIFY2(m_bed.prompts.last().text.contains(QStringLiteral("Overall Status: CORRUPT")), qPrintable(m_bed.prompts.last().text));
    QCOMPARE(m_bed.console->form()->chainHealthValue->text(), QStringLiteral("Issues Detected"));
    // The statistics refresh keeps what the last check found.
    m_bed.console->ledgerTab().updateBlockchainStats();
    QTest::qWait(200);
    QCOMPARE(m_bed.console->form()->chainHealthValue->text(), QStringLiteral("Issues Detected"));

    // Repairing asks first, naming what it destroys; No changes nothing.
    m_bed.prompts.answers = { QStringLiteral("no") };
    m_bed.console->ledgerTab().onRepairBlockchainHashes();
    QVERIFY(m_bed.prompts.last().text.contains(QLatin1String("REWRITES STORED EVIDENCE")));
    QVERIFY(!m_bed.machine->store()->diagnoseBlockchain().valid);
}

// The rebuild re-cuts the chain on a worker and the nuclear rebuild swaps a fresh ledger in,
// yet the store's connection, timers and pool stay its own thread's: nothing complains of a
// wrong thread, the GUI thread goes on writing through its connection, and the old ledger's
// users are forgotten.
void TestAdminConsoleTabs::rebuildsLeaveTheStoreToItsOwnThread()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("another thread|does not belong to the calling thread")));
    cutBlocks();
    BlockchainStorage* store = m_bed.machine->store();
    // One registration waits in the pool (no key cut its block), so the block timer runs
    // while the chain is re-cut.
    store->setLocalValidatorKeyPair({});
    QVERIFY(store->storeTransaction(IdentityTestKit::signedRegistration(ZirovaTest::fixtureKeyPair(QStringLiteral("erin")),
                                        QStringLiteral("e41e000000000005"), QStringLiteral("erin")),
        BlockchainStorage::ValidateAndEnqueue));
    QTest::qWait(50);
    QVERIFY(!store->getPendingTransactions(1).isEmpty());
    store->setLocalValidatorKeyPair(ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test")));
    QVERIFY(m_bed.machine->manager().resolveUserIdentity(Carol));
    openConsole();
    AdminLedgerTab& ledger = m_bed.console->ledgerTab();
    QSignalSpy finished(&ledger, &AdminLedgerTab::operationFinished);

    m_bed.prompts.answers = { QStringLiteral("yes"), QStringLiteral("YES") };
    ledger.onRebuildBlockchain();
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.last().at(0).toString(), QStringLiteral("Rebuild Chain"));
    QVERIFY(finished.last().at(1).toBool());
    QTRY_VERIFY(store->getPendingTransactions(1).isEmpty());
    QVERIFY(store->diagnoseBlockchain().valid);

    // Without a key to sign blocks with the rebuild fails, and the nuclear rebuild is taken.
    store->setLocalValidatorKeyPair({});
    m_bed.prompts.answers = { QStringLiteral("yes"), QStringLiteral("YES"), QStringLiteral("0") };
    ledger.onRebuildBlockchain();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && finished.last().at(0).toString() == QStringLiteral("Nuclear Rebuild"), 30000);
    QVERIFY2(finished.last().at(1).toBool(), qPrintable(m_bed.prompts.last().text));
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Nuclear Rebuild Complete"));

    QVERIFY(store->isInitialized());
    QVERIFY(QSqlDatabase::database(store->connectionName(), false).isValid());
    QVERIFY(store->getIdentity(Carol).userId.isEmpty());
    QVERIFY(!m_bed.machine->manager().resolveUserIdentity(Carol));
    BlockchainStorage::PasswordResetRequest request;
    request.requestId = QStringLiteral("RESET_REQ_dave_1760000000");
    request.username = QStringLiteral("dave");
    request.requestTimestamp = 1760000000;
    request.status = QStringLiteral("pending");
    QVERIFY(store->storePasswordResetRequest(request));
    QCOMPARE(store->getPasswordResetRequest(request.requestId).username, QStringLiteral("dave"));
}

void TestAdminConsoleTabs::confirmedMeansInABlock()
{
    cutBlocks();
    // One more signed change that no block carries yet. The store still holds the key it cut
    // the blocks with and block attempts it queued back then, which would put any change
    // pooled by the time they run into a block (before or after the table loads): without the
    // key it can cut none.
    m_bed.machine->store()->setLocalValidatorKeyPair({});
    QVERIFY(m_bed.permissions->grantZirovaNetAdmin(founder(), Dave, QStringLiteral("pending one")));
    openConsole();
    QSignalSpy populated(&m_bed.console->transactionsTable(), &AdminTransactionsTable::populated);
    QVERIFY(populated.wait(5000) || populated.size() > 0);
    QTableWidget* table = m_bed.console->form()->transactionsTable;
    // The grant to Dave is signed but in no block yet; the changes to Carol are in blocks.
    QStringList carol;
    QStringList dave;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (!table->item(row, 1)->text().startsWith(QLatin1String("User Update"))) {
            continue;
        }
        const QString to = table->item(row, 3)->text();
        (to.contains(Dave) ? dave : to.contains(Carol) ? carol : dave) << table->item(row, 5)->text();
    }
    QCOMPARE(dave, QStringList { QStringLiteral("Pending") });
    QCOMPARE(carol, (QStringList { QStringLiteral("Confirmed"), QStringLiteral("Confirmed") }));
    QVERIFY(table->item(0, 0)->toolTip().startsWith(QLatin1String("Transaction ID: ")));
    QCOMPARE(AdminTransactionsTable::getTransactionTypeString(ZirovaBlockchain::TransactionType(12)),
        QStringLiteral("Moderator Revocation"));
    for (int kind : { 0, 9, 22, 29 }) {
        QCOMPARE(AdminTransactionsTable::getTransactionTypeString(ZirovaBlockchain::TransactionType(kind)),
            QStringLiteral("Unknown"));
    }
}

void TestAdminConsoleTabs::kicksAndAnnouncementsArriveSignedAndEncrypted()
{
    LoopbackNode peer(QStringLiteral("bob"));
    const QString founderKey = ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test")).publicKey;
    peer.manager().setAccountKeyLookup([founderKey](const QString& userId) {
        return userId == founder() ? founderKey : ZirovaTest::fixtureAccountPublicKey(userId);
    });
    peer.manager().setAdminVerifier([](const QString& userId) { return userId == founder(); });
    QSignalSpy announcements(&peer.manager(), &NetworkManager::adminAnnouncementReceived);
    QSignalSpy kicks(&peer.manager(), &NetworkManager::adminKickReceived);
    m_network->dial(peer);
    QVERIFY(peer.waitForPeer(founder(), true));
    QVERIFY(m_network->waitForPeer(peer.userId(), true));
    QTRY_VERIFY(m_network->manager().isSessionEncrypted(peer.userId()));
    openConsole();

    m_bed.console->form()->announcementEdit->setPlainText(QStringLiteral("Maintenance at noon"));
    m_bed.console->form()->announcementPriorityCombo->setCurrentIndex(2);
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->networkTab().onSendAnnouncement();
    QCOMPARE(m_bed.prompts.shown.at(m_bed.prompts.shown.size() - 2).text,
        QStringLiteral("Send the following announcement with high priority?\n\nMaintenance at noon"));
    QTRY_COMPARE(announcements.size(), 1);
    QCOMPARE(announcements.first().at(0).toString(), QStringLiteral("Maintenance at noon"));
    QCOMPARE(announcements.first().at(1).toString(), QStringLiteral("high"));
    QVERIFY(m_bed.console->form()->announcementEdit->toPlainText().isEmpty());

    m_bed.console->networkTab().populatePeersTable();
    QTableWidget* peers = m_bed.console->form()->peersTable;
    QVERIFY(selectRow(peers, 0, peer.userId()));
    // The peer is on loopback: the console, like the peers window, says how this node reaches it.
    QCOMPARE(peers->item(peers->currentRow(), 3)->text(), QStringLiteral("LAN"));
    // And where it is: the address of its link, not "Unknown".
    QCOMPARE(peers->item(peers->currentRow(), 2)->text(), QStringLiteral("127.0.0.1"));
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->networkTab().onKickPeer();
    QCOMPARE(m_bed.prompts.last().text, QStringLiteral("Peer %1 has been kicked from the network.").arg(peer.userId()));
    QTRY_COMPARE(kicks.size(), 1);
    // The connection closes about a second later.
    QTRY_VERIFY_WITH_TIMEOUT(!m_network->manager().isPeerConnected(peer.userId()), 5000);
}

void TestAdminConsoleTabs::ordinaryUsersSendNothing()
{
    LoopbackNode peer(QStringLiteral("bob"));
    peer.manager().setAdminVerifier([](const QString& userId) { return userId == founder(); });
    QSignalSpy announcements(&peer.manager(), &NetworkManager::adminAnnouncementReceived);
    m_network->dial(peer);
    QVERIFY(m_network->waitForPeer(peer.userId(), true));
    QVERIFY(m_bed.machine->node().signIn(Dave, QStringLiteral("dave")));
    openConsole();
    m_bed.prompts.answers = { QStringLiteral("hello all"), QStringLiteral("yes") };
    m_bed.console->networkTab().onBroadcastMessage();
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Access Denied"));
    QTest::qWait(300);
    QCOMPARE(announcements.size(), 0);
}

void TestAdminConsoleTabs::validatorActionsAreSignedAndRefusedWhenReplayed()
{
    // A second real node, told of the founder, receives what the console announces.
    SecondNode second;
    QVERIFY(second.start(*m_network));
    LoopbackNode& otherNetwork = second.network;
    IdentityTestNode& other = *second.node;

    openConsole();
    QSignalSpy updates(&otherNetwork.manager(), &NetworkManager::validatorUpdateReceived);
    m_bed.prompts.answers = { QStringLiteral("yes") };
    GlobalIdentity founderIdentity = m_bed.machine->store()->getIdentity(founder());
    m_bed.console->validatorsTab().onPromoteToValidator(founder(), founderIdentity);
    QVERIFY2(m_bed.prompts.last().text.startsWith(QLatin1String("Validator registered successfully.")), qPrintable(m_bed.prompts.last().text));
    const Validator local = m_bed.machine->store()->getValidatorByUserId(founder());
    QCOMPARE(local.status, Validator::StatusInactive);
    QTRY_COMPARE(other.store()->getValidator(local.validatorId).status, Validator::StatusInactive);
    QCOMPARE(m_bed.console->form()->tabWidget->currentIndex(), 5);

    QTRY_VERIFY(m_bed.console->form()->validatorsTable->rowCount() == 1);
    m_bed.console->form()->validatorsTable->selectRow(0);
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->validatorsTab().onActivateValidator();
    QCOMPARE(m_bed.prompts.last().text, QStringLiteral("Validator activated successfully."));
    QTRY_COMPARE(other.store()->getValidator(local.validatorId).status, Validator::StatusActive);
    QTRY_VERIFY(updates.size() >= 2);

    // The revocation reaches the other node; the old "activate" sent again, or altered, does not undo it.
    const QJsonObject activate = updates.at(1).at(1).toJsonObject();
    QTRY_VERIFY(m_bed.console->form()->validatorsTable->rowCount() == 1);
    m_bed.console->form()->validatorsTable->selectRow(0);
    m_bed.prompts.answers = { QStringLiteral("key was exposed"), QStringLiteral("yes") };
    m_bed.console->validatorsTab().onRevokeValidator();
    QTRY_COMPARE(other.store()->getValidator(local.validatorId).status, Validator::StatusRevoked);
    QJsonObject altered = activate;
    altered.insert(QStringLiteral("signedAt"), QDateTime::currentMSecsSinceEpoch() + 1000);
    m_network->manager().broadcastMessage(activate);
    m_network->manager().broadcastMessage(altered);
    QTest::qWait(500);
    QCOMPARE(other.store()->getValidator(local.validatorId).status, Validator::StatusRevoked);

    // Deleting an id the registry no longer holds fails instead of claiming success.
    QSignalSpy filled(&m_bed.console->validatorsTab(), &AdminValidatorsTab::validatorsPopulated);
    m_bed.console->validatorsTab().populateValidatorsTable();
    QVERIFY(filled.wait(5000));
    QVERIFY(m_bed.machine->store()->deleteValidator(local.validatorId));
    m_bed.console->form()->validatorsTable->selectRow(0);
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->validatorsTab().onDeleteValidator();
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Delete Failed"));
}

void TestAdminConsoleTabs::rotatedKeyReplacesTheOldOneOnOtherNodes()
{
    SecondNode second;
    QVERIFY(second.start(*m_network));
    IdentityTestNode& other = *second.node;
    QVERIFY(other.store()->storeTransaction(
        IdentityTestKit::trustedRegistration(Dave, QStringLiteral("dave"), QStringLiteral("dave"), 2),
        BlockchainStorage::Trusted));

    // The founder's validator, active on both nodes.
    openConsole();
    ValidatorsTable validators { *m_bed.console };
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->validatorsTab().onPromoteToValidator(founder(), m_bed.machine->store()->getIdentity(founder()));
    const QString validatorId = m_bed.machine->store()->getValidatorByUserId(founder()).validatorId;
    QVERIFY(!validatorId.isEmpty());
    QVERIFY(validators.select());
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->validatorsTab().onActivateValidator();
    QTRY_COMPARE(other.store()->getValidator(validatorId).status, Validator::StatusActive);

    // Rotation: the new pair (Bob's fixture key stands in for a fresh one) is written encrypted,
    // and the signed "rotate_key" installs its public key on the other node.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    m_bed.console->validatorsTab().keyWriterFactory = [] {
        auto* writer = new ReleaseKeyWriter();
        writer->setKeySource([] { return ZirovaTest::fixtureKeyPair(QStringLiteral("bob")); });
        return writer;
    };
    QSignalSpy rotated(&m_bed.console->validatorsTab(), &AdminValidatorsTab::rotationFinished);
    QVERIFY(validators.select());
    m_bed.prompts.answers = { QStringLiteral("yes"), folder.path(), QStringLiteral("validator pass phrase") };
    m_bed.console->validatorsTab().onRotateValidatorKey();
    QVERIFY(rotated.wait(30000));
    QVERIFY2(rotated.first().at(0).toBool(), qPrintable(m_bed.prompts.last().text));
    const QString bobKey = ZirovaTest::fixturePublicKey(QStringLiteral("bob"));
    const Validator local = m_bed.machine->store()->getValidator(validatorId);
    QCOMPARE(ZirovaCrypto::CryptoManager::derKeyFingerprint(local.publicKey),
        ZirovaCrypto::CryptoManager::derKeyFingerprint(bobKey));
    QTRY_COMPARE(other.store()->getValidator(validatorId).keyId, local.keyId);
    QCOMPARE(ZirovaCrypto::CryptoManager::derKeyFingerprint(other.store()->getValidator(validatorId).publicKey),
        ZirovaCrypto::CryptoManager::derKeyFingerprint(bobKey));
    const QStringList written = QDir(folder.path()).entryList({ QStringLiteral("*_private.key") }, QDir::Files);
    QCOMPARE(written.size(), 1);
    QFile privateKey(folder.filePath(written.first()));
    QVERIFY(privateKey.open(QIODevice::ReadOnly));
    QVERIFY(privateKey.readAll().contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    QCOMPARE(modeOf(privateKey.fileName()), 0600);

    // The old key no longer speaks for the validator there; the new one does.
    QSignalSpy refusals(other.store(), &BlockchainStorage::validationError);
    other.store()->onBlockVoteReceived(founder(),
        QJsonObject { { "proposalId", "{old-key}" }, { "validatorId", validatorId }, { "blockHash", "00ab" },
            { "approve", true }, { "signature", voteSignedWith(QStringLiteral("{old-key}"), validatorId, QStringLiteral("founder_test")) } });
    other.store()->onBlockVoteReceived(founder(),
        QJsonObject { { "proposalId", "{new-key}" }, { "validatorId", validatorId }, { "blockHash", "00ab" },
            { "approve", true }, { "signature", voteSignedWith(QStringLiteral("{new-key}"), validatorId, QStringLiteral("bob")) } });
    QTRY_VERIFY(!refusals.isEmpty());
    QCOMPARE(refusals.first().at(0).toString(), QStringLiteral("{old-key}"));
    QTest::qWait(200);
    QCOMPARE(refusals.size(), 1);

    // A rotation signed by an ordinary user, or altered after the administrator signed it,
    // changes nothing; the administrator still speaks with the identity key after the rotation.
    const QJsonObject byDave = validatorUpdateSignedBy(QJsonObject { { "action", "rotate_key" },
        { "validatorId", validatorId }, { "newPublicKey", ZirovaTest::fixturePublicKey(QStringLiteral("dave")) },
        { "newKeyId", "dave0001" } }, Dave, QStringLiteral("dave"));
    QJsonObject altered = validatorUpdateSignedBy(QJsonObject { { "action", "rotate_key" },
        { "validatorId", validatorId }, { "newPublicKey", bobKey }, { "newKeyId", "founder2" } }, founder(),
        QStringLiteral("founder_test"));
    altered.insert(QStringLiteral("newPublicKey"), ZirovaTest::fixturePublicKey(QStringLiteral("dave")));
    refusals.clear();
    m_network->manager().broadcastMessage(byDave);
    m_network->manager().broadcastMessage(altered);
    QTRY_COMPARE(refusals.size(), 2);
    QCOMPARE(other.store()->getValidator(validatorId).keyId, local.keyId);
    QVERIFY(validators.select());
    m_bed.prompts.answers = { QStringLiteral("rotated away"), QStringLiteral("yes") };
    m_bed.console->validatorsTab().onRevokeValidator();
    QTRY_COMPARE(other.store()->getValidator(validatorId).status, Validator::StatusRevoked);
}

void TestAdminConsoleTabs::newPeersGetTheSignedUpdatesPassedOn()
{
    // The founder's validator is registered and activated while nobody is connected.
    openConsole();
    ValidatorsTable validators { *m_bed.console };
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->validatorsTab().onPromoteToValidator(founder(), m_bed.machine->store()->getIdentity(founder()));
    const QString validatorId = m_bed.machine->store()->getValidatorByUserId(founder()).validatorId;
    QVERIFY(validators.select());
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->validatorsTab().onActivateValidator();
    const QJsonObject kept
        = m_bed.machine->store()->getValidator(validatorId).metadata.value(QStringLiteral("signedUpdates")).toObject();
    QVERIFY(kept.contains(QStringLiteral("register")) && kept.contains(QStringLiteral("status")));

    // A node that connects later receives both, with the signatures made when they happened.
    SecondNode late(QStringLiteral("carol"));
    QVERIFY(late.start(*m_network));
    QTRY_COMPARE(late.node->store()->getValidator(validatorId).status, Validator::StatusActive);
    const QJsonObject received
        = late.node->store()->getValidator(validatorId).metadata.value(QStringLiteral("signedUpdates")).toObject();
    QCOMPARE(received, kept);
}

void TestAdminConsoleTabs::releaseKeysReadBackWithThePassphrase()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    openConsole();
    m_bed.console->systemTab().keyWriterFactory = [] {
        auto* writer = new ReleaseKeyWriter();
        auto names = std::make_shared<QStringList>(QStringList { QStringLiteral("alice"), QStringLiteral("bob") });
        writer->setKeySource([names] { return ZirovaTest::fixtureKeyPair(names->takeFirst()); });
        return writer;
    };
    QSignalSpy finished(&m_bed.console->systemTab(), &AdminSystemTab::releaseKeysFinished);
    m_bed.prompts.answers = { QStringLiteral("yes"), parent.path(), QStringLiteral("correct horse battery") };
    m_bed.console->systemTab().onGenerateReleaseKeys();
    QVERIFY(finished.wait(30000));
    QVERIFY2(finished.first().at(0).toBool(), qPrintable(m_bed.prompts.last().text));

    const QString folder = parent.filePath(QStringLiteral("release_keys"));
    QCOMPARE(modeOf(folder), 0700);
    for (const QString& name : { QStringLiteral("dev"), QStringLiteral("release") }) {
        const QString privatePath = folder + QStringLiteral("/%1_private.key").arg(name);
        QCOMPARE(modeOf(privatePath), 0600);
        QFile file(privatePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        QVERIFY(!content.contains("BEGIN PRIVATE KEY"));
        // The openssl tool opens it with the passphrase, and only with it.
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), { QStringLiteral("pkey"), QStringLiteral("-in"), privatePath,
                                                     QStringLiteral("-passin"), QStringLiteral("pass:correct horse battery"),
                                                     QStringLiteral("-pubout") });
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        const QString derived = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed();
        QFile publicFile(folder + QStringLiteral("/%1_public.key").arg(name));
        QVERIFY(publicFile.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(publicFile.readAll()).contains(derived));
        QProcess wrong;
        wrong.start(QStringLiteral("openssl"), { QStringLiteral("pkey"), QStringLiteral("-in"), privatePath,
                                                   QStringLiteral("-passin"), QStringLiteral("pass:wrong") });
        QVERIFY(wrong.waitForFinished(30000));
        QVERIFY(wrong.exitCode() != 0);
    }
}

void TestAdminConsoleTabs::unwritableFolderLeavesNoPartialFile()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    // A file where the folder should be: nothing can be written there.
    QFile blocker(parent.filePath(QStringLiteral("release_keys")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ReleaseKeyWriter writer;
    auto names = std::make_shared<QStringList>(QStringList { QStringLiteral("alice"), QStringLiteral("bob") });
    writer.setKeySource([names] { return ZirovaTest::fixtureKeyPair(names->takeFirst()); });
    const ReleaseKeyWriter::Result result = writer.generateAndWrite(parent.filePath(QStringLiteral("release_keys")),
        { { QStringLiteral("dev"), QStringLiteral("zirovanet-dev"), QStringLiteral("DEV") },
            { QStringLiteral("release"), QStringLiteral("zadadevar-izedidaz"), QStringLiteral("RELEASE") } },
        QStringLiteral("pass phrase"));
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(QDir(parent.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList { QStringLiteral("release_keys") });

    // A generator that fails gives no files either.
    QTemporaryDir second;
    ReleaseKeyWriter failing;
    failing.setKeySource([] { return ZirovaCrypto::KeyPair(); });
    const ReleaseKeyWriter::Result empty = failing.generateAndWrite(second.path(),
        { { QStringLiteral("dev"), QStringLiteral("zirovanet-dev"), QStringLiteral("DEV") } }, QStringLiteral("pass"));
    QVERIFY(!empty.ok);
    QVERIFY(QDir(second.path()).entryList(QDir::Files).isEmpty());
}

void TestAdminConsoleTabs::emergencyControlsClaimNothing()
{
    openConsole();
    QVERIFY(!m_bed.console->form()->emergencyStopButton->isEnabled());
    QVERIFY(!m_bed.console->form()->lockdownModeButton->isEnabled());
    m_bed.console->systemTab().onEmergencyStop();
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Not Available"));

    // The users export is a real file.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("users.csv"));
    QSignalSpy exported(&m_bed.console->systemTab(), &AdminSystemTab::exportFinished);
    m_bed.prompts.answers = { path };
    m_bed.console->systemTab().onExportUsers();
    QVERIFY(exported.wait(5000));
    QVERIFY(exported.first().at(0).toBool());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    QVERIFY(content.contains(QStringLiteral("\"%1\",\"carol\"").arg(Carol)));
    QVERIFY(!content.contains(QLatin1String("BEGIN PUBLIC KEY")));
}


void TestAdminConsoleTabs::systemTabShowsTheStoredSchemaVersion()
{
    openConsole();
    QTRY_COMPARE(m_bed.console->form()->dbVersionValue->text(), QStringLiteral("Schema %1").arg(LedgerSchema::CURRENT_VERSION));
    // A file that says it holds another version is shown as such.
    {
        SqlTestConnection sql(m_bed.machine->store()->databasePath());
        QVERIFY(sql.exec(QStringLiteral("PRAGMA user_version = 6")));
    }
    m_bed.console->refreshAllData();
    QTRY_COMPARE(m_bed.console->form()->dbVersionValue->text(), QStringLiteral("Schema 6"));
}


int TestAdminConsoleTabs::refillRows(const QString& table)
{
    ZirovaNetAdminWindow& console = *m_bed.console;
    const auto rowsOf = [](QSignalSpy& spy) { return spy.wait(5000) ? spy.last().at(0).toInt() : -1; };
    if (table == QLatin1String("password resets")) {
        QSignalSpy filled(&console.passwordResetsTab(), &AdminPasswordResetsTab::passwordResetsPopulated);
        console.passwordResetsTab().populatePasswordResetRequestsTable();
        return rowsOf(filled);
    }
    if (table == QLatin1String("validators")) {
        QSignalSpy filled(&console.validatorsTab(), &AdminValidatorsTab::validatorsPopulated);
        console.validatorsTab().populateValidatorsTable();
        return rowsOf(filled);
    }
    if (table == QLatin1String("transactions")) {
        QSignalSpy filled(&console.transactionsTable(), &AdminTransactionsTable::populated);
        console.transactionsTable().populateTransactionsTable();
        return rowsOf(filled);
    }
    QSignalSpy counted(&console.usersTab(), &AdminUsersTab::usersCounted);
    console.usersTab().populateUsersTable();
    return rowsOf(counted);
}

void TestAdminConsoleTabs::closedStoreFillsNoTable_data()
{
    QTest::addColumn<QString>("table");
    for (const char* table : { "password resets", "validators", "transactions", "users" }) {
        QTest::newRow(table) << QString::fromLatin1(table);
    }
}

// Once the store has begun closing (shut-down), a table's worker is refused and fills the table
// empty rather than read a store that may be gone.
void TestAdminConsoleTabs::closedStoreFillsNoTable()
{
    QFETCH(QString, table);
    BlockchainStorage* store = m_bed.machine->store();
    QVERIFY(!storeCarolsResetRequest().requestId.isEmpty());
    cutBlocks();
    openConsole();
    m_bed.prompts.answers = { QStringLiteral("yes") };
    m_bed.console->validatorsTab().onPromoteToValidator(founder(), store->getIdentity(founder()));
    QVERIFY(!store->getValidatorByUserId(founder()).validatorId.isEmpty());

    QVERIFY(refillRows(table) > 0);
    store->readGate()->close();
    QCOMPARE(refillRows(table), 0);
    QVERIFY(store->isInitialized());
}

// The fault seen at shut-down: the windows go, then the store, while a ledger check still
// runs on a worker. The check is held inside the store (at its first report) until the store's
// destruction has begun; the store must then wait for it rather than go from under it.
void TestAdminConsoleTabs::shutDownWaitsForTheLedgerCheckUnderWay()
{
    cutBlocks();
    {
        SqlTestConnection db(m_bed.machine->ledgerPath());
        QVERIFY(db.exec(QStringLiteral("UPDATE blocks SET merkle_root = 'ab' WHERE number = 1")));
    }
    openConsole();
    BlockchainStorage* store = m_bed.machine->store();
    const std::shared_ptr<StoreReadGate> gate = store->readGate();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto goneWhileInside = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto inside = std::make_shared<QSemaphore>();
    QThread* gui = QThread::currentThread();
    connect(store, &QObject::destroyed, [gone] { gone->store(true); });
    connect(store, &BlockchainStorage::validationError, store, [=](const QString&, const QString&) {
        if (QThread::currentThread() == gui || held->exchange(true)) {
            return;
        }
        inside->release();
        QDeadlineTimer closing(10000);
        while (!gate->isClosing() && !closing.hasExpired()) {
            QThread::msleep(1);
        }
        // Time enough for a destruction that does not wait to finish.
        QDeadlineTimer settle(300);
        while (!gone->load() && !settle.hasExpired()) {
            QThread::msleep(1);
        }
        goneWhileInside->store(gone->load());
    }, Qt::DirectConnection);

    m_bed.console->ledgerTab().onValidateChain();
    QVERIFY(inside->tryAcquire(1, 10000));
    m_bed.stop(); // the console, then the services, then the store
    QVERIFY(gone->load());
    QVERIFY2(!goneWhileInside->load(), "the store was destroyed under the ledger check");
    QCOMPARE(gate->readersInside(), 0);
}

// Every tab of the console, filled, at its default size: every heading and cell shows whole
// (the long transaction id gives way, its tooltip holds it), every heading says in a tooltip
// what it heads, and every text stands out from what is painted behind it.
void TestAdminConsoleTabs::everyTabReadsWhole()
{
    QVERIFY(!storeCarolsResetRequest().requestId.isEmpty());
    cutBlocks();
    SecondNode second;
    openConsole();
    QVERIFY(second.start(*m_network));
    ZirovaNetAdminWindow& console = *m_bed.console;
    m_bed.prompts.answers = { QStringLiteral("yes") };
    console.validatorsTab().onPromoteToValidator(founder(), m_bed.machine->store()->getIdentity(founder()));
    for (const char* table : { "users", "password resets", "transactions", "validators" }) {
        QVERIFY2(refillRows(QString::fromLatin1(table)) > 0, table);
    }
    console.networkTab().populatePeersTable();
    QVERIFY(console.form()->peersTable->rowCount() > 0);
    console.show();
    QVERIFY(QTest::qWaitForWindowExposed(&console));

    const QStringList findings = ShownWidgets::onEveryPage(&console, [](QWidget* window) {
        QStringList found = ShownWidgets::clippedTexts(window) + ShownWidgets::lowContrastTexts(window);
        for (QTableWidget* table : window->findChildren<QTableWidget*>()) {
            for (int column = 0; column < table->columnCount(); ++column) {
                const QTableWidgetItem* heading = table->horizontalHeaderItem(column);
                if (table->isVisible() && heading && heading->toolTip() != heading->text()) {
                    found.append(QStringLiteral("%1 heading \"%2\" has no tooltip")
                                     .arg(table->objectName(), heading->text()));
                }
            }
        }
        return found;
    });
    for (const QString& finding : findings) {
        qWarning().noquote() << finding;
    }
    QVERIFY2(findings.isEmpty(),
        qPrintable(QStringLiteral("%1 texts read badly, listed above").arg(findings.size())));
    ShownWidgets::keepScreenshot(&console, QStringLiteral("admin-console"));
}

// The tables show what the ledger and the network say: no key, double click or typing edits a
// cell of any of them.
void TestAdminConsoleTabs::tablesTakeNoTyping()
{
    cutBlocks();
    openConsole();
    ZirovaNetAdminWindow& console = *m_bed.console;
    QVERIFY(refillRows(QStringLiteral("users")) > 0);
    QVERIFY(refillRows(QStringLiteral("transactions")) > 0);
    console.show();
    QVERIFY(QTest::qWaitForWindowExposed(&console));
    const QList<QTableWidget*> tables = console.findChildren<QTableWidget*>();
    QVERIFY(tables.size() >= 7);
    int tried = 0;
    for (QTableWidget* table : tables) {
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        if (table->rowCount() == 0) {
            continue;
        }
        QTableWidgetItem* item = table->item(0, table->columnCount() - 3);
        QVERIFY(item);
        const QString before = item->text();
        for (QWidget* page = table; page; page = page->parentWidget()) {
            if (page->parentWidget() && page->parentWidget()->parentWidget() == console.form()->tabWidget) {
                console.form()->tabWidget->setCurrentWidget(page);
            }
        }
        table->setCurrentItem(item);
        table->setFocus();
        QTest::keyClick(table, Qt::Key_F2);
        QTest::keyClicks(table, QStringLiteral("2099"));
        QTest::keyClick(table, Qt::Key_Return);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
        QTest::keyClicks(table->viewport(), QStringLiteral("x"));
        QCOMPARE(item->text(), before);
        const QList<QLineEdit*> editors = table->viewport()->findChildren<QLineEdit*>();
        QVERIFY(std::none_of(
            editors.cbegin(), editors.cend(), [](QLineEdit* editor) { return editor->isVisible(); }));
        ++tried;
    }
    QVERIFY(tried >= 2);
}

ZIROVA_TEST_GUI_MAIN(TestAdminConsoleTabs)
#include "tst_adminconsoletabs.moc"

void TestAdminConsoleTabs::everyRowReadsAgainstItsOwnBackground_data()
{
    QTest::addColumn<QString>("table");
    for (const char* table : { "users", "password resets", "transactions", "validators", "peers" }) {
        QTest::newRow(table) << QString::fromLatin1(table);
    }
}

// Every row of each table, the alternate ones too, is painted offscreen and its text must stand
// out from that row's own background (a palette can say one thing while the style sheet paints
// another, so the pixels are what counts).
void TestAdminConsoleTabs::everyRowReadsAgainstItsOwnBackground()
{
    QFETCH(QString, table);
    QVERIFY(!storeCarolsResetRequest().requestId.isEmpty());
    cutBlocks();
    openConsole();
    ZirovaNetAdminWindow& console = *m_bed.console;
    // A validator row carries a coloured status.
    m_bed.prompts.answers = { QStringLiteral("yes") };
    console.validatorsTab().onPromoteToValidator(founder(), m_bed.machine->store()->getIdentity(founder()));
    console.resize(1200, 800);
    console.show();
    QVERIFY(QTest::qWaitForWindowExposed(&console));

    QTableWidget* widget = nullptr;
    if (table == QLatin1String("peers")) {
        widget = console.form()->peersTable;
    } else {
        QVERIFY(refillRows(table) >= 0);
        const QHash<QString, QTableWidget*> tables = { { QStringLiteral("users"), console.form()->usersTable },
            { QStringLiteral("password resets"), console.form()->passwordResetTable },
            { QStringLiteral("transactions"), console.form()->transactionsTable },
            { QStringLiteral("validators"), console.form()->validatorsTable } };
        widget = tables.value(table);
    }
    QVERIFY(widget);
    for (QWidget* page = widget; page; page = page->parentWidget()) {
        if (page->parentWidget() && page->parentWidget()->parentWidget() == console.form()->tabWidget) {
            console.form()->tabWidget->setCurrentWidget(page);
            break;
        }
    }
    // At least four rows, so that alternate rows are painted whatever the fill gave.
    widget->setSortingEnabled(false);
    while (widget->rowCount() < 4) {
        const int row = widget->rowCount();
        widget->insertRow(row);
        for (int column = 0; column < widget->columnCount(); ++column) {
            widget->setItem(row, column, new QTableWidgetItem(QStringLiteral("Sample %1").arg(row)));
        }
    }
    widget->clearSelection();
    widget->setCurrentItem(nullptr);
    QCoreApplication::processEvents();

    const QImage image = widget->viewport()->grab().toImage();
    int cellsRead = 0;
    for (int row = 0; row < widget->rowCount(); ++row) {
        for (int column = 0; column < widget->columnCount(); ++column) {
            const QTableWidgetItem* item = widget->item(row, column);
            const QRect cell = item ? widget->visualItemRect(item) : QRect();
            if (!item || item->text().trimmed().isEmpty() || !image.rect().contains(cell)) {
                continue;
            }
            const double ratio = ShownWidgets::paintedContrast(image, cell.adjusted(2, 2, -2, -2));
            QVERIFY2(ratio >= 4.5,
                qPrintable(QStringLiteral("\"%1\" (row %2 of the %3 table) has a contrast of %4")
                               .arg(item->text())
                               .arg(row)
                               .arg(table)
                               .arg(ratio, 0, 'f', 2)));
            ++cellsRead;
        }
    }
    QVERIFY(cellsRead >= 4);
}
