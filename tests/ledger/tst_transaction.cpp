/*
 * Checks how a transaction record is identified, validated and turned into text and back.
 * signedLooking builds a record whose id matches its content, so a test that starts from it can
 * change one thing and know what caused a refusal. The id tests pin the hashed form to fixed
 * values. Later tests hold the direct text writers to the same bytes as a plain QJsonDocument
 * serialisation, because one different byte would give another id. The JSON tests cover the forms
 * that reading accepts and the damaged ones it must refuse.
 */
#include "ledger/transaction.h"
#include "ledger/compactjsontext.h"
#include "ledger/jsonfields.h"
#include "ledger/transactionsigning.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::TransactionType;

namespace {

// JSON text with "@A@" … "@D@" standing for four distinct 64-character hash texts, and
// "@SHORT@" for a 63-character one, so the tables stay readable.
QJsonObject object(const char* text)
{
    // Placeholders are replaced in the text before it is parsed, so they work as plain values and
    // inside arrays alike.
    QString json = QString::fromUtf8(text);
    json.replace(QLatin1String("@A@"), QString(64, QLatin1Char('a')));
    json.replace(QLatin1String("@B@"), QString(64, QLatin1Char('b')));
    json.replace(QLatin1String("@C@"), QString(64, QLatin1Char('c')));
    json.replace(QLatin1String("@D@"), QString(64, QLatin1Char('d')));
    json.replace(QLatin1String("@SHORT@"), QString(63, QLatin1Char('e')));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // A slip in a table stops the run. Were an empty object returned instead, a row that
        // expects a refusal could pass for the wrong reason.
        qFatal("bad JSON in test table: %s", text);
    }
    return document.object();
}

// Builds a record that passes the general checks without any key or real signing: the signature is
// a fixed text. type is a plain number so that the tables can use kinds such as 40. A caller that
// changes a hashed member afterwards must compute the id again, or the record is refused for its
// id.
Transaction signedLooking(int type, const QString& recipient, const QJsonObject& data)
{
    Transaction transaction;
    transaction.fromUserId = QStringLiteral("fedcba9876543210");
    transaction.toUserId = recipient;
    transaction.transactionType = static_cast<TransactionType>(type);
    transaction.data = data;
    transaction.timestamp = ZirovaTest::utcTime("2025-06-01T12:00:00.123Z");
    // The id covers the sender, recipient, kind, data and timestamp, so it is computed once all of
    // them are set. The signature is not covered and can follow.
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature = QStringLiteral("{\"signature\":\"AAAA\"}");
    return transaction;
}

// A baseline that passes the rules of kind 23, from which the table rows change a member or two.
// Its times are in seconds: 87400 - 1000 = 86400, exactly one day, the shortest span accepted.
const char* const ValidProposal = R"({"proposalId":"p1","title":"Rules","proposedRules":"Be kind",
    "electionPublicKey":"PEM","testingDuration":false,"createdAt":1000,"closesAt":87400,
    "thresholdPercent":50})";

} // namespace

// A slot ending in _data fills the table for the slot of the same name without that ending, which
// Qt Test then runs once for each row.
class TestTransaction : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Ids computed independently of this code; any drift in the hashed form breaks them.
    void idMatchesKnownVectors_data()
    {
        // A row gives the five hashed members and the id they must lead to. The ids are constants,
        // not computed here: editing one to make the test pass would mean that records already
        // hashed no longer match their own ids.
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<QString>("expectedId");

        // The members of the data may be written in any order here, since QJsonObject keeps its
        // keys sorted.
        QTest::newRow("genesis") << "SYSTEM"
                                 << "NETWORK" << 1 << "2025-01-01T00:00:00.000Z"
                                 << object(R"({"action":"genesis_block","chain_id":"zirova-mainnet-2025-v1",
                                     "created_at":"2025-01-01T00:00:00.000Z","network_id":"zirova_net",
                                     "publicKey":"GENESIS_SYSTEM_KEY","username":"GENESIS_SYSTEM"})")
                                 << "e0f67ec099aa041a9eefea95029eef6e3a8b2db4eb247e75491afcc1dbaed755";
        // The recipient is empty but still takes part in the hash, as an empty text.
        QTest::newRow("follow") << "fedcba9876543210"
                                << "" << 30 << "2025-06-01T12:00:00.123Z"
                                << object(R"({"action":"follow","targetUserId":"0123456789abcdef",
                                    "timestamp":"2025-06-01T12:00:00.123Z"})")
                                << "dcab15e7c883bd422ad4123d1d89ee0f02c45928299d18089a5a3b715b5993ab";
        // A quote, a newline, a slash and an accented letter each have more than one legal
        // spelling in JSON, so this id holds only while the writer keeps choosing the same one.
        QTest::newRow("escaping and non-ASCII")
            << "fedcba9876543210"
            << "community-1" << 10 << "2025-06-01T12:00:00.123Z"
            << QJsonObject { { QStringLiteral("name"), QString::fromUtf8("Café / Ünïcode") },
                   { QStringLiteral("description"), QStringLiteral("a\"b\\c\nd") } }
            << "f351e00bb2b7f4e076001baaf130dd8b9c7137f765409f8e9d074527b3698698";
        // The same instant written at another offset must hash as its UTC text.
        QTest::newRow("local offset hashes as UTC")
            << "fedcba9876543210"
            << "" << 30 << "2025-06-01T14:00:00.123+02:00"
            << object(R"({"action":"follow","targetUserId":"0123456789abcdef",
                "timestamp":"2025-06-01T12:00:00.123Z"})")
            << "dcab15e7c883bd422ad4123d1d89ee0f02c45928299d18089a5a3b715b5993ab";
    }
    void idMatchesKnownVectors()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, type);
        QFETCH(QString, time);
        QFETCH(QJsonObject, data);
        QFETCH(QString, expectedId);

        Transaction transaction;
        transaction.fromUserId = from;
        transaction.toUserId = to;
        transaction.transactionType = static_cast<TransactionType>(type);
        transaction.data = data;
        // Parsing keeps the offset written in the text, so 14:00+02:00 reaches the id calculation
        // unconverted. That calculation has to turn it into 12:00Z, which gives the same id as the
        // follow row.
        transaction.timestamp = QDateTime::fromString(time, Qt::ISODateWithMs);
        QCOMPARE(transaction.calculateTransactionId(), expectedId);

        // Neither the signature nor the urgent flag is covered, so signing keeps the id.
        transaction.signature = QStringLiteral("signed");
        transaction.urgent = true;
        QCOMPARE(transaction.calculateTransactionId(), expectedId);
    }

    // The short constructor has to leave a finished record: a UTC time, and an id that matches the
    // content. It leaves the signature empty and isValid still passes, so being valid does not
    // mean being signed.
    void constructorStampsAndIdentifies()
    {
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const Transaction transaction(QStringLiteral("fedcba9876543210"), ZirovaBlockchain::UserFollow,
            object(R"({"action":"follow"})"));
        QCOMPARE(transaction.timestamp.timeSpec(), Qt::UTC);
        // The lower bound gives one millisecond of slack. The upper bound reads the clock after
        // the record was made, so it needs none.
        QVERIFY(transaction.timestamp >= before.addMSecs(-1));
        QVERIFY(transaction.timestamp <= QDateTime::currentDateTimeUtc());
        QVERIFY(transaction.toUserId.isEmpty());
        QVERIFY(transaction.signature.isEmpty());
        QVERIFY(!transaction.urgent);
        QCOMPARE(transaction.transactionId, transaction.calculateTransactionId());
        QVERIFY(transaction.isValid());
    }

    // The word in change selects a branch of generalChecks. A new row without a branch would leave
    // the record valid and so fail at the end of the test.
    void generalChecks_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("empty id") << "id";
        QTest::newRow("empty sender") << "sender";
        QTest::newRow("null timestamp") << "timestamp";
        QTest::newRow("time past year 9999") << "farFuture";
        QTest::newRow("data changed after the id") << "data";
        QTest::newRow("recipient changed after the id") << "recipient";
        QTest::newRow("time moved by a millisecond") << "time";
        QTest::newRow("upper-case id") << "uppercase";
        QTest::newRow("kind 0") << "kind0";
    }
    void generalChecks()
    {
        QFETCH(QString, change);
        Transaction transaction = signedLooking(30, QString(), object(R"({"action":"follow"})"));
        // The record has to pass before it is changed, so that the refusal below can come only
        // from the change.
        QVERIFY(transaction.isValid());

        if (change == QLatin1String("id")) {
            transaction.transactionId.clear();
        } else if (change == QLatin1String("sender")) {
            transaction.fromUserId.clear();
            // The id is made to match again, which leaves the empty sender as the one thing to
            // refuse. The timestamp, far-future and kind 0 branches do the same, while the data,
            // recipient and time branches keep the old id so that it is caught as stale.
            transaction.transactionId = transaction.calculateTransactionId();
        } else if (change == QLatin1String("timestamp")) {
            transaction.timestamp = QDateTime();
            transaction.transactionId = transaction.calculateTransactionId();
        } else if (change == QLatin1String("farFuture")) {
            // Valid to Qt, but it has no canonical text and would go out as "timestamp":"".
            transaction.timestamp = QDateTime::fromMSecsSinceEpoch(qint64(1) << 56, QTimeZone::utc());
            // The shift gives 2^56 = 72057594037927936 milliseconds, more than two million years
            // after 1970. The id is computed again so that a mismatch cannot be what refuses the
            // record.
            transaction.transactionId = transaction.calculateTransactionId();
        } else if (change == QLatin1String("data")) {
            transaction.data.insert(QStringLiteral("action"), QStringLiteral("unfollow"));
        } else if (change == QLatin1String("recipient")) {
            transaction.toUserId = QStringLiteral("0123456789abcdef");
        } else if (change == QLatin1String("time")) {
            transaction.timestamp = transaction.timestamp.addMSecs(1);
        } else if (change == QLatin1String("uppercase")) {
            // The capitals spell the same hash value, so this row shows that ids are compared as
            // text. Ignoring case would let one record go by several ids.
            transaction.transactionId = transaction.transactionId.toUpper();
        } else if (change == QLatin1String("kind0")) {
            transaction.transactionType = ZirovaBlockchain::Invalid;
            transaction.transactionId = transaction.calculateTransactionId();
        }
        QVERIFY(!transaction.isValid());
        // A refusal must come with a reason, so isValid and validationError have to agree on each
        // of these records.
        QVERIFY(!transaction.validationError().isEmpty());
    }

    void dataRulesByKind_data()
    {
        // The number that starts a row's name is the kind. The recipient has its own column
        // because some kinds require one and others accept an empty one.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<bool>("valid");

        // Kind 1 needs both a username and a public key; each of the next two rows lacks one of
        // them.
        QTest::newRow("1 ok") << 1 << "" << object(R"({"username":"alice","publicKey":"PEM"})") << true;
        QTest::newRow("1 no username") << 1 << "" << object(R"({"publicKey":"PEM"})") << false;
        QTest::newRow("1 no key") << 1 << "" << object(R"({"username":"alice"})") << false;
        // Kind 2 has no rule for its data, so even an empty object without a recipient passes.
        QTest::newRow("2 anything") << 2 << "" << object(R"({})") << true;

        // The description of kind 10 has to be present but may be empty, so the check must tell an
        // empty text from a missing member.
        QTest::newRow("10 ok, empty description")
            << 10 << "" << object(R"({"name":"Chess","description":""})") << true;
        QTest::newRow("10 no name") << 10 << "" << object(R"({"description":"d"})") << false;
        QTest::newRow("10 no description") << 10 << "" << object(R"({"name":"Chess"})") << false;
        QTest::newRow("11 anything") << 11 << "" << object(R"({})") << true;
        QTest::newRow("34 anything") << 34 << "" << object(R"({})") << true;

        // Kind 13 needs a reason, a community and a recipient, and each of the three rows after
        // this one lacks exactly one of them.
        QTest::newRow("13 ok") << 13 << "u1" << object(R"({"communityId":"c1","reason":"spam"})") << true;
        QTest::newRow("13 no reason") << 13 << "u1" << object(R"({"communityId":"c1"})") << false;
        QTest::newRow("13 no community") << 13 << "u1" << object(R"({"reason":"spam"})") << false;
        QTest::newRow("13 no recipient")
            << 13 << "" << object(R"({"communityId":"c1","reason":"x"})") << false;
        // Kind 14 needs a community and a recipient as kind 13 does, but its reason may be left
        // out.
        QTest::newRow("14 ok without reason") << 14 << "u1" << object(R"({"communityId":"c1"})") << true;
        QTest::newRow("14 no community") << 14 << "u1" << object(R"({})") << false;
        QTest::newRow("14 no recipient") << 14 << "" << object(R"({"communityId":"c1"})") << false;

        const QJsonObject proposal = object(ValidProposal);
        // The object is taken by value, so each call edits its own copy and the shared baseline
        // stays intact for the next row. Calls can be nested to change two members.
        const auto changed = [](QJsonObject json, const char* key, const QJsonValue& value) {
            if (value.isUndefined()) {
                json.remove(QString::fromLatin1(key));
            } else {
                json.insert(QString::fromLatin1(key), value);
            }
            return json;
        };
        QTest::newRow("23 ok") << 23 << "global" << proposal << true;
        QTest::newRow("23 no recipient") << 23 << "" << proposal << false;
        // QJsonValue() is a JSON null, so the key stays in the object with null as its value, and
        // the rule has to refuse that too.
        QTest::newRow("23 no id") << 23 << "global" << changed(proposal, "proposalId", QJsonValue()) << false;
        // Text made only of spaces and tabs counts as blank, so a test for an empty string would
        // not be enough.
        QTest::newRow("23 blank title") << 23 << "global" << changed(proposal, "title", "  \t") << false;
        QTest::newRow("23 blank rules") << 23 << "global" << changed(proposal, "proposedRules", " ") << false;
        QTest::newRow("23 no election key")
            << 23 << "global" << changed(proposal, "electionPublicKey", QJsonValue()) << false;
        QTest::newRow("23 testing duration")
            << 23 << "global" << changed(proposal, "testingDuration", true) << false;
        // Four rows stand on the two edges of the allowed span. 87400 - 1000 = 86400 seconds is
        // one day and passes, while 86399 does not. 2679400 - 1000 = 2678400 seconds is 31 days
        // and passes, while 2678401 does not.
        QTest::newRow("23 one day exactly") << 23 << "global" << changed(proposal, "closesAt", 87400) << true;
        QTest::newRow("23 one second short")
            << 23 << "global" << changed(proposal, "closesAt", 87399) << false;
        QTest::newRow("23 31 days exactly")
            << 23 << "global" << changed(proposal, "closesAt", 2679400) << true;
        QTest::newRow("23 one second long")
            << 23 << "global" << changed(proposal, "closesAt", 2679401) << false;
        // Times may also be given as text made of digits. Both are changed to text here and the
        // span is still 86400 seconds.
        QTest::newRow("23 times as digit text")
            << 23 << "global" << changed(changed(proposal, "createdAt", "1000"), "closesAt", "87400") << true;
        // 0 and 101 lie just outside the allowed range and 100 is its upper edge. 12.5 lies within
        // it but is refused because the threshold must be a whole number.
        QTest::newRow("23 threshold 0")
            << 23 << "global" << changed(proposal, "thresholdPercent", 0) << false;
        QTest::newRow("23 threshold 100")
            << 23 << "global" << changed(proposal, "thresholdPercent", 100) << true;
        QTest::newRow("23 threshold 101")
            << 23 << "global" << changed(proposal, "thresholdPercent", 101) << false;
        QTest::newRow("23 threshold 12.5")
            << 23 << "global" << changed(proposal, "thresholdPercent", 12.5) << false;
        QTest::newRow("23 threshold missing")
            << 23 << "global" << changed(proposal, "thresholdPercent", QJsonValue()) << false;

        // A private ballot carries its choice in encryptedChoice and needs neither an open choice
        // nor a statement.
        QTest::newRow("24 private ok")
            << 24 << "p1"
            << object(R"({"proposalId":"p1","privacy":"private","representative":false,"weight":1,
                "castAt":5,"encryptedChoice":"ZNE1:xyz"})")
            << true;
        QTest::newRow("24 private without ciphertext")
            << 24 << "p1" << object(R"({"privacy":"private","representative":false,"weight":1,"castAt":5})")
            << false;
        // A private ballot has to have weight 1, whatever else it holds.
        QTest::newRow("24 private weight 2")
            << 24 << "p1" << object(R"({"privacy":"private","representative":false,"weight":2,"castAt":5,
                "encryptedChoice":"x"})")
            << false;
        // A private ballot may not carry delegated tags, even with a proof for each tag and with
        // its weight left at 1.
        QTest::newRow("24 private carrying a tag")
            << 24 << "p1" << object(R"({"privacy":"private","weight":1,"castAt":5,"encryptedChoice":"x",
                "delegatedVoteTags":["@A@"],"delegationProofs":["p"]})")
            << false;
        // A cast time of zero counts as no time, so the value has to be above it.
        QTest::newRow("24 cast at 0")
            << 24 << "p1" << object(R"({"privacy":"private","weight":1,"castAt":0,"encryptedChoice":"x"})")
            << false;
        QTest::newRow("24 no recipient")
            << 24 << "" << object(R"({"privacy":"private","weight":1,"castAt":5,"encryptedChoice":"x"})")
            << false;
        // A public ballot shows its choice openly. The next three rows refuse a blank statement,
        // the choice none, and a weight of 2 for a voter who represents nobody.
        QTest::newRow("24 public ok")
            << 24 << "p1" << object(R"({"privacy":"public","representative":false,"weight":1,"castAt":5,
                "choice":"yay","statement":"Because"})")
            << true;
        QTest::newRow("24 public blank statement")
            << 24 << "p1"
            << object(R"({"privacy":"public","weight":1,"castAt":5,"choice":"nay","statement":"  "})")
            << false;
        QTest::newRow("24 public choice none")
            << 24 << "p1"
            << object(R"({"privacy":"public","weight":1,"castAt":5,"choice":"none","statement":"s"})")
            << false;
        QTest::newRow("24 public weight 2")
            << 24 << "p1"
            << object(R"({"privacy":"public","weight":2,"castAt":5,"choice":"nay","statement":"s"})")
            << false;
        // A representative's weight is one for the own vote plus one for each tag, so two tags
        // give 2 + 1 = 3. There is one proof for each tag.
        QTest::newRow("24 representative ok")
            << 24 << "p1"
            << object(R"({"privacy":"public","representative":true,"weight":3,"castAt":5,"choice":"nay",
                "statement":"For us","delegatedVoteTags":["@A@","@B@"],"delegationProofs":["p","q"]})")
            << true;
        // Two tags call for weight 3, so the claimed 2 is refused; a weight that is too low is as
        // wrong as one too high.
        QTest::newRow("24 representative weight not tags plus one")
            << 24 << "p1"
            << object(R"({"privacy":"public","representative":true,"weight":2,"castAt":5,"choice":"nay",
                "statement":"s","delegatedVoteTags":["@A@","@B@"],"delegationProofs":["p","q"]})")
            << false;
        // Without tags, weight 1 still fits the sum 0 + 1, so the refusal comes from a
        // representative having no tags at all.
        QTest::newRow("24 representative without tags")
            << 24 << "p1"
            << object(R"({"privacy":"public","representative":true,"weight":1,"castAt":5,"choice":"yay",
                "statement":"s"})")
            << false;
        // One tag, one proof and weight 2 agree with each other, which leaves the private setting
        // as the reason for the refusal.
        QTest::newRow("24 representative private")
            << 24 << "p1"
            << object(R"({"privacy":"private","representative":true,"weight":2,"castAt":5,"choice":"yay",
                "statement":"s","encryptedChoice":"x","delegatedVoteTags":["@A@"],"delegationProofs":["p"]})")
            << false;
        // Weight 3 fits the two tags, so only the single proof is out of step.
        QTest::newRow("24 fewer proofs than tags")
            << 24 << "p1"
            << object(R"({"privacy":"public","representative":true,"weight":3,"castAt":5,"choice":"yay",
                "statement":"s","delegatedVoteTags":["@A@","@B@"],"delegationProofs":["p"]})")
            << false;
        // Two tags, two proofs and weight 3 all agree in number, so counting alone would accept
        // this ballot and let one delegated vote count twice.
        QTest::newRow("24 repeated tag")
            << 24 << "p1"
            << object(R"({"privacy":"public","representative":true,"weight":3,"castAt":5,"choice":"yay",
                "statement":"s","delegatedVoteTags":["@A@","@A@"],"delegationProofs":["p","q"]})")
            << false;
        // A tag has to be a 64-character hash text, and this one has 63.
        QTest::newRow("24 short tag")
            << 24 << "p1"
            << object(R"({"privacy":"public","representative":true,"weight":2,"castAt":5,"choice":"yay",
                "statement":"s","delegatedVoteTags":["@SHORT@"],"delegationProofs":["p"]})")
            << false;

        // The baseline for kind 25. selectedAt and changedAt are equal, which is accepted, and the
        // two carried lists have one entry each. An empty communityId passes with the global
        // scope.
        const QJsonObject delegation = object(R"({"delegationId":"d1","scope":"global","communityId":"",
            "representativeEnvelope":"r","delegatorEnvelope":"d","credentialCommitment":"@A@",
            "representativeCommitment":"@B@","carriedCredentialCommitments":["@C@"],
            "carriedRepresentativeCommitments":["@D@"],"selectedAt":100,"changedAt":100,"revoked":false})");
        QTest::newRow("25 ok") << 25 << "global" << delegation << true;
        QTest::newRow("25 no recipient") << 25 << "" << delegation << false;
        QTest::newRow("25 no id") << 25 << "global" << changed(delegation, "delegationId", "") << false;
        QTest::newRow("25 no envelope")
            << 25 << "global" << changed(delegation, "delegatorEnvelope", QJsonValue()) << false;
        // One character short of the 64 that a commitment must have.
        QTest::newRow("25 short commitment")
            << 25 << "global" << changed(delegation, "credentialCommitment", QString(63, QLatin1Char('a')))
            << false;
        // This empties one list and leaves one entry in the other. The two have to be of equal
        // length.
        QTest::newRow("25 carried lists differ")
            << 25 << "global" << changed(delegation, "carriedRepresentativeCommitments", QJsonArray())
            << false;
        // The list still has one entry, so the lengths agree, and it is the entry itself, a number
        // instead of a hash text, that is refused.
        QTest::newRow("25 carried entry not a hash")
            << 25 << "global" << changed(delegation, "carriedCredentialCommitments", QJsonArray { 7 })
            << false;
        // Zero counts as no selection time, so it is refused although changedAt, 100, still comes
        // after it.
        QTest::newRow("25 never selected") << 25 << "global" << changed(delegation, "selectedAt", 0) << false;
        // 99 is one second before the selection at 100; the baseline shows that the same second is
        // accepted.
        QTest::newRow("25 changed before selected")
            << 25 << "global" << changed(delegation, "changedAt", 99) << false;

        // A revocation passes without the envelopes and commitments of kind 25, but it needs a
        // scope, a recipient, a changedAt above zero and revoked set to true.
        const QJsonObject revocation = object(R"({"delegationId":"d2","scope":"community","communityId":"c1",
            "selectedAt":100,"changedAt":101,"revoked":true})");
        QTest::newRow("26 ok") << 26 << "community:c1" << revocation << true;
        QTest::newRow("26 not revoked")
            << 26 << "community:c1" << changed(revocation, "revoked", false) << false;
        QTest::newRow("26 no scope") << 26 << "community:c1" << changed(revocation, "scope", QJsonValue())
                                     << false;
        QTest::newRow("26 changed at 0")
            << 26 << "community:c1" << changed(revocation, "changedAt", 0) << false;
        QTest::newRow("26 no recipient") << 26 << "" << revocation << false;

        // A weight of zero is accepted, as yayWeight shows, while a negative or null one is not.
        // The check therefore has to tell zero from a missing value.
        const QJsonObject result = object(R"({"proposalId":"p1","yayWeight":0,"nayWeight":3,
            "thresholdPercent":50,"passed":false,"finalizedAt":200,"rulesRevisionHash":"@A@","thresholdMet":false})");
        QTest::newRow("27 ok") << 27 << "p1" << result << true;
        QTest::newRow("27 negative weight") << 27 << "p1" << changed(result, "yayWeight", -1) << false;
        QTest::newRow("27 weight missing")
            << 27 << "p1" << changed(result, "nayWeight", QJsonValue()) << false;
        QTest::newRow("27 no revision") << 27 << "p1" << changed(result, "rulesRevisionHash", "") << false;
        QTest::newRow("27 finalized at 0") << 27 << "p1" << changed(result, "finalizedAt", 0) << false;

        // communityId and parentRevisionHash are both empty in this accepted baseline, so a check
        // that asked for a parent hash would break it.
        const QJsonObject revision = object(R"({"proposalId":"p1","scope":"global","communityId":"",
            "rules":"Be kind","parentRevisionHash":"","revisionHash":"@A@","appliedAt":200})");
        QTest::newRow("28 ok") << 28 << "global" << revision << true;
        QTest::newRow("28 blank rules") << 28 << "global" << changed(revision, "rules", "\n") << false;
        QTest::newRow("28 no scope") << 28 << "global" << changed(revision, "scope", QJsonValue()) << false;
        QTest::newRow("28 applied at 0") << 28 << "global" << changed(revision, "appliedAt", 0) << false;
        QTest::newRow("28 no recipient") << 28 << "" << revision << false;

        QTest::newRow("30 anything") << 30 << "" << object(R"({"weight":"x"})") << true;
        QTest::newRow("33 empty") << 33 << "" << object(R"({})") << true;
        // Kind 40 passes with a blank title, so the proposal rules must not reach it through a
        // range test such as a kind of 23 or more.
        QTest::newRow("above 28 looks like a proposal") << 40 << "" << object(R"({"title":""})") << true;
    }
    void dataRulesByKind()
    {
        QFETCH(int, type);
        QFETCH(QString, recipient);
        QFETCH(QJsonObject, data);
        QFETCH(bool, valid);

        // The id is computed from the row's own values and so matches; only the recipient and data
        // rules can decide the outcome.
        const Transaction transaction = signedLooking(type, recipient, data);
        QVERIFY2(transaction.isValid() == valid, qPrintable(transaction.validationError()));
    }

    void jsonRoundTripKeepsIdentity()
    {
        // This ballot leaves out representative, and the copy read back must still be valid, so a
        // missing flag counts as false.
        Transaction transaction = signedLooking(24, QStringLiteral("p1"),
            object(R"({"privacy":"private","weight":1,"castAt":5,"encryptedChoice":"ZNE1:x"})"));
        transaction.urgent = true;
        const QJsonObject json = transaction.toJson();
        // The kind has to go out as a number, because fromJson refuses one given as text.
        QCOMPARE(json.value(QStringLiteral("transactionType")).type(), QJsonValue::Double);
        QCOMPARE(
            json.value(QStringLiteral("timestamp")).toString(), QStringLiteral("2025-06-01T12:00:00.123Z"));

        // Through text, as a peer or the database would hand it back.
        const QJsonObject reread = QJsonDocument::fromJson(QJsonDocument(json).toJson()).object();
        // ok starts as false, so only fromJson can make the check below pass.
        bool ok = false;
        const Transaction copy = Transaction::fromJson(reread, &ok);
        QVERIFY(ok);
        // Comparing the whole objects covers each member that toJson writes, the urgent flag and
        // the signature included.
        QCOMPARE(copy.toJson(), json);
        QVERIFY(copy.isValid());
        QCOMPARE(copy.timestamp, transaction.timestamp);
    }

    // The texts made around a data text written once are the texts a whole serialisation
    // gives, byte for byte, whatever the members hold.
    void compactTextsMatchTheWholeSerialisation_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<bool>("urgent");
        const QString signature = QStringLiteral(R"({"algorithm":"SHA256withRSA","signature":"AAAA/+=="})");
        QTest::newRow("empty data") << QString() << QJsonObject() << signature << false;
        QTest::newRow("vote") << QStringLiteral("p1")
                              << object(R"({"privacy":"private","weight":1,"castAt":5,"encryptedChoice":"ZNE1:x"})")
                              << signature << true;
        // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the value becomes
        // 9007199254740992. Both ways of writing the record have to print it with the same digits.
        QTest::newRow("nested, numbers and escapes")
            << QStringLiteral("c\"1\\")
            << QJsonObject { { QStringLiteral("list"), QJsonArray { 1, 2.5, -3e20, true, QJsonValue() } },
                   { QStringLiteral("inner"), QJsonObject { { QStringLiteral("a\tb"), QStringLiteral("\u0001\r\n") } } },
                   { QStringLiteral("name"), QString::fromUtf8("Café \xF0\x9F\x98\x80 / \u2028") },
                   { QStringLiteral("big"), 9007199254740993.0 } }
            << QStringLiteral("line\nbreak \"quoted\" \\ back \u00e9") << true;
        // Printable text, quotes and backslashes among it; then one member at a time holding a
        // character that takes more than a backslash before it.
        QTest::newRow("printable text with quotes and backslashes")
            << QStringLiteral("c\"1\\ ~/+=") << QJsonObject() << QStringLiteral("{\"a\":\"\\\" \\\\\"}") << false;
        QTest::newRow("letter beyond ASCII in the recipient") << QStringLiteral("p\u00e9") << QJsonObject() << signature << true;
        QTest::newRow("tab in the signature") << QStringLiteral("p1") << QJsonObject() << QStringLiteral("a\tb") << false;
        // The data holds a key that is itself called data, with keys sorting on either side of it.
        // These belong to the inner object and must not disturb the place of the record's own data
        // member.
        QTest::newRow("keys around data's place")
            << QString()
            << QJsonObject { { QStringLiteral("aaa"), 1 }, { QStringLiteral("data"), 2 }, { QStringLiteral("zzz"), 3 } }
            << QString() << false;
    }
    void compactTextsMatchTheWholeSerialisation()
    {
        QFETCH(QString, recipient);
        QFETCH(QJsonObject, data);
        QFETCH(QString, signature);
        QFETCH(bool, urgent);
        Transaction transaction = signedLooking(24, recipient, data);
        // The signature and the urgent flag can be set after the id was computed, because the id
        // covers neither.
        transaction.signature = signature;
        transaction.urgent = urgent;

        const QByteArray whole = QJsonDocument(transaction.toJson()).toJson(QJsonDocument::Compact);
        QCOMPARE(transaction.toCompactJson(), whole);
        // The one text made here then serves the stored form, the validation and the
        // administrative text, and each must come out as it does without it.
        const Transaction::DataText dataText = transaction.dataText();
        QCOMPARE(transaction.toCompactJson(dataText), whole);
        QCOMPARE(dataText.text(), QJsonDocument(data).toJson(QJsonDocument::Compact));

        // The id covers {"data","from","timestamp","to","type"}, written whole here.
        const QJsonObject hashed { { QStringLiteral("from"), transaction.fromUserId },
            { QStringLiteral("to"), transaction.toUserId }, { QStringLiteral("type"), 24 },
            { QStringLiteral("timestamp"), QStringLiteral("2025-06-01T12:00:00.123Z") },
            { QStringLiteral("data"), data } };
        // The id is the SHA-256 of the compact UTF-8 text, in lower-case hex. QJsonObject sorts
        // its keys, so the order in the list above does not matter.
        QCOMPARE(transaction.transactionId,
            QString::fromLatin1(QCryptographicHash::hash(QJsonDocument(hashed).toJson(QJsonDocument::Compact),
                QCryptographicHash::Sha256)
                                    .toHex()));
        // Some of these data break the kind's own rules; the id is never what is refused.
        QCOMPARE(transaction.validationError(dataText), transaction.validationError());
        QVERIFY(!transaction.validationError(dataText).contains(QLatin1String("id does not match")));
        // The administrative text joins its fields with bars and gives the kind as a number. The
        // two-argument arg fills both places in one pass, so a percent sign followed by a digit
        // inside the recipient would not be expanded again.
        QCOMPARE(ZirovaBlockchain::TransactionSigning::administrativeText(transaction, dataText),
            QStringLiteral("admin_tx|24|fedcba9876543210|%1|%2")
                .arg(recipient, QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact))));
    }

    // A data text made from another record never stands in for this record's own data: the
    // id check, the stored text and the signed text are those of the record checked.
    void dataTextOfAnotherRecordIsNotTaken()
    {
        const Transaction original = signedLooking(24, QStringLiteral("p1"), object(R"({"castAt":5,"weight":1})"));
        // The copy keeps the original's id and signature; only the weight inside the data then
        // changes, from 1 to 1000.
        Transaction altered = original;
        altered.data = object(R"({"castAt":5,"weight":1000})");
        const Transaction::DataText originalText = original.dataText();

        // A check that took the given text on trust would hash weight 1, find that the old id
        // matches, and accept a record that says 1000.
        QCOMPARE(altered.validationError(originalText), QStringLiteral("transaction id does not match its content"));
        // Given a text that belongs to other data, the writer has to use the record's own data
        // instead of failing or mixing the two.
        QCOMPARE(altered.toCompactJson(originalText), QJsonDocument(altered.toJson()).toJson(QJsonDocument::Compact));
        QCOMPARE(ZirovaBlockchain::TransactionSigning::administrativeText(altered, originalText),
            ZirovaBlockchain::TransactionSigning::administrativeText(altered));
        // The comparison above would also hold if both calls used the original's data. Only the
        // altered record contains 1000, which rules that out.
        QVERIFY(ZirovaBlockchain::TransactionSigning::administrativeText(altered, originalText).contains("1000"));
    }

    // Members out of QJsonObject's key order would give a text no other node makes.
    void directTextRefusesMembersOutOfKeyOrder()
    {
        using ZirovaBlockchain::CompactJsonText;
        // Keys in rising order are accepted, and finish closes the object.
        QCOMPARE(CompactJsonText(16).integer(QLatin1String("a"), 1).boolean(QLatin1String("b"), true).finish(),
            QByteArray("{\"a\":1,\"b\":true}"));
        // One misplaced key spoils the whole text: finish gives an empty array, not the members
        // written so far, so callers have to check for an empty result.
        QCOMPARE(CompactJsonText(16).integer(QLatin1String("b"), 1).boolean(QLatin1String("a"), true).finish(),
            QByteArray());
        // A repeated key is refused as well, so each key has to sort strictly after the one before
        // it.
        QCOMPARE(CompactJsonText(16).integer(QLatin1String("a"), 1).integer(QLatin1String("a"), 2).finish(),
            QByteArray());
    }

    // compactWithFirstMember puts a ready-made JSON value in front of the other members. The value
    // goes in as it stands, so "1" comes out as the number 1 without quotes. An empty result means
    // that the key could not lead.
    void leadingMemberMustSortFirst()
    {
        using ZirovaBlockchain::JsonFields;
        QCOMPARE(JsonFields::compactWithFirstMember(QLatin1String("data"), "{}", QJsonObject()), QByteArray("{\"data\":{}}"));
        QCOMPARE(JsonFields::compactWithFirstMember(QLatin1String("data"), "1", QJsonObject { { "from", "x" } }),
            QByteArray("{\"data\":1,\"from\":\"x\"}"));
        // zz sorts after a, so placing it first would break the key order.
        QVERIFY(JsonFields::compactWithFirstMember(QLatin1String("zz"), "1", QJsonObject { { "a", 1 } }).isEmpty());
        // An equal key is refused too, since the result would name data twice.
        QVERIFY(JsonFields::compactWithFirstMember(QLatin1String("data"), "1", QJsonObject { { "data", 1 } }).isEmpty());
    }

    // The recipient and the urgent flag may be missing, and the timestamp may be a number of
    // milliseconds since 1970. A missing recipient reads as empty, which is what the original
    // held, so the id still matches and the copy is valid.
    void fromJsonAcceptsOptionalAndNumericForms()
    {
        const Transaction original = signedLooking(30, QString(), object(R"({"action":"follow"})"));
        QJsonObject json = original.toJson();
        json.remove(QStringLiteral("toUserId"));
        json.remove(QStringLiteral("urgent"));
        json.insert(QStringLiteral("timestamp"), QJsonValue(original.timestamp.toMSecsSinceEpoch()));

        bool ok = false;
        const Transaction copy = Transaction::fromJson(json, &ok);
        QVERIFY(ok);
        QVERIFY(copy.toUserId.isEmpty());
        QVERIFY(!copy.urgent);
        QCOMPARE(copy.timestamp, original.timestamp);
        QVERIFY(copy.isValid());
    }

    // A row changes one member of a sound record. A recipient or an urgent flag may be missing,
    // but a null recipient and an urgent flag given as text are refused, so the reader must tell
    // absence from a wrong type.
    void fromJsonRefusesDamagedRecords_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: the member is removed

        QTest::newRow("no id") << "transactionId" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("numeric id") << "transactionId" << QJsonValue(5);
        QTest::newRow("no sender") << "fromUserId" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("null recipient") << "toUserId" << QJsonValue(QJsonValue::Null);
        QTest::newRow("no type") << "transactionType" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("type as text") << "transactionType" << QJsonValue("30");
        // Cutting off the fraction would quietly turn this into kind 30, so it has to be refused
        // instead.
        QTest::newRow("fractional type") << "transactionType" << QJsonValue(30.5);
        // 2^40 = 1099511627776 does not fit a 32-bit int. Its low 32 bits are all zero, so keeping
        // only those would give kind 0.
        QTest::newRow("type beyond int") << "transactionType" << QJsonValue(qint64(1) << 40);
        QTest::newRow("no data") << "data" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("data as array") << "data" << QJsonValue(QJsonArray());
        QTest::newRow("data as text") << "data" << QJsonValue("{}");
        QTest::newRow("no timestamp") << "timestamp" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("garbage timestamp") << "timestamp" << QJsonValue("yesterday");
        QTest::newRow("empty timestamp") << "timestamp" << QJsonValue("");
        QTest::newRow("boolean timestamp") << "timestamp" << QJsonValue(true);
        // The number makes a date that Qt accepts but that has no canonical text, so it is stopped
        // on reading, as validation stops it in a record built directly.
        QTest::newRow("timestamp past year 9999") << "timestamp" << QJsonValue(qint64(1) << 56);
        // 1e300 is far beyond a 64-bit integer, and C++ leaves such a conversion undefined, so the
        // range has to be checked before converting.
        QTest::newRow("timestamp as 1e300") << "timestamp" << QJsonValue(1e300);
        QTest::newRow("no signature") << "signature" << QJsonValue(QJsonValue::Undefined);
        // The signature must be a string, even though the text inside that string is itself a JSON
        // object.
        QTest::newRow("signature as object") << "signature" << QJsonValue(QJsonObject());
        QTest::newRow("urgent as text") << "urgent" << QJsonValue("true");
    }
    void fromJsonRefusesDamagedRecords()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject json = signedLooking(30, QString(), object(R"({"action":"follow"})")).toJson();
        if (value.isUndefined()) {
            json.remove(key);
        } else {
            json.insert(key, value);
        }
        // ok starts as true, so the test fails if fromJson refuses the record without clearing it.
        bool ok = true;
        const Transaction transaction = Transaction::fromJson(json, &ok);
        QVERIFY(!ok);
        // Nothing of the damaged record leaks into the result.
        QVERIFY(transaction.transactionId.isEmpty());
        QVERIFY(transaction.fromUserId.isEmpty());
        QVERIFY(transaction.data.isEmpty());
        QVERIFY(!transaction.isValid());
    }

    // The name is looked up by a plain int, so numbers that belong to no kind, such as -3, can be
    // asked for and need an answer.
    void displayNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "User Registration";
        QTest::newRow("5") << 5 << "ZirovaNet Admin Appointment";
        QTest::newRow("11") << 11 << "Moderator Appointment";
        QTest::newRow("26") << 26 << "Governance Delegation Revocation";
        QTest::newRow("27") << 27 << "Governance Vote Result";
        QTest::newRow("0") << 0 << "Unknown";
        // Unknown does not mean that a kind is invalid: kind 30 gets this text too, although
        // records of that kind pass validation.
        QTest::newRow("15 has no console name") << 15 << "Unknown";
        QTest::newRow("30 has no console name") << 30 << "Unknown";
        QTest::newRow("negative") << -3 << "Unknown";
    }
    void displayNames()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QCOMPARE(ZirovaBlockchain::transactionTypeDisplayName(type), text);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestTransaction)
#include "tst_transaction.moc"
