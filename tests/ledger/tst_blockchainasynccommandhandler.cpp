/*
 * Exercises the queue that runs ledger commands for callers who must not wait, and checks when
 * each answer arrives as well as what it says. A call on a ready handler queues a command, a later
 * event loop pass runs it through executeCommand, and the callback receives a result and an error
 * text. A handler without a usable store answers inside the call instead. Tests about order,
 * exceptions, refusals and time-outs replace executeCommand with a scripted version, while the
 * others use the real one on a ledger file. Handlers must be initialised with a store before they
 * accept commands, and the per-test fixture supplies those stores.
 */
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "ledgertestfixture.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QThread>

#include <stdexcept>

using ZirovaBlockchain::Transaction;

namespace {

// Drives the queue without the store's own behaviour: records what ran, and throws for
// the user ids that ask for it.
class ScriptedHandler : public BlockchainAsyncCommandHandler
{
public:
    // User ids in the order their commands reached executeCommand, including those that then
    // threw. An empty list shows that the queue stopped a command before execution.
    QStringList executed;
    // Milliseconds each command sleeps before it answers; zero skips the sleep.
    int slowCommandMs = 0;

protected:
    // The id is recorded before anything can throw, so a failed command still counts as executed.
    // A ban query then answers true without asking the store, which lets a test tell this scripted
    // answer from the false that comes with an error. Other command types fall through to the real
    // implementation.
    QVariant executeCommand(CommandType type, const QVariantMap& parameters) override
    {
        const QString userId = parameters.value(QStringLiteral("userId")).toString();
        executed.append(userId);
        if (userId == QLatin1String("throws-std")) {
            throw std::runtime_error("disk on fire");
        }
        if (userId == QLatin1String("throws-other")) {
            // An int does not derive from std::exception, so this reaches the handler's catch-all
            // path rather than the one that can quote what().
            throw 42;
        }
        if (slowCommandMs > 0) {
            QThread::msleep(slowCommandMs);
        }
        if (type == IsUserBanned) {
            return true;
        }
        return BlockchainAsyncCommandHandler::executeCommand(type, parameters);
    }
};

// What one callback saw, and whether it came before the call that queued it returned.
struct Answer
{
    bool called = false;
    // Copied from called as soon as the queuing call returns, so an answer that arrives later
    // leaves it false.
    bool calledBeforeReturn = false;
    // True when the result was the default for its type: false, an empty list or a record without
    // an id.
    bool emptyResult = false;
    QString errorText;
};

// Calls every queued operation once; each records its answer under its name.
void callEveryOperation(BlockchainAsyncCommandHandler& handler, QMap<QString, Answer>& answers)
{
    // Holds the map by reference, so the map must outlive every callback that is still queued.
    const auto record = [&answers](const QString& name, bool emptyResult, const QString& errorText) {
        Answer& answer = answers[name];
        answer.called = true;
        answer.emptyResult = emptyResult;
        answer.errorText = errorText;
    };
    // Resets the entry, runs the operation, then freezes whether the callback already ran. For
    // example, a refusal sets called inside queue() and calledBeforeReturn becomes true; a queued
    // command sets called on a later pass and calledBeforeReturn stays false.
    const auto call = [&answers](const QString& name, const std::function<void()>& queue) {
        answers[name] = Answer();
        queue();
        answers[name].calledBeforeReturn = answers[name].called;
    };
    // For operations that answer with a bool, false is the empty result, hence the negation. The
    // returned callback copies record and name, so it does not depend on these local lambdas
    // staying alive.
    const auto boolAnswer = [record](const QString& name) {
        return [record, name](bool ok, const QString& error) { record(name, !ok, error); };
    };
    call(QStringLiteral("getTransactionsByType"), [&] {
        handler.getTransactionsByTypeAsync(ZirovaBlockchain::GovernanceProposal,
            [record](const QList<Transaction>& list, const QString& error) {
                record(QStringLiteral("getTransactionsByType"), list.isEmpty(), error);
            });
    });
    call(QStringLiteral("storeTransaction"), [&] {
        handler.storeTransactionAsync(Transaction(), boolAnswer(QStringLiteral("storeTransaction")));
    });
    call(QStringLiteral("searchIdentities"), [&] {
        handler.searchIdentitiesAsync(
            QStringLiteral("a"), [record](const QList<GlobalIdentity>& list, const QString& error) {
                record(QStringLiteral("searchIdentities"), list.isEmpty(), error);
            });
    });
    call(QStringLiteral("getIdentity"), [&] {
        handler.getIdentityAsync(
            QStringLiteral("u"), [record](const GlobalIdentity& identity, const QString& error) {
                // A default identity has no user id and an age of -1; both are checked, so a
                // record filled in only partly does not pass as empty.
                record(QStringLiteral("getIdentity"), identity.userId.isEmpty() && identity.verifiedAge == -1,
                    error);
            });
    });
    call(QStringLiteral("isUserBanned"),
        [&] { handler.isUserBannedAsync(QStringLiteral("u"), boolAnswer(QStringLiteral("isUserBanned"))); });
    call(QStringLiteral("banUser"), [&] {
        handler.banUserAsync(QStringLiteral("u"), QStringLiteral("a"), QStringLiteral("r"),
            boolAnswer(QStringLiteral("banUser")));
    });
    call(QStringLiteral("unbanUser"), [&] {
        handler.unbanUserAsync(QStringLiteral("u"), QStringLiteral("a"), QStringLiteral("r"),
            boolAnswer(QStringLiteral("unbanUser")));
    });
    call(QStringLiteral("updateIdentity"), [&] {
        handler.updateIdentityAsync(GlobalIdentity(), QStringLiteral("a"), QStringLiteral("r"),
            boolAnswer(QStringLiteral("updateIdentity")));
    });
    call(QStringLiteral("deleteIdentity"), [&] {
        handler.deleteIdentityAsync(QStringLiteral("u"), QStringLiteral("a"), QStringLiteral("r"),
            boolAnswer(QStringLiteral("deleteIdentity")));
    });
    call(QStringLiteral("getValidatorByUserId"), [&] {
        handler.getValidatorByUserIdAsync(
            QStringLiteral("u"), [record](const Validator& validator, const QString& error) {
                record(QStringLiteral("getValidatorByUserId"), validator.validatorId.isEmpty(), error);
            });
    });
}

// Builds a complete proposal whose signature matches its content. The steps depend on each other:
// the fields come first, then the time binding, then the id, and the signature last. Changing a
// field afterwards leaves the old id and signature in place, which the round trip test uses to
// make a tampered copy.
Transaction signedProposal(const ZirovaCrypto::KeyPair& key, const QString& from)
{
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::GovernanceProposal;
    transaction.fromUserId = from;
    transaction.toUserId = QStringLiteral("community-1");
    transaction.timestamp = QDateTime::currentDateTimeUtc();
    // Times are in seconds: closesAt is createdAt plus 7 * 86400 = 604800, which gives 1750604800,
    // seven days later.
    transaction.data = QJsonObject { { QStringLiteral("proposalId"), QStringLiteral("proposal-1") },
        { QStringLiteral("title"), QStringLiteral("Quiet hours") },
        { QStringLiteral("proposedRules"), QStringLiteral("No posts at night") },
        { QStringLiteral("electionPublicKey"), QStringLiteral("ELECTION-KEY") },
        { QStringLiteral("testingDuration"), false }, { QStringLiteral("createdAt"), 1750000000 },
        { QStringLiteral("closesAt"), 1750000000 + 7 * 86400 }, { QStringLiteral("thresholdPercent"), 50 } };
    // Has to run before the id and the signed text are computed, so that both are taken from the
    // transaction as this call leaves it.
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    ZirovaCrypto::CryptoManager crypto;
    const QString signedText = ZirovaBlockchain::TransactionSigning::administrativeText(transaction);
    // The signature field carries the whole signature object as compact JSON text, not just the
    // raw signature value.
    transaction.signature = QString::fromUtf8(
        QJsonDocument(crypto.signString(signedText, key).toJson()).toJson(QJsonDocument::Compact));
    return transaction;
}

} // namespace

// Each test, and each row of a data-driven test, gets its own fixture, so changes to one ledger do
// not reach the next. Handlers are locals of the test functions and are gone before cleanup
// releases the fixture.
class TestBlockchainAsyncCommandHandler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void commandsRunInOrderOnePerPass();
    void refusalsComeBeforeTheCallReturns_data();
    void refusalsComeBeforeTheCallReturns();
    void exceptionsBecomeErrorTextsAndTheQueueGoesOn();
    void storeGoneWhenTheCommandRuns();
    void shutdownAnswersQueuedCommands();
    void destructionDropsQueuedCallbacks();

    void initializeRefusals();
    void initializeSignalsOnceBeforeReturning();
    void initializeReportsAnUnusableLedger();
    void founderKeyIsRestoredBeforeCompletion_data();
    void founderKeyIsRestoredBeforeCompletion();

    void roundTripAgainstARealLedger();
    void synchronousCommands();
    void synchronousCommandTimesOut();

private:
    // Gives an already opened store; the name selects the ledger file, so two stores in one test
    // need different names. The tests do not delete the pointer themselves but go through the
    // fixture.
    BlockchainStorage* readyStore(const QString& name = QStringLiteral("ledger"));
    std::unique_ptr<LedgerTestFixture> m_fixture;
};

void TestBlockchainAsyncCommandHandler::initTestCase()
{
    // Done once before any store exists, because the founder test relies on the configured founder
    // being the fixture's own.
    LedgerTestFixture::installFixtureFounder();
}

void TestBlockchainAsyncCommandHandler::init()
{
    m_fixture = std::make_unique<LedgerTestFixture>();
}

void TestBlockchainAsyncCommandHandler::cleanup()
{
    m_fixture.reset();
}

BlockchainStorage* TestBlockchainAsyncCommandHandler::readyStore(const QString& name)
{
    return m_fixture->createInitializedStore(name);
}

// Queues three ban queries and counts the answers per event loop pass, so that a long queue cannot
// hold up other events by running in one go.
void TestBlockchainAsyncCommandHandler::commandsRunInOrderOnePerPass()
{
    ScriptedHandler handler;
    handler.initialize(readyStore(), nullptr, nullptr, nullptr);
    QVERIFY(handler.isInitialized());

    QStringList answered;
    for (const QString& userId : { QStringLiteral("u1"), QStringLiteral("u2"), QStringLiteral("u3") }) {
        handler.isUserBannedAsync(userId, [&answered, userId](bool banned, const QString& error) {
            // A failed check in a callback only leaves the callback. The id is then not appended,
            // and the final comparison fails as well.
            QVERIFY(banned);
            QVERIFY(error.isEmpty());
            answered.append(userId);
        });
    }
    // Checked before any event is processed: a ready handler must not answer or execute inside the
    // queuing call.
    QVERIFY(answered.isEmpty());
    QVERIFY(handler.executed.isEmpty());

    // Every pass of the event loop runs at most one command.
    for (int pass = 0; pass < 100 && answered.size() < 3; ++pass) {
        // A pass may also answer nothing, since it can be spent on other events; only two or more
        // answers in one pass are wrong. The limit of 100 passes keeps a stuck queue from hanging
        // the test.
        const qsizetype before = answered.size();
        QCoreApplication::processEvents();
        QVERIFY(answered.size() - before <= 1);
    }
    QCOMPARE(answered, (QStringList { "u1", "u2", "u3" }));
}

void TestBlockchainAsyncCommandHandler::refusalsComeBeforeTheCallReturns_data()
{
    QTest::addColumn<bool>("initializeFirst");
    QTest::newRow("shut down") << true;
    QTest::newRow("never given a store") << false;
}

// Covers both ways a handler can be unavailable. No event loop runs between the calls and the
// checks, so an answer that was merely queued would be caught.
void TestBlockchainAsyncCommandHandler::refusalsComeBeforeTheCallReturns()
{
    QFETCH(bool, initializeFirst);

    ScriptedHandler handler;
    if (initializeFirst) {
        handler.initialize(readyStore(), nullptr, nullptr, nullptr);
        handler.shutdown();
    }
    QMap<QString, Answer> answers;
    callEveryOperation(handler, answers);
    // The entries are created before each operation is called, so this count only shows that all
    // ten were tried under different names. Whether they answered is checked in the loop below.
    QCOMPARE(answers.size(), 10);
    for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
        QVERIFY2(it->calledBeforeReturn, qPrintable(it.key()));
        QCOMPARE(it->errorText, QStringLiteral("Blockchain handler not available"));
        QVERIFY2(it->emptyResult, qPrintable(it.key()));
    }
    QVERIFY(handler.executed.isEmpty());
}

// One command throws a standard exception, one throws an int and the last succeeds. The last
// answer proves that neither exception stopped the queue, and a thrown command must report false
// although the script's normal answer is true.
void TestBlockchainAsyncCommandHandler::exceptionsBecomeErrorTextsAndTheQueueGoesOn()
{
    ScriptedHandler handler;
    handler.initialize(readyStore(), nullptr, nullptr, nullptr);

    QMap<QString, QPair<bool, QString>> answers;
    for (const QString& userId :
        { QStringLiteral("throws-std"), QStringLiteral("throws-other"), QStringLiteral("fine") }) {
        handler.isUserBannedAsync(userId, [&answers, userId](bool banned, const QString& error) {
            answers.insert(userId, { banned, error });
        });
    }
    QTRY_COMPARE(answers.size(), 3);
    QCOMPARE(answers.value(QStringLiteral("throws-std")),
        qMakePair(false, QStringLiteral("Exception during command execution: disk on fire")));
    QCOMPARE(answers.value(QStringLiteral("throws-other")),
        qMakePair(false, QStringLiteral("Unknown exception during command execution")));
    QCOMPARE(answers.value(QStringLiteral("fine")), qMakePair(true, QString()));
}

// The store is valid when the command is queued and destroyed before it runs, so the handler has
// to check the store again at run time. The error text differs from the one for a handler that was
// shut down.
void TestBlockchainAsyncCommandHandler::storeGoneWhenTheCommandRuns()
{
    ScriptedHandler handler;
    BlockchainStorage* store = readyStore();
    handler.initialize(store, nullptr, nullptr, nullptr);

    QString errorText;
    bool called = false;
    handler.getIdentityAsync(QStringLiteral("u"), [&](const GlobalIdentity& identity, const QString& error) {
        called = true;
        errorText = error;
        // Even a failed lookup hands over a default identity, recognisable by its age of -1.
        QCOMPARE(identity.verifiedAge, -1);
    });
    m_fixture->destroyStore(store);
    QTRY_VERIFY(called);
    QCOMPARE(errorText, QStringLiteral("Blockchain storage not available"));
    // The missing store is noticed before executeCommand, so the scripted handler has recorded
    // nothing.
    QVERIFY(handler.executed.isEmpty());
}

// Shutdown must answer whatever is still queued, so no caller waits forever. The errors are
// compared directly after the call, which shows that they were delivered inside it.
void TestBlockchainAsyncCommandHandler::shutdownAnswersQueuedCommands()
{
    ScriptedHandler handler;
    handler.initialize(readyStore(), nullptr, nullptr, nullptr);
    QStringList errors;
    for (int i = 0; i < 2; ++i) {
        handler.isUserBannedAsync(
            QStringLiteral("u"), [&errors](bool, const QString& error) { errors.append(error); });
    }
    handler.shutdown();
    QCOMPARE(errors, QStringList(2, QStringLiteral("Blockchain handler not available")));
    // Gives any wake-up left over from queuing a chance to run; it must find nothing to execute.
    QCoreApplication::processEvents();
    QVERIFY(handler.executed.isEmpty());
}

// Unlike an explicit shutdown, destroying the handler must not call the waiting callbacks, since
// what they captured may already be gone by then.
void TestBlockchainAsyncCommandHandler::destructionDropsQueuedCallbacks()
{
    bool called = false;
    {
        // The inner scope destroys the handler while its command is still queued; the flag lives
        // outside so it can be read afterwards.
        ScriptedHandler handler;
        handler.initialize(readyStore(), nullptr, nullptr, nullptr);
        handler.isUserBannedAsync(QStringLiteral("u"), [&called](bool, const QString&) { called = true; });
    }
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

// A null store is refused but leaves the handler free to be initialised later; once that has
// succeeded, another initialisation is refused. Each attempt, refused or not, emits exactly one
// completion signal.
void TestBlockchainAsyncCommandHandler::initializeRefusals()
{
    BlockchainAsyncCommandHandler handler;
    QSignalSpy completions(&handler, &BlockchainAsyncCommandHandler::initializationComplete);

    // Must be set before the call that logs the warning. Qt Test also fails the test if the
    // expected message never appears.
    QTest::ignoreMessage(
        QtWarningMsg, "[BlockchainAsyncCommandHandler] Cannot initialize with null blockchain storage");
    handler.initialize(nullptr, nullptr, nullptr, nullptr);
    QCOMPARE(completions.size(), 1);
    // Taking the signal out empties the spy, so the next size check counts the following attempt
    // alone.
    QCOMPARE(completions.takeFirst().at(0).toBool(), false);
    QVERIFY(!handler.isInitialized());

    handler.initialize(readyStore(), nullptr, nullptr, nullptr);
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions.takeFirst().at(0).toBool(), true);

    QTest::ignoreMessage(QtWarningMsg, "[BlockchainAsyncCommandHandler] Already initialized");
    handler.initialize(readyStore(QStringLiteral("other")), nullptr, nullptr, nullptr);
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions.takeFirst().at(0).toBool(), false);
}

// The handler opens the store itself, inside the call, and says so exactly once.
void TestBlockchainAsyncCommandHandler::initializeSignalsOnceBeforeReturning()
{
    // Created but not opened, so the later isInitialized check shows that the handler did the
    // opening.
    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("ledger"));
    BlockchainAsyncCommandHandler handler;
    QSignalSpy completions(&handler, &BlockchainAsyncCommandHandler::initializationComplete);
    handler.initialize(store, nullptr, nullptr, nullptr);
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions.first().at(0).toBool(), true);
    QVERIFY(store->isInitialized());
    // Lets the event loop run briefly, so a second, delayed completion signal would show up in the
    // count.
    QTest::qWait(20);
    QCOMPARE(completions.size(), 1);
}

void TestBlockchainAsyncCommandHandler::initializeReportsAnUnusableLedger()
{
    const QString path = m_fixture->databasePath(QStringLiteral("broken"));
    // Writes 100 copies of a 21-byte line, 2100 bytes, at the path the store named "broken" uses.
    // This has to happen before the handler opens the store, so that it finds an existing file
    // that is not a database.
    QVERIFY(ZirovaTest::writeFileBytes(path, QByteArray("this is not a ledger\n").repeated(100)));
    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("broken"));
    BlockchainAsyncCommandHandler handler;
    QSignalSpy completions(&handler, &BlockchainAsyncCommandHandler::initializationComplete);
    handler.initialize(store, nullptr, nullptr, nullptr);
    QCOMPARE(completions.size(), 1);
    QCOMPARE(completions.first().at(0).toBool(), false);

    // A queue without a usable store refuses at once instead of queueing into nothing.
    QString errorText;
    // The callback must run inside this call, because the text is compared right after it without
    // processing events.
    handler.isUserBannedAsync(
        QStringLiteral("u"), [&errorText](bool, const QString& error) { errorText = error; });
    QCOMPARE(errorText, QStringLiteral("Blockchain handler not available"));
}

void TestBlockchainAsyncCommandHandler::founderKeyIsRestoredBeforeCompletion_data()
{
    QTest::addColumn<bool>("founderRowKept");
    QTest::newRow("founder row with another key") << true;
    QTest::newRow("founder row missing") << false;
}

// A ledger written before the founder key was pinned (or tampered with) carries another
// key in the founder's row, or no founder at all; the queue puts the pinned founder back
// before it reports ready.
void TestBlockchainAsyncCommandHandler::founderKeyIsRestoredBeforeCompletion()
{
    QFETCH(bool, founderRowKept);

    BlockchainStorage* store = readyStore();
    const QString founderId = FirstAdminConfig::founderUserId();
    // Makes sure the configured founder is the fixture's; otherwise the statements below would
    // change no rows and the test would prove nothing.
    QCOMPARE(founderId, LedgerTestFixture::fixtureFounderUserId());
    {
        // A separate connection changes the file behind the store's back; the block closes it
        // before the store reads again.
        SqlTestConnection raw(m_fixture->databasePath(QStringLiteral("ledger")));
        if (founderRowKept) {
            // The column holds the Base64 form of the key text, so the replacement key is encoded
            // the same way. It is a real key, only not the founder's.
            QVERIFY(raw.exec(QStringLiteral("UPDATE identities SET public_key = ? WHERE user_id = ?"),
                { LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")).publicKey.toUtf8().toBase64(),
                    founderId }));
        } else {
            QVERIFY(raw.exec(QStringLiteral("DELETE FROM identities WHERE user_id = ?"), { founderId }));
            // Removes the founder's transactions too, so neither table keeps a row under that id.
            QVERIFY(raw.exec(QStringLiteral("DELETE FROM transactions WHERE user_id = ?"), { founderId }));
        }
    }
    // The raw statements bypass the store, which could otherwise still answer with the founder it
    // had cached.
    store->clearCache();
    // Confirms that the damage is visible through the store; without this the test could pass with
    // no repair done.
    QVERIFY(!FirstAdminConfig::verifyFounderIdentity(founderId, store->getIdentity(founderId).publicKey));

    BlockchainAsyncCommandHandler handler;
    QSignalSpy completions(&handler, &BlockchainAsyncCommandHandler::initializationComplete);
    handler.initialize(store, nullptr, nullptr, nullptr);
    // When the founder has to be restored, completion arrives after the call returns, unlike for
    // an intact ledger. A caller must therefore wait for the signal and not treat the return of
    // initialize as ready.
    QCOMPARE(completions.size(), 0);
    QTRY_COMPARE(completions.size(), 1);
    QCOMPARE(completions.first().at(0).toBool(), true);

    const GlobalIdentity founder = store->getIdentity(founderId);
    QVERIFY(FirstAdminConfig::verifyFounderIdentity(founderId, founder.publicKey));
    QCOMPARE(FirstAdminConfig::derFingerprint(founder.publicKey), FirstAdminConfig::pinnedFingerprint());
}

// Runs the real commands against a ledger file: a signed proposal is stored, an altered copy is
// refused, and the lookups return what was written.
void TestBlockchainAsyncCommandHandler::roundTripAgainstARealLedger()
{
    ZirovaCrypto::CryptoManager crypto;
    // Passes a crypto manager to the store, which readyStore does not; it must outlive the store's
    // use of it in this test.
    BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("ledger"), nullptr, &crypto);
    QVERIFY(store);
    const ZirovaCrypto::KeyPair alice = LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice"));
    GlobalIdentity identity;
    identity.userId = QStringLiteral("a11ce0000000a11c");
    identity.username = QStringLiteral("alice");
    identity.publicKey = alice.publicKey.toUtf8();
    identity.registrationTimestamp = QDateTime::currentMSecsSinceEpoch();
    // Puts alice's public key on record under the id the proposal names as its sender, before the
    // proposal signed with her key is submitted.
    QVERIFY(store->storeIdentity(identity));

    BlockchainAsyncCommandHandler handler;
    handler.initialize(store, nullptr, nullptr, nullptr);

    const Transaction proposal = signedProposal(alice, identity.userId);
    QVERIFY(proposal.isValid());
    QList<QPair<bool, QString>> stored;
    handler.storeTransactionAsync(proposal, [&stored](bool ok, const QString& error) {
        stored.append({ ok, error });
    });
    // Keeps the id and signature of the genuine proposal while the title changes, so they no
    // longer belong to this content.
    Transaction tampered = proposal;
    tampered.data.insert(QStringLiteral("title"), QStringLiteral("Loud hours"));
    handler.storeTransactionAsync(tampered, [&stored](bool ok, const QString& error) {
        stored.append({ ok, error });
    });
    // Commands run in the order they were queued, so the first entry is the genuine proposal and
    // the second the altered one.
    QTRY_COMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0), qMakePair(true, QString()));
    QCOMPARE(stored.at(1).first, false);

    QList<Transaction> proposals;
    // Starts non-empty so that the wait for an empty error text cannot succeed before the callback
    // has run.
    QString listError = QStringLiteral("not called");
    handler.getTransactionsByTypeAsync(
        ZirovaBlockchain::GovernanceProposal, [&](const QList<Transaction>& list, const QString& error) {
            proposals = list;
            listError = error;
        });
    QTRY_VERIFY(listError.isEmpty());
    // Exactly one proposal, with the original data, shows that the refused copy was neither added
    // nor written over the first.
    QCOMPARE(proposals.size(), 1);
    QCOMPARE(proposals.first().transactionId, proposal.transactionId);
    QCOMPARE(proposals.first().data, proposal.data);

    GlobalIdentity found;
    GlobalIdentity missing;
    // Counts both lookups. If a check inside a callback fails, the callback returns before
    // counting and the wait below runs out.
    int identityAnswers = 0;
    handler.getIdentityAsync(identity.userId, [&](const GlobalIdentity& record, const QString& error) {
        QVERIFY(error.isEmpty());
        found = record;
        ++identityAnswers;
    });
    // An unknown id is not an error: the error text stays empty and the caller must look at the
    // record's user id to see that nothing was found.
    handler.getIdentityAsync(
        QStringLiteral("0000000000000000"), [&](const GlobalIdentity& record, const QString& error) {
            QVERIFY(error.isEmpty());
            missing = record;
            ++identityAnswers;
        });
    QTRY_COMPARE(identityAnswers, 2);
    QCOMPARE(found.username, QStringLiteral("alice"));
    QVERIFY(missing.userId.isEmpty());
}

// The synchronous form returns the result itself and writes the error text through a pointer.
// Success, a list result and a refusal after shutdown are checked in turn.
void TestBlockchainAsyncCommandHandler::synchronousCommands()
{
    BlockchainStorage* store = readyStore();
    BlockchainAsyncCommandHandler handler;
    handler.initialize(store, nullptr, nullptr, nullptr);

    // Holds a placeholder so the check below proves that a successful command clears the text.
    QString errorText = QStringLiteral("unset");
    const QVariant banned = handler.runCommandSync(BlockchainAsyncCommandHandler::IsUserBanned,
        { { QStringLiteral("userId"), QStringLiteral("nobody") } }, 5000, &errorText);
    QVERIFY(errorText.isEmpty());
    QCOMPARE(banned, QVariant(false));

    const QVariant genesis = handler.runCommandSync(BlockchainAsyncCommandHandler::GetTransactionsByType,
        { { QStringLiteral("type"), int(ZirovaBlockchain::UserRegistration) } }, 5000, &errorText);
    QVERIFY(errorText.isEmpty());
    // The list travels inside a QVariant; if it held another type, the conversion would give an
    // empty list and the search for the SYSTEM registration would fail.
    const QList<Transaction> registrations = genesis.value<QList<Transaction>>();
    QVERIFY(std::any_of(registrations.cbegin(), registrations.cend(),
        [](const Transaction& transaction) { return transaction.fromUserId == QLatin1String("SYSTEM"); }));

    handler.shutdown();
    const QVariant refused = handler.runCommandSync(BlockchainAsyncCommandHandler::IsUserBanned,
        { { QStringLiteral("userId"), QStringLiteral("u") } }, 5000, &errorText);
    QCOMPARE(errorText, QStringLiteral("Blockchain handler not available"));
    // A refusal gives an invalid QVariant, which keeps "no answer" apart from a valid answer of
    // false.
    QVERIFY(!refused.isValid());
}

// Commands queued ahead of a synchronous one keep the queue busy past its time-out; the
// wait gives up and the late answer is dropped without harm.
void TestBlockchainAsyncCommandHandler::synchronousCommandTimesOut()
{
    ScriptedHandler handler;
    handler.initialize(readyStore(), nullptr, nullptr, nullptr);
    // Three commands of 40 ms each put about 120 ms of work ahead of the synchronous one, and the
    // first alone outlasts its 10 ms limit.
    handler.slowCommandMs = 40;
    int earlierAnswers = 0;
    for (int i = 0; i < 3; ++i) {
        handler.isUserBannedAsync(
            QStringLiteral("ahead"), [&earlierAnswers](bool, const QString&) { ++earlierAnswers; });
    }
    QString errorText;
    const QVariant result = handler.runCommandSync(BlockchainAsyncCommandHandler::IsUserBanned,
        { { QStringLiteral("userId"), QStringLiteral("late") } }, 10, &errorText);
    QCOMPARE(errorText, QStringLiteral("Command timed out"));
    QVERIFY(!result.isValid());
    // Timing out does not remove the command from the queue: it still runs later, and only its
    // answer has nowhere to go.
    QTRY_VERIFY(handler.executed.contains(QStringLiteral("late")));
    // Because the queue keeps its order, all three earlier commands must have answered by the time
    // the late one has run.
    QCOMPARE(earlierAnswers, 3);
}

ZIROVA_TEST_GUILESS_MAIN(TestBlockchainAsyncCommandHandler)
#include "tst_blockchainasynccommandhandler.moc"
