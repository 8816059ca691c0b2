#include "network/buildtrackpolicy.h"
#include "network/gossipthrottle.h"
#include "zirovatest.h"

class TestNetworkPolicies : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void buildTrackGate_data()
    {
        QTest::addColumn<QString>("temporary");
        QTest::addColumn<QString>("peerTrack");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("same track in another case") << ""
                                                    << "release" << true;
        QTest::newRow("no track is a legacy peer") << ""
                                                   << "" << true;
        QTest::newRow("other track") << ""
                                     << "DEBUG" << false;
        QTest::newRow("temporary track refuses the compiled one") << "DEBUG"
                                                                  << "RELEASE" << false;
        QTest::newRow("temporary track accepts its own") << "DEBUG"
                                                         << "debug" << true;
        QTest::newRow("temporary track still accepts legacy peers") << "DEBUG"
                                                                    << "" << true;
    }
    void buildTrackGate()
    {
        QFETCH(QString, temporary);
        QFETCH(QString, peerTrack);
        QFETCH(bool, accepted);
        BuildTrackPolicy policy(QStringLiteral("RELEASE"));
        policy.setTemporaryTrack(temporary);
        QCOMPARE(policy.shouldAcceptPeerWithTrack(peerTrack), accepted);
    }

    void temporaryTrackComesAndGoes()
    {
        BuildTrackPolicy policy(QStringLiteral("RELEASE"));
        QVERIFY(policy.setTemporaryTrack("DEBUG"));
        QVERIFY(!policy.setTemporaryTrack("DEBUG"));
        QCOMPARE(policy.currentTrack(), QString("DEBUG"));
        QCOMPARE(policy.clearTemporaryTrack(), QString("DEBUG"));
        QCOMPARE(policy.clearTemporaryTrack(), QString());
        QCOMPARE(policy.currentTrack(), QString("RELEASE"));
    }

    void onlyAnnouncementsAreHeldBack_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("gap");
        QTest::addColumn<bool>("secondAdmitted");
        QTest::newRow("announcement within the window") << "version_announcement" << qint64(2999) << false;
        QTest::newRow("announcement after the window") << "version_announcement" << qint64(3000) << true;
        for (const char* type : { "block", "transaction", "identity_update", "identity_announcement",
                 "community_create", "sync_response", "manifest_request", "" }) {
            QTest::newRow(type) << QString(type) << qint64(0) << true;
        }
    }
    void onlyAnnouncementsAreHeldBack()
    {
        QFETCH(QString, type);
        QFETCH(qint64, gap);
        QFETCH(bool, secondAdmitted);
        GossipThrottle throttle;
        QVERIFY(throttle.admit(type, 1000));
        QCOMPARE(throttle.admit(type, 1000 + gap), secondAdmitted);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestNetworkPolicies)
#include "tst_networkpolicies.moc"
