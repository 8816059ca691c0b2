/*
 * Checks how identity, validator and block proposal records turn into JSON and back, and how their
 * readers treat missing, mistyped or out-of-range members. Helper functions build filled records;
 * a test writes one with toJson, sends it through text or damages one member, and reads it again
 * with fromJson. Two ways of reading are pinned down: the identity reader puts defaults in place
 * of odd values, while the validator and proposal readers clear an ok flag and return an empty
 * record. The records must also be known to Qt's type system by name and travel inside QVariant.
 * The tests share no state, so each can run alone.
 */
#include "ledger/blockproposal.h"
#include "ledger/globalidentity.h"
#include "ledger/validator.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Writes the object as JSON text and parses it again, so a round trip covers what the text form
// keeps and not just what an object in memory holds. Text that failed to parse would come back as
// an empty object.
QJsonObject throughText(const QJsonObject& json)
{
    return QJsonDocument::fromJson(QJsonDocument(json).toJson(QJsonDocument::Compact)).object();
}

// The values differ from the defaults the tests expect (flags false, age -1, port 0), so a field
// lost on the way shows up as a difference.
GlobalIdentity fullIdentity()
{
    GlobalIdentity identity;
    identity.userId = QStringLiteral("0123456789abcdef");
    identity.username = QStringLiteral("alice");
    identity.displayName = QStringLiteral("Alice");
    identity.avatarHash = QStringLiteral("avatar");
    identity.publicKey = ZirovaTest::fixtureText(QStringLiteral("keys/alice_public.pem")).toUtf8();
    identity.status = QStringLiteral("Out walking");
    // A thousand times the value given to overlayLastUpdated below: the two fields count in
    // different units and cannot be compared without scaling.
    identity.registrationTimestamp = 1735689600000;
    identity.reputationScore = 4.5;
    identity.communityContributions = 7;
    identity.isVerified = true;
    identity.isZirovaNetAdmin = true;
    identity.isBanned = true;
    identity.banReason = QStringLiteral("spam");
    identity.communityMemberships = { QStringLiteral("c1"), QStringLiteral("c2") };
    identity.lastKnownIP = QStringLiteral("192.0.2.7");
    identity.lastSeen = 1735689700000;
    // identityDataJsonKeepsSecretsOut searches the written text for this value, the salt and the
    // last known IP. Change them here and there together, or that search passes without checking
    // anything.
    identity.passwordHash = QStringLiteral("secret-hash");
    identity.passwordSalt = QStringLiteral("secret-salt");
    identity.encryptedCredentials = QStringLiteral("ZNE1:credentials");
    identity.verifiedAge = 18;
    identity.ageVerified = true;
    identity.overlayAddresses = { QStringLiteral("200:1::1"), QStringLiteral("200:1::2") };
    identity.overlayPort = 9001;
    identity.overlayReachable = true;
    identity.overlayLastUpdated = 1735689600;
    return identity;
}

// revokedAt is left at its default. With an active status and a non-zero activatedAt, that makes
// isActive() true, which validatorOptionalMembersMayBeAbsent relies on.
Validator activeValidator()
{
    Validator validator;
    validator.validatorId = QStringLiteral("validator-1");
    validator.userId = QStringLiteral("0123456789abcdef");
    validator.publicKey = ZirovaTest::fixtureText(QStringLiteral("keys/bob_public.pem"));
    validator.keyId = QStringLiteral("key-1");
    validator.status = Validator::StatusActive;
    validator.createdAt = 1735689600;
    validator.activatedAt = 1735689601;
    validator.metadata = QJsonObject { { QStringLiteral("region"), QStringLiteral("eu") } };
    return validator;
}

BlockProposal votedProposal()
{
    BlockProposal proposal;
    proposal.proposalId = QStringLiteral("6f1c2d7e-0000-4000-8000-000000000001");
    proposal.blockHash = QString(64, QLatin1Char('a'));
    proposal.proposerId = QStringLiteral("validator-1");
    proposal.proposedAt = 1735689600;
    proposal.requiredVotes = { QStringLiteral("validator-1"), QStringLiteral("validator-2") };
    // Votes and signatures are parallel lists and must have the same length. The refusal rows
    // replace one of them with two entries and count on the other still having one.
    proposal.receivedVotes = { QStringLiteral("validator-2") };
    proposal.voteSignatures = { QStringLiteral("c2lnbmF0dXJl") };
    proposal.status = BlockProposal::StatusPending;
    proposal.expiresAt = proposal.proposedAt + 300;
    // Nested objects and an empty array, so the round trip also shows that the block's inner
    // structure survives.
    proposal.blockData
        = QJsonObject { { QStringLiteral("header"), QJsonObject { { QStringLiteral("blockNumber"), 5 } } },
              { QStringLiteral("transactions"), QJsonArray() } };
    return proposal;
}

// Damages one member of a valid record. Undefined stands for a missing member; null does not, and
// is inserted as a member that is present but holds null.
void applyChange(QJsonObject& json, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined()) {
        json.remove(key);
    } else {
        json.insert(key, value);
    }
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and the
// slot of the same name then runs once for each row.
class TestLedgerRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Compared field by field, because toJson leaves some fields out on purpose and the two
    // records are therefore not equal as a whole.
    void identityDataJsonRoundTrip()
    {
        const GlobalIdentity identity = fullIdentity();
        const GlobalIdentity copy = GlobalIdentity::fromJson(throughText(identity.toJson()));

        QCOMPARE(copy.displayName, identity.displayName);
        QCOMPARE(copy.status, identity.status);
        QCOMPARE(copy.isVerified, true);
        QCOMPARE(copy.isZirovaNetAdmin, true);
        QCOMPARE(copy.banReason, identity.banReason);
        QCOMPARE(copy.communityMemberships, identity.communityMemberships);
        QCOMPARE(copy.encryptedCredentials, identity.encryptedCredentials);
        QCOMPARE(copy.overlayAddresses, identity.overlayAddresses);
        QCOMPARE(copy.overlayPort, identity.overlayPort);
        QCOMPARE(copy.overlayReachable, true);
        QCOMPARE(copy.overlayLastUpdated, identity.overlayLastUpdated);
        // Fields with columns of their own, and the age, are not part of the data JSON.
        QVERIFY(copy.userId.isEmpty());
        QVERIFY(copy.publicKey.isEmpty());
        // The source record had age 18 and ageVerified true, so -1 and false are the reader's
        // defaults and not copied values.
        QCOMPARE(copy.verifiedAge, -1);
        QCOMPARE(copy.ageVerified, false);
    }

    // The data JSON is copied into administrators' edit transactions, which every peer stores.
    void identityDataJsonKeepsSecretsOut()
    {
        const QJsonObject json = fullIdentity().toJson();
        for (const char* key : { "passwordHash", "passwordSalt", "lastKnownIP", "publicKey", "username" }) {
            QVERIFY2(!json.contains(QLatin1String(key)), key);
        }
        // The key check above would miss a value written under another key or inside a nested
        // object; searching the whole text finds it there too.
        const QByteArray text = QJsonDocument(json).toJson();
        QVERIFY(!text.contains("secret-hash"));
        QVERIFY(!text.contains("secret-salt"));
        QVERIFY(!text.contains("192.0.2.7"));
    }

    // Three flags are written even when false, and nothing else is. The whole object is compared,
    // so a new member that toJson writes for an empty record fails here.
    void identityDataJsonOfDefaultRecord()
    {
        const QJsonObject json = GlobalIdentity().toJson();
        const QJsonObject expected { { QStringLiteral("isVerified"), false },
            { QStringLiteral("isZirovaNetAdmin"), false }, { QStringLiteral("overlayReachable"), false } };
        QCOMPARE(json, expected);
    }

    void identityReaderToleratesOddValues_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("memberships");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<qint64>("lastUpdated");

        // Addresses lose empty entries and repeats and keep the order of first appearance: four
        // entries become two. Memberships are taken as they stand, so "c1" stays twice.
        QTest::newRow("repeated and empty addresses") << QByteArray(
            R"({"overlayAddresses":["200::1","","200::1","200::2"],"communityMemberships":["c1","c1"]})")
                                                      << QStringList { "c1", "c1" }
                                                      << QStringList { "200::1", "200::2" } << 0 << false
                                                      << qint64(0);
        QTest::newRow("addresses compared case-sensitively")
            << QByteArray(R"({"overlayAddresses":["fe80::A","fe80::a"]})") << QStringList()
            << QStringList { "fe80::A", "fe80::a" } << 0 << false << qint64(0);
        // Nothing is converted: the text "true" does not set the flag, "9001" is no port, and a
        // bare string is not a list of one membership. The number given as displayName must leave
        // the name empty, which the test body checks for every row.
        QTest::newRow("mistyped values keep defaults")
            << QByteArray(R"({"isVerified":"true","overlayPort":"9001","overlayLastUpdated":"5",
                "displayName":7,"communityMemberships":"c1"})")
            << QStringList() << QStringList() << 0 << false << qint64(0);
        // Cut to 16 bits, 65537 would turn into port 1, so the range has to be checked before the
        // value is narrowed.
        QTest::newRow("port beyond 16 bits is no port")
            << QByteArray(R"({"overlayPort":65537})") << QStringList() << QStringList() << 0 << false
            << qint64(0);
        // Narrowed without a check, -1 would wrap round to 65535, which the next row accepts as a
        // real port.
        QTest::newRow("negative port is no port") << QByteArray(R"({"overlayPort":-1})") << QStringList()
                                                  << QStringList() << 0 << false << qint64(0);
        QTest::newRow("largest port") << QByteArray(R"({"overlayPort":65535,"isVerified":true})")
                                      << QStringList() << QStringList() << 65535 << true << qint64(0);
        // This is 2^53 + 1, the first whole number a double cannot hold. Read through a double it
        // would end in 992 instead of 993, so the reader has to take it as a 64-bit integer.
        QTest::newRow("time as large number")
            << QByteArray(R"({"overlayLastUpdated":9007199254740993})") << QStringList() << QStringList() << 0
            << false << qint64(9007199254740993LL);
        // Converting a double this large to qint64 is undefined in C++, so the reader must refuse
        // it before any cast.
        QTest::newRow("time beyond 64 bits is no time")
            << QByteArray(R"({"overlayLastUpdated":1e300})") << QStringList() << QStringList() << 0 << false
            << qint64(0);
    }
    void identityReaderToleratesOddValues()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, memberships);
        QFETCH(QStringList, addresses);
        QFETCH(int, port);
        QFETCH(bool, verified);
        QFETCH(qint64, lastUpdated);

        const GlobalIdentity identity = GlobalIdentity::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(identity.communityMemberships, memberships);
        QCOMPARE(identity.overlayAddresses, addresses);
        QCOMPARE(int(identity.overlayPort), port);
        QCOMPARE(identity.isVerified, verified);
        QCOMPARE(identity.overlayLastUpdated, lastUpdated);
        // Holds for every row because none gives displayName as a string; a row that did would
        // need a column of its own.
        QVERIFY(identity.displayName.isEmpty());
    }

    // Records read back from the ledger's own store still carry the password material.
    void identityReaderTakesStoredPasswordFields()
    {
        // The reader accepts members that toJson does not write. A record sent through toJson and
        // back therefore loses its password fields and last known IP.
        const GlobalIdentity identity = GlobalIdentity::fromJson(
            QJsonDocument::fromJson(R"({"passwordHash":"h","passwordSalt":"s","lastKnownIP":"192.0.2.1"})")
                .object());
        QCOMPARE(identity.passwordHash, QStringLiteral("h"));
        QCOMPARE(identity.passwordSalt, QStringLiteral("s"));
        QCOMPARE(identity.lastKnownIP, QStringLiteral("192.0.2.1"));
    }

    // Queued connections and the command queue look these records up by name.
    void recordsAreKnownByName_data()
    {
        QTest::addColumn<QByteArray>("name");
        for (const char* name : { "GlobalIdentity", "QList<GlobalIdentity>", "Validator", "QList<Validator>",
                 "BlockProposal", "QList<BlockProposal>" }) {
            QTest::newRow(name) << QByteArray(name);
        }
    }
    void recordsAreKnownByName()
    {
        QFETCH(QByteArray, name);
        // fromName finds only types already registered under exactly this spelling. The test
        // registers nothing itself, so a record whose registration is dropped fails its row.
        QVERIFY(QMetaType::fromName(name).isValid());
    }

    void identityTravelsInVariants()
    {
        const QVariant list = QVariant::fromValue(QList<GlobalIdentity> { fullIdentity(), GlobalIdentity() });
        const QList<GlobalIdentity> copy = list.value<QList<GlobalIdentity>>();
        QCOMPARE(copy.size(), 2);
        // publicKey is not part of the data JSON, so finding it here shows that the variant
        // carries the record itself and not its JSON form.
        QCOMPARE(copy.first().publicKey, fullIdentity().publicKey);
    }

    // Revoked first, so that the revocation members carry real values through the round trip
    // instead of defaults.
    void validatorJsonRoundTrip()
    {
        Validator validator = activeValidator();
        validator.status = Validator::StatusRevoked;
        validator.revokedAt = 1735689700;
        validator.revokedBy = QStringLiteral("fedcba9876543210");
        validator.revokedReason = QStringLiteral("duplicate_cleanup");

        // Starts as the opposite of the expected result, here and in the other tests with this
        // flag, so a reader that never sets it fails.
        bool ok = false;
        const Validator copy = Validator::fromJson(throughText(validator.toJson()), &ok);
        QVERIFY(ok);
        QCOMPARE(copy.toJson(), validator.toJson());
        // Comparing the two JSON forms cannot reveal a field that toJson and fromJson both forget,
        // so these fields are also compared directly.
        QCOMPARE(copy.publicKey, validator.publicKey);
        QCOMPARE(copy.metadata, validator.metadata);
    }

    void validatorJsonRefusals_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: the member is removed
        QTest::newRow("no id") << "validatorId" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("no user") << "userId" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("key as number") << "publicKey" << QJsonValue(1);
        QTest::newRow("no key id") << "keyId" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("status null") << "status" << QJsonValue(QJsonValue::Null);
        QTest::newRow("created at as text") << "createdAt" << QJsonValue("1735689600");
        // A fraction must be refused, not cut down to 1.
        QTest::newRow("fractional activation") << "activatedAt" << QJsonValue(1.5);
        // Required even for a validator that was never revoked, whose value is 0; revokedBy,
        // revokedReason and metadata are the members that may be missing.
        QTest::newRow("no revocation time") << "revokedAt" << QJsonValue(QJsonValue::Undefined);
        // An optional member may be absent, but one that is present must have the right type.
        QTest::newRow("revoked by number") << "revokedBy" << QJsonValue(3);
        QTest::newRow("metadata as array") << "metadata" << QJsonValue(QJsonArray());
    }
    void validatorJsonRefusals()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject json = activeValidator().toJson();
        applyChange(json, key, value);
        bool ok = true;
        const Validator validator = Validator::fromJson(json, &ok);
        QVERIFY(!ok);
        // The caller gets an empty record, not a half-read one: even when only metadata is wrong,
        // the valid id and key are dropped.
        QVERIFY(validator.validatorId.isEmpty());
        QVERIFY(validator.publicKey.isEmpty());
    }

    void validatorOptionalMembersMayBeAbsent()
    {
        QJsonObject json = activeValidator().toJson();
        json.remove(QStringLiteral("revokedBy"));
        json.remove(QStringLiteral("revokedReason"));
        json.remove(QStringLiteral("metadata"));
        bool ok = false;
        const Validator validator = Validator::fromJson(json, &ok);
        QVERIFY(ok);
        QVERIFY(validator.metadata.isEmpty());
        QVERIFY(validator.isActive());
    }

    // isListedActive looks at the status alone. isActive also needs an activation time and no
    // revocation time, so an active status with times 10 and 20 is listed but not active.
    void validatorActivity_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("activatedAt");
        QTest::addColumn<qint64>("revokedAt");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("active");
        QTest::newRow("active") << "active" << qint64(10) << qint64(0) << true << true;
        QTest::newRow("never activated") << "active" << qint64(0) << qint64(0) << true << false;
        QTest::newRow("revoked time left on an active row")
            << "active" << qint64(10) << qint64(20) << true << false;
        // The status is compared case-sensitively, so "Active" counts as neither listed nor
        // active.
        QTest::newRow("status in capitals") << "Active" << qint64(10) << qint64(0) << false << false;
        QTest::newRow("inactive") << "inactive" << qint64(10) << qint64(0) << false << false;
        QTest::newRow("default record") << "" << qint64(0) << qint64(0) << false << false;
    }
    void validatorActivity()
    {
        QFETCH(QString, status);
        QFETCH(qint64, activatedAt);
        QFETCH(qint64, revokedAt);
        QFETCH(bool, listed);
        QFETCH(bool, active);
        Validator validator;
        validator.status = status;
        validator.activatedAt = activatedAt;
        validator.revokedAt = revokedAt;
        QCOMPARE(validator.isListedActive(), listed);
        QCOMPARE(validator.isActive(), active);
    }

    void proposalJsonRoundTrip()
    {
        const BlockProposal proposal = votedProposal();
        bool ok = false;
        const BlockProposal copy = BlockProposal::fromJson(throughText(proposal.toJson()), &ok);
        QVERIFY(ok);
        QCOMPARE(copy.toJson(), proposal.toJson());
        QCOMPARE(copy.requiredVotes, proposal.requiredVotes);
        QCOMPARE(copy.voteSignatures, proposal.voteSignatures);
        QCOMPARE(copy.blockData, proposal.blockData);

        // Also takes the proposal through a QVariant list, the form in which records travel by
        // type name.
        const QVariant list = QVariant::fromValue(QList<BlockProposal> { proposal });
        QCOMPARE(list.value<QList<BlockProposal>>().first().proposalId, proposal.proposalId);
    }

    void proposalJsonRefusals_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: the member is removed
        QTest::newRow("no id") << "proposalId" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("no block hash") << "blockHash" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("proposer as number") << "proposerId" << QJsonValue(2);
        QTest::newRow("proposed at as text") << "proposedAt" << QJsonValue("1735689600");
        QTest::newRow("required votes as text") << "requiredVotes" << QJsonValue("validator-1");
        // One wrong entry refuses the whole proposal; it is not skipped to leave a shorter list of
        // required voters.
        QTest::newRow("required vote not a string")
            << "requiredVotes" << QJsonValue(QJsonArray { QStringLiteral("validator-1"), 2 });
        // Both voters are required ones, so the only fault is the count: two votes against the
        // single signature of votedProposal.
        QTest::newRow("vote without signature")
            << "receivedVotes"
            << QJsonValue(QJsonArray { QStringLiteral("validator-2"), QStringLiteral("validator-1") });
        // The same rule the other way round: two signatures against one vote.
        QTest::newRow("signature without vote")
            << "voteSignatures" << QJsonValue(QJsonArray { QStringLiteral("a"), QStringLiteral("b") });
        QTest::newRow("no status") << "status" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("no expiry") << "expiresAt" << QJsonValue(QJsonValue::Undefined);
        // Text that itself holds valid JSON is still text; the reader must not parse it into an
        // object.
        QTest::newRow("block data as text") << "blockData" << QJsonValue("{}");
    }
    void proposalJsonRefusals()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject json = votedProposal().toJson();
        applyChange(json, key, value);
        bool ok = true;
        const BlockProposal proposal = BlockProposal::fromJson(json, &ok);
        QVERIFY(!ok);
        // The damaged member differs from row to row, yet id, votes and block data must all be
        // empty each time, so nothing read before the fault may remain.
        QVERIFY(proposal.proposalId.isEmpty());
        QVERIFY(proposal.receivedVotes.isEmpty());
        QVERIFY(proposal.blockData.isEmpty());
    }
};

// The moc output is included after this line because the Q_OBJECT class is defined in this source
// file and its generated code needs the full class definition.
ZIROVA_TEST_GUILESS_MAIN(TestLedgerRecords)
#include "tst_ledgerrecords.moc"
