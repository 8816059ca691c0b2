#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <functional>
#include <memory>

class BlockchainAsyncCommandHandler;
class BlockchainStorage;
class NetworkManager;

namespace ZirovaCrypto {
class CryptoManager;
}

// One node of the multi-node harness: the node's real services, composed the way the main
// window composes them, driven by JSON commands, one per line on standard input, and reporting
// what happens as JSON lines on standard output.
//
//   in:  {"id": 7, "cmd": "connect", "address": "10.77.0.2", "port": 54321}
//   out: {"event": "reply", "id": 7, "ok": true}
//   out: {"event": "peerConnected", "peerId": "...", "username": "..."}
//
// A command is a handler in the table. A service brings its commands in a file of its own
// ("xxxcommands.cpp", picked up by the build) that registers its set once:
//   static const bool registered = NodeDriver::addCommandSet(&XxxCommands::registerOn);
// A handler answers with an object that becomes the reply ("ok" defaults to true), or with
// {"ok": false, "error": text}.
class NodeDriver : public QObject
{
    Q_OBJECT

public:
    using CommandHandler = std::function<QJsonObject(const QJsonObject& command)>;

    explicit NodeDriver(QObject* parent = nullptr);
    ~NodeDriver() override;

    // Creates the services; false (with the reason on standard error) when one cannot start.
    bool start();
    void registerCommand(const QString& name, CommandHandler handler);
    // Adds a set of commands that start() registers once the services exist.
    static bool addCommandSet(void (*registerOn)(NodeDriver& driver));
    // Adds a step that start() runs before the network manager is created (service factories).
    static bool addNetworkSetup(void (*setup)());
    // One JSON line on standard output.
    static void emitEvent(const QString& event, QJsonObject members = QJsonObject());

    // Services a command set made, for another set to use (the windows show the page services'
    // work); null when no set provides the name.
    void provide(const QString& name, QObject* service);
    QObject* service(const QString& name) const;

    NetworkManager* network() const { return m_network; }
    BlockchainStorage* ledger() const { return m_ledger.get(); }
    BlockchainAsyncCommandHandler* ledgerQueue() const { return m_ledgerQueue.get(); }
    ZirovaCrypto::CryptoManager* crypto() const { return m_crypto.get(); }

private:
    void readCommands();
    void runCommand(const QByteArray& line);
    void shutDown();

    QObject m_root; // stands in for the main window as the owner of the services
    NetworkManager* m_network = nullptr;
    std::unique_ptr<ZirovaCrypto::CryptoManager> m_crypto;
    std::unique_ptr<BlockchainStorage> m_ledger;
    std::unique_ptr<BlockchainAsyncCommandHandler> m_ledgerQueue;
    QHash<QString, CommandHandler> m_commands;
    QHash<QString, QPointer<QObject>> m_services;
    std::unique_ptr<QSocketNotifier> m_input;
    QByteArray m_pendingInput;
};
