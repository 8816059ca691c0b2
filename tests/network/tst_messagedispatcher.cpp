#include "network/messagedispatcher.h"
#include "zirovatest.h"

#include <memory>

namespace {

PeerMessage messageOfType(const QString& type)
{
    PeerMessage message;
    message.type = type;
    message.body = QJsonObject { { "type", type } };
    return message;
}

} // namespace

class TestMessageDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handsEachTypeToItsHandlersInOrder()
    {
        MessageDispatcher dispatcher;
        QObject owner;
        QStringList calls;
        dispatcher.registerHandler("a", &owner, [&](const PeerMessage& m) { calls << "first " + m.type; });
        dispatcher.registerHandler("b", &owner, [&](const PeerMessage& m) { calls << "other " + m.type; });
        dispatcher.registerHandler("a", &owner, [&](const PeerMessage& m) { calls << "second " + m.type; });

        QVERIFY(dispatcher.dispatch(messageOfType("a")));
        QVERIFY(!dispatcher.dispatch(messageOfType("unknown")));
        QCOMPARE(calls, QStringList({ "first a", "second a" }));
    }

    void destroyedContextTakesItsHandlersAlong()
    {
        MessageDispatcher dispatcher;
        int calls = 0;
        auto owner = std::make_unique<QObject>();
        dispatcher.registerHandler("a", owner.get(), [&](const PeerMessage&) { ++calls; });
        QVERIFY(dispatcher.hasHandler("a"));
        owner.reset();
        QVERIFY(!dispatcher.hasHandler("a"));
        QVERIFY(!dispatcher.dispatch(messageOfType("a")));
        QCOMPARE(calls, 0);
    }

    void handlerMayDestroyAnotherContextWhileDispatching()
    {
        MessageDispatcher dispatcher;
        QObject first;
        auto second = std::make_unique<QObject>();
        int secondCalls = 0;
        dispatcher.registerHandler("a", &first, [&](const PeerMessage&) {
            dispatcher.unregisterHandlers(second.get());
            second.reset();
        });
        dispatcher.registerHandler("a", second.get(), [&](const PeerMessage&) { ++secondCalls; });
        QVERIFY(dispatcher.dispatch(messageOfType("a")));
        QCOMPARE(secondCalls, 0);
        QVERIFY(dispatcher.dispatch(messageOfType("a")));
    }

    void unregisterRemovesOnlyThatContext()
    {
        MessageDispatcher dispatcher;
        QObject first;
        QObject second;
        QStringList calls;
        dispatcher.registerHandler("a", &first, [&](const PeerMessage&) { calls << "first"; });
        dispatcher.registerHandler("a", &second, [&](const PeerMessage&) { calls << "second"; });
        dispatcher.unregisterHandlers(&first);
        QVERIFY(dispatcher.dispatch(messageOfType("a")));
        QCOMPARE(calls, QStringList({ "second" }));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMessageDispatcher)
#include "tst_messagedispatcher.moc"
