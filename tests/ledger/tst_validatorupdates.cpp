// Validator entries travel between nodes as signed "validator_update" messages: a node that
// asks gets every entry of a validator administrator's node, a node passes on the updates it
// was told exactly as the administrator signed them (however old), and an update that was
// forged, altered on the way, replayed or that would swap a key changes nothing.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/validator.h"
#include "ledger/jsonfields.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QSignalSpy>

#include <functional>
#include <memory>

namespace {

// Builds small networks of ledger nodes on an in-memory bus, feeds them signed validator updates,
// and checks which entries the nodes end up with. Updates reach a store in two ways: handed
// straight to onValidatorUpdateReceived, or pulled over the bus with requestValidatorSync after
// two nodes are connected. Messages are signed either by a store holding a key, through update(),
// or by hand in founderUpdateSignedAt() when the test must choose the signing time. Bus work is
// queued, so results are read after waitUntilIdle().
const QString FounderValidator = QStringLiteral("validator-founder");

// The entry's id and its key are chosen apart, so a test can build two entries with one
// validatorId and different keys, as the register rows do with alice's id and bob's key.
Validator entryFor(const QString& validatorId, const QString& keyName, const QString& status)
{
    const ZirovaCrypto::KeyPair keyPair = LedgerTestFixture::fixtureKeyPair(keyName);
    Validator validator;
    validator.validatorId = validatorId;
    validator.userId = QStringLiteral("user-") + keyName;
    validator.publicKey = keyPair.publicKey;
    validator.keyId = keyPair.keyId;
    validator.status = status;
    validator.createdAt = QDateTime::currentSecsSinceEpoch();
    // An entry that starts out inactive gets 0 here; an active one counts as activated in the
    // second it was created.
    validator.activatedAt = status == Validator::StatusActive ? validator.createdAt : 0;
    return validator;
}

} // namespace

// QTest calls init() and cleanup() around each test function and each data row, so no node, entry
// or queued message passes from one case to the next. Stores are held as plain pointers that are
// valid until cleanup().
class TestValidatorUpdates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void syncBringsEveryEntryOfTheAnsweringNode();
    void keptUpdatesPassOnUnchangedAndOutliveTheWindow();
    // QTest pairs this with the function of the same name without _data and runs that function
    // once per row.
    void refusedUpdatesChangeNothing_data();
    void refusedUpdatesChangeNothing();

private:
    // A node on the bus with the founder's identity; with `founderKey` it acts as the
    // founder's validator (an administrator's node that signs updates).
    BlockchainStorage* addNode(const QString& name, bool founderKey);
    // The caller must check for an empty object before sending the result.
    QJsonObject update(BlockchainStorage* signer, const QString& action, const QString& validatorId,
        const QJsonObject& members = {});
    // An update the founder signed at signedAtMs, as the console signs one.
    QJsonObject founderUpdateSignedAt(
        const QString& action, const QString& validatorId, const QJsonObject& members, qint64 signedAtMs);

    // The stores are given this object's address. Members are destroyed in reverse order of
    // declaration, so standing first keeps it alive longer than the bus and the fixture.
    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    std::unique_ptr<LedgerTestFixture> m_fixture;
};

// Lets QTest keep the edit functions in a data column and hand them back through QFETCH. It must
// stand at global scope, ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(std::function<void(QJsonObject&)>)

void TestValidatorUpdates::initTestCase()
{
    // Runs once, before init() has made any fixture, hence the static call.
    LedgerTestFixture::installFixtureFounder();
}

void TestValidatorUpdates::init()
{
    m_bus = std::make_unique<InMemoryLedgerBus>();
    m_fixture = std::make_unique<LedgerTestFixture>();
}

void TestValidatorUpdates::cleanup()
{
    // The fixture's stores were given nodes of the bus, so the fixture goes first and the bus
    // after it.
    m_fixture.reset();
    m_bus.reset();
}

// Returns nullptr when a step of the set-up fails, because QVERIFY cannot be used in a function
// that returns a value; callers verify the pointer instead. The node is not connected to any
// other: a test that wants traffic calls connectNodes itself.
BlockchainStorage* TestValidatorUpdates::addNode(const QString& name, bool founderKey)
{
    BlockchainStorage* store = m_fixture->createInitializedStore(name, m_bus->addNode(name), &m_crypto);
    if (!store || !LedgerTestFixture::seedFixtureFounder(store)) {
        return nullptr;
    }
    if (founderKey) {
        Validator founder
            = entryFor(FounderValidator, QStringLiteral("founder_test"), Validator::StatusActive);
        // entryFor made this "user-founder_test"; the entry must belong to the seeded founder,
        // whose id is also the one it is stored under.
        founder.userId = LedgerTestFixture::fixtureFounderUserId();
        if (!store->storeValidator(founder, founder.userId)) {
            return nullptr;
        }
        // The same key name as in the stored entry, so the node's own key matches that entry. The
        // sync test relies on this when it expects storedValidatorId() to name the founder's
        // validator.
        store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    }
    m_bus->waitUntilIdle();
    return store;
}

QJsonObject TestValidatorUpdates::update(
    BlockchainStorage* signer, const QString& action, const QString& validatorId, const QJsonObject& members)
{
    // The members go in first, so action, validatorId and adminId replace anything of the same
    // name among them.
    QJsonObject message = members;
    message.insert(QStringLiteral("action"), action);
    message.insert(QStringLiteral("validatorId"), validatorId);
    // The founder is named whoever the signer is. That is how the impostor case gets a message
    // that claims the founder but carries a signature made with bob's key.
    message.insert(QStringLiteral("adminId"), LedgerTestFixture::fixtureFounderUserId());
    return signer->signValidatorUpdate(message);
}

QJsonObject TestValidatorUpdates::founderUpdateSignedAt(
    const QString& action, const QString& validatorId, const QJsonObject& members, qint64 signedAtMs)
{
    const ZirovaCrypto::KeyPair key = LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"));
    const QString adminId = LedgerTestFixture::fixtureFounderUserId();
    QJsonObject message = members;
    message.insert(QStringLiteral("action"), action);
    message.insert(QStringLiteral("validatorId"), validatorId);
    message.insert(QStringLiteral("adminId"), adminId);
    message.insert(QStringLiteral("signedAt"), signedAtMs);
    // Signs the compact text of the message as it stands here, with signedAt and all members but
    // neither signature in it. Adding a field or the other signature before this step would change
    // the signed text.
    message.insert(QStringLiteral("messageSignature"),
        m_crypto.signString(QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(message)), key).signature);
    // Covers just three values joined by bars, such as activate|validator-alice|founder's id. It
    // says nothing about signedAt or the members; those are bound by messageSignature alone.
    message.insert(QStringLiteral("signature"),
        m_crypto.signString(action + QLatin1Char('|') + validatorId + QLatin1Char('|') + adminId, key).signature);
    return message;
}

void TestValidatorUpdates::keptUpdatesPassOnUnchangedAndOutliveTheWindow()
{
    BlockchainStorage* relay = addNode(QStringLiteral("relay"), false);
    BlockchainStorage* newcomer = addNode(QStringLiteral("newcomer"), false);
    QVERIFY(relay && newcomer);
    // Alice was registered and activated by the founder three hours ago, well before the
    // window in which a fresh update must arrive.
    const QString validatorId = QStringLiteral("validator-alice");
    const Validator alice = entryFor(validatorId, QStringLiteral("alice"), Validator::StatusInactive);
    // 3 * 60 * 60 * 1000 is 10,800,000 milliseconds. Signing times are in milliseconds, while
    // createdAt in the entries is in seconds.
    const qint64 longAgo = QDateTime::currentMSecsSinceEpoch() - 3 * 60 * 60 * 1000;
    const QJsonObject registration = founderUpdateSignedAt(QStringLiteral("register"), validatorId,
        { { QStringLiteral("userId"), alice.userId }, { QStringLiteral("publicKey"), alice.publicKey },
            { QStringLiteral("keyId"), alice.keyId }, { QStringLiteral("status"), alice.status },
            { QStringLiteral("createdAt"), alice.createdAt } },
        longAgo);
    // One millisecond after the registration, so the signing times themselves give the order of
    // the two updates.
    const QJsonObject activation = founderUpdateSignedAt(QStringLiteral("activate"), validatorId, {}, longAgo + 1);
    // Handed over directly, without the bus: "founder" is just the name of the sending peer, and
    // no such node exists in this test.
    relay->onValidatorUpdateReceived(QStringLiteral("founder"), registration);
    relay->onValidatorUpdateReceived(QStringLiteral("founder"), activation);
    QVERIFY(relay->getValidator(validatorId).isActive());

    // The relay holds no administrator's key, yet passes the founder's updates on unchanged.
    m_bus->connectNodes(QStringLiteral("relay"), QStringLiteral("newcomer"));
    QVERIFY(m_bus->waitUntilIdle());
    // Only sends the question; the entries are there once the bus has carried the answer, so
    // reading them before waitUntilIdle() would be too early.
    newcomer->requestValidatorSync();
    QVERIFY(m_bus->waitUntilIdle());
    const Validator passedOn = newcomer->getValidator(validatorId);
    QVERIFY(passedOn.isActive());
    QCOMPARE(passedOn.publicKey, alice.publicKey);
    // The update that last set the status is kept under signedUpdates, in "status". Finding the
    // founder's own messageSignature there shows that the relay handed on the original and did not
    // build a new message.
    const QJsonObject kept = passedOn.metadata.value(QStringLiteral("signedUpdates")).toObject();
    QCOMPARE(kept.value(QStringLiteral("status")).toObject().value(QStringLiteral("messageSignature")),
        activation.value(QStringLiteral("messageSignature")));

    // A revocation supersedes the activation: played again, to either node, it is refused.
    const QJsonObject revocation = founderUpdateSignedAt(QStringLiteral("revoke"), validatorId,
        { { QStringLiteral("reason"), QStringLiteral("left") } }, QDateTime::currentMSecsSinceEpoch());
    // Given to the newcomer alone. The relay still has alice as active until it asks for a sync
    // further down.
    newcomer->onValidatorUpdateReceived(QStringLiteral("founder"), revocation);
    QCOMPARE(newcomer->getValidator(validatorId).status, Validator::StatusRevoked);
    // Created after the revocation was taken, so the one error it counts belongs to the replayed
    // activation. Argument 0 of the signal is the validator's id, argument 1 the text.
    QSignalSpy errors(newcomer, &BlockchainStorage::validationError);
    newcomer->onValidatorUpdateReceived(QStringLiteral("relay"), activation);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Replayed or stale validator update rejected"));
    QCOMPARE(newcomer->getValidator(validatorId).status, Validator::StatusRevoked);
    // The relay, told of the revocation by the newcomer's sync, refuses the old activation too.
    relay->requestValidatorSync();
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(relay->getValidator(validatorId).status, Validator::StatusRevoked);
    relay->onValidatorUpdateReceived(QStringLiteral("newcomer"), activation);
    QCOMPARE(relay->getValidator(validatorId).status, Validator::StatusRevoked);
}

void TestValidatorUpdates::syncBringsEveryEntryOfTheAnsweringNode()
{
    BlockchainStorage* administrator = addNode(QStringLiteral("administrator"), true);
    BlockchainStorage* newcomer = addNode(QStringLiteral("newcomer"), false);
    QVERIFY(administrator && newcomer);
    QCOMPARE(administrator->storedValidatorId(), FounderValidator);
    const QString founderId = LedgerTestFixture::fixtureFounderUserId();
    QVERIFY(administrator->storeValidator(
        entryFor(QStringLiteral("validator-alice"), QStringLiteral("alice"), Validator::StatusActive),
        founderId));
    QVERIFY(administrator->storeValidator(
        entryFor(QStringLiteral("validator-bob"), QStringLiteral("bob"), Validator::StatusInactive),
        founderId));

    m_bus->connectNodes(QStringLiteral("administrator"), QStringLiteral("newcomer"));
    QVERIFY(m_bus->waitUntilIdle());
    newcomer->requestValidatorSync();
    QVERIFY(m_bus->waitUntilIdle());

    // The founder's entry from addNode, alice and bob. The exact size also shows that nothing else
    // came along.
    QCOMPARE(newcomer->getAllValidators().size(), 3);
    for (const QString& id : { FounderValidator, QStringLiteral("validator-alice") }) {
        const Validator entry = newcomer->getValidator(id);
        QVERIFY2(entry.isActive(), qPrintable(id));
        QCOMPARE(entry.publicKey, administrator->getValidator(id).publicKey);
    }
    // An inactive entry has to travel as well, and must arrive without being activated.
    QVERIFY(!newcomer->getValidator(QStringLiteral("validator-bob")).isActive());
    QCOMPARE(newcomer->getValidator(QStringLiteral("validator-bob")).status, Validator::StatusInactive);
}

void TestValidatorUpdates::refusedUpdatesChangeNothing_data()
{
    using Edit = std::function<void(QJsonObject&)>;
    // The action picks the branch that prepares the receiver; "replay" is a name for this test
    // alone, and the message sent in that row is an activation. The edit alters the message after
    // signing.
    QTest::addColumn<QString>("action");
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("error");

    // Does nothing but is not empty, unlike Edit(). In the activation rows an empty edit tells the
    // test to sign with the impostor's key, so the two must not be exchanged there.
    const Edit none = [](QJsonObject&) {};
    QTest::newRow("unsigned") << QStringLiteral("activate") << Edit([](QJsonObject& message) {
        message.remove(QStringLiteral("signature"));
    }) << QStringLiteral("Unsigned validator update rejected");
    QTest::newRow("signed by a key that is no administrator's") << QStringLiteral(
        "activate") << Edit() << QStringLiteral("Invalid admin signature for validator action: activate");
    QTest::newRow("key swapped on the way") << QStringLiteral("register") << Edit([](QJsonObject& message) {
        message.insert(QStringLiteral("publicKey"),
            LedgerTestFixture::fixtureKeyPair(QStringLiteral("carol")).publicKey);
    }) << QStringLiteral("Invalid admin signature for validator action: register");
    // The short signature stays in place, so this row shows that it does not suffice without the
    // one over the whole message.
    QTest::newRow("without the whole-message signature")
        << QStringLiteral("activate")
        << Edit([](QJsonObject& message) { message.remove(QStringLiteral("messageSignature")); })
        << QStringLiteral("Invalid admin signature for validator action: activate");
    QTest::newRow("an activation replayed after the revocation")
        << QStringLiteral("replay") << none << QStringLiteral("Replayed or stale validator update rejected");
    QTest::newRow("a registration that would replace the key") << QStringLiteral(
        "register") << none << QStringLiteral("Validator registration would replace an existing key");
}

// The nodes are not connected; messages go straight to the receiver's handler. Each row brings the
// receiver into a state where the update would change something if it were accepted, then compares
// all entries before and after.
void TestValidatorUpdates::refusedUpdatesChangeNothing()
{
    using Edit = std::function<void(QJsonObject&)>;
    QFETCH(QString, action);
    QFETCH(Edit, edit);
    QFETCH(QString, error);

    BlockchainStorage* administrator = addNode(QStringLiteral("administrator"), true);
    BlockchainStorage* receiver = addNode(QStringLiteral("receiver"), false);
    QVERIFY(administrator && receiver);
    const QString validatorId = QStringLiteral("validator-alice");
    // The receiver holds alice's entry, registered and then revoked.
    const Validator alice = entryFor(validatorId, QStringLiteral("alice"), Validator::StatusInactive);
    QJsonObject message;
    if (action == QLatin1String("replay")) {
        QVERIFY(receiver->storeValidator(alice, LedgerTestFixture::fixtureFounderUserId()));
        // The same message is used twice: accepted here, then sent again at the end, when the
        // revocation signed after it makes it stale.
        message = update(administrator, QStringLiteral("activate"), validatorId);
        receiver->onValidatorUpdateReceived(QStringLiteral("administrator"), message);
        QVERIFY(receiver->getValidator(validatorId).isActive());
        receiver->onValidatorUpdateReceived(QStringLiteral("administrator"),
            update(administrator, QStringLiteral("revoke"), validatorId,
                { { QStringLiteral("reason"), QStringLiteral("left") } }));
    } else if (action == QLatin1String("register")) {
        QVERIFY(receiver->storeValidator(alice, LedgerTestFixture::fixtureFounderUserId()));
        // Alice's validatorId with bob's key, so accepting it would replace the key the receiver
        // already holds.
        const Validator bob = entryFor(validatorId, QStringLiteral("bob"), Validator::StatusActive);
        message = update(administrator, action, validatorId,
            { { QStringLiteral("userId"), bob.userId }, { QStringLiteral("publicKey"), bob.publicKey },
                { QStringLiteral("keyId"), bob.keyId }, { QStringLiteral("status"), bob.status },
                { QStringLiteral("createdAt"), bob.createdAt } });
        // Both register rows come through here and are told apart by the expected error. For the
        // swapped key alice's entry is removed first; with it in place, the refusal could come
        // from the existing key instead of from the signature.
        if (error.startsWith(QLatin1String("Invalid"))) {
            // The sender registers a new entry; a relay swaps the key it carries.
            QVERIFY(receiver->deleteValidator(validatorId));
        }
    } else {
        QVERIFY(receiver->storeValidator(alice, LedgerTestFixture::fixtureFounderUserId()));
        BlockchainStorage* signer = administrator;
        if (!edit) {
            // A node whose key is bob's signs in the founder's name.
            signer = addNode(QStringLiteral("impostor"), false);
            QVERIFY(signer);
            signer->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("bob")));
        }
        message = update(signer, action, validatorId);
    }
    // A failed signing would give an empty message, whose refusal would prove nothing about the
    // case at hand.
    QVERIFY(!message.isEmpty());
    if (edit) {
        edit(message);
    }
    // The snapshot and the spy come after all set-up, so only the effects of the update under test
    // are measured.
    const QList<Validator> before = receiver->getAllValidators();
    QSignalSpy errors(receiver, &BlockchainStorage::validationError);

    receiver->onValidatorUpdateReceived(QStringLiteral("administrator"), message);

    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(0).toString(), validatorId);
    QCOMPARE(errors.first().at(1).toString(), error);
    const QList<Validator> after = receiver->getAllValidators();
    QCOMPARE(after.size(), before.size());
    // Compares whole entries by position, so a change in any field that toJson() writes is caught.
    // In the swapped key row alice has no entry beforehand, and it is the size check above that
    // would notice her being registered.
    for (qsizetype index = 0; index < after.size(); ++index) {
        QCOMPARE(after.at(index).toJson(), before.at(index).toJson());
    }
}

// The test class is declared in a .cpp file, so the moc output has to be included at the end for
// its Q_OBJECT code to be built.
ZIROVA_TEST_GUILESS_MAIN(TestValidatorUpdates)
#include "tst_validatorupdates.moc"
