/*
 * Pins down how a peer table turns a user id, a device id or a socket into the key of a stored
 * record. The lookup tests run rows of ids against one small sample table, while the tests of
 * precedence, verification and sockets build their own tables so that key order and the wanted
 * answer disagree. No network traffic is involved: records are plain values, and sockets serve
 * only as identities to compare.
 */
#include "network/peertable.h"
#include "zirovatest.h"

#include <QTcpSocket>

namespace {

// Sets only the ids, so a test that needs a socket or the verified flag sets it on the returned
// copy before inserting it.
PeerInfo record(const QString& userId, const QString& deviceId = QString())
{
    PeerInfo info;
    info.userId = userId;
    info.deviceId = deviceId;
    return info;
}

// U with devices A and B, a bare record for V, and a record under the empty key.
PeerTable sampleTable()
{
    PeerTable table;
    // B goes in before A, so a result of U::A for the user alone cannot come from insertion order.
    table.insert("U::B", record("U", "B"));
    table.insert("U::A", record("U", "A"));
    table.insert("V", record("V"));
    table.insert("", record("W"));
    return table;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data runs first and fills
// the rows, and its partner then runs once per row.
class TestPeerTable : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void resolvesIdsToKeys_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("deviceId");
        // Picks the call under test: when false, the deviceId column is not passed at all, which
        // differs from passing an empty device.
        QTest::addColumn<bool>("twoArguments");
        QTest::addColumn<QString>("key");

        QTest::newRow("user alone takes the first device in key order") << "U"
                                                                        << "" << false << "U::A";
        QTest::newRow("a key is taken as it is") << "U::B"
                                                 << "" << false << "U::B";
        QTest::newRow("user and known device") << "U"
                                               << "B" << true << "U::B";
        // U with C matches no record, so the answer is the one for U alone, U::A. keyOfComputer
        // gives an empty key for the same pair.
        QTest::newRow("user and unknown device falls back to the user") << "U"
                                                                        << "C" << true << "U::A";
        QTest::newRow("bare record") << "V"
                                     << "" << false << "V";
        QTest::newRow("bare record with a device it never presented") << "V"
                                                                      << "X" << true << "V";
        QTest::newRow("unknown user") << "Z"
                                      << "" << false << "";
        QTest::newRow("empty id is never resolved") << ""
                                                    << "" << false << "";
        QTest::newRow("empty user with a device is never resolved") << ""
                                                                    << "dev" << true << "";
    }
    void resolvesIdsToKeys()
    {
        QFETCH(QString, userId);
        QFETCH(QString, deviceId);
        QFETCH(bool, twoArguments);
        QFETCH(QString, key);
        const PeerTable table = sampleTable();
        QCOMPARE(twoArguments ? table.resolvePeerKey(userId, deviceId) : table.resolvePeerKey(userId), key);
    }

    // The record an introduction of a user and device is filed under: never one of the user's
    // other computers, which are peers of their own.
    void findsTheRecordOfTheIntroducingComputer_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("key");
        QTest::newRow("a known device") << "U"
                                        << "B"
                                        << "U::B";
        // Answering U::A here would file computer C's introduction under computer A's record.
        QTest::newRow("another computer of the user") << "U"
                                                      << "C"
                                                      << "";
        // V's record has an empty device id, so it does not contradict X and can be taken over by
        // the computer that now names itself.
        QTest::newRow("the bare record from before the computer named a device") << "V"
                                                                                 << "X"
                                                                                 << "V";
        QTest::newRow("no device: any computer of the user, as by user id") << "U"
                                                                            << ""
                                                                            << "U::A";
        QTest::newRow("empty user") << ""
                                    << "dev"
                                    << "";
    }
    void findsTheRecordOfTheIntroducingComputer()
    {
        QFETCH(QString, userId);
        QFETCH(QString, deviceId);
        QFETCH(QString, key);
        QCOMPARE(sampleTable().keyOfComputer(userId, deviceId), key);
    }

    void exactKeyWinsOverAnotherRecordOfTheSameUser()
    {
        PeerTable table;
        table.insert("U", record("U"));
        // "A-first" sorts before "U" and has the same user id, so a scan by user in key order
        // would meet it first. Only trying the exact key before such a scan gives "U".
        table.insert("A-first", record("U", "dev"));
        QCOMPARE(table.resolvePeerKey("U"), QString("U"));
    }

    // One account on two computers, one of them unverified (it holds a key the account
    // replaced): its bare user id names the verified one, wherever it sorts.
    void userAloneNamesTheVerifiedComputer()
    {
        PeerTable table;
        table.insert("U::A", record("U", "A"));
        PeerInfo verified = record("U", "B");
        verified.verified = true;
        table.insert("U::B", verified);
        // U::A sorts first but is unverified, so key order alone would give the wrong computer.
        QCOMPARE(table.resolvePeerKey("U"), QString("U::B"));
        // Naming the device overrides that preference: the unverified computer can still be
        // reached by its own id.
        QCOMPARE(table.resolvePeerKey("U", "A"), QString("U::A"));
    }

    void findsEveryRecordOfAConnection()
    {
        // The sockets are never connected. They are declared before the table so that they outlive
        // the records pointing to them.
        QTcpSocket first;
        QTcpSocket second;
        PeerTable table;
        PeerInfo one = record("U", "A");
        one.socket = &first;
        PeerInfo two = record("U", "B");
        two.socket = &first;
        PeerInfo three = record("V");
        three.socket = &second;
        table.insert("U::B", two);
        table.insert("U::A", one);
        table.insert("V", three);
        // Two records share the first socket, and their keys are expected in key order although
        // U::B was inserted first.
        QCOMPARE(table.keysForSocket(&first), QStringList({ "U::A", "U::B" }));
        QCOMPARE(table.firstKeyForSocket(&second), QString("V"));
        QVERIFY(table.keysForSocket(nullptr).isEmpty());
    }

    void cacheKeyJoinsUserAndDevice()
    {
        QCOMPARE(PeerTable::buildPeerCacheKey("u", "d"), QString("u::d"));
        // Without a device there is no trailing separator, so the key equals the bare user id, the
        // form V is filed under in the sample table.
        QCOMPARE(PeerTable::buildPeerCacheKey("u", ""), QString("u"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerTable)
#include "tst_peertable.moc"
