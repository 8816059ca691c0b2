/*
 * Measures plain TCP with a listening and a pouring command. Both reply once their socket is set
 * up; the transfer then runs in the event loop, with completion and errors told by events. The
 * sink has to listen before the source connects.
 */
#include "throughputcommands.h"

#include "nodedriver.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

constexpr qsizetype s_blockBytes = 64 * 1024;
// Bytes queued in the socket at most: enough to keep the link busy, little enough that the
// writes follow what TCP really takes.
constexpr qint64 s_queuedBytes = 4 * s_blockBytes;

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&ThroughputCommands::registerOn);

void ThroughputCommands::registerOn(NodeDriver& driver)
{
    driver.registerCommand("tcpSink", [](const QJsonObject& command) {
        auto* server = new QTcpServer(QCoreApplication::instance());
        // Read as a double because toInt would give 0 for sizes beyond 32 bits.
        const qint64 expected = qint64(command.value("size").toDouble());
        if (!server->listen(QHostAddress::Any, quint16(command.value("port").toInt()))) {
            // Copied out before the server that holds it is deleted.
            const QString error = server->errorString();
            delete server;
            return failure(error);
        }
        QObject::connect(server, &QTcpServer::newConnection, server, [server, expected] {
            // One signal may stand for several waiting connections.
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                // Counted per connection: two that bring half the size each do not finish the
                // sink.
                auto received = std::make_shared<qint64>(0);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received, expected, server] {
                    *received += socket->skip(socket->bytesAvailable());
                    if (*received >= expected) {
                        NodeDriver::emitEvent(QStringLiteral("tcpSinkDone"), { { "bytes", double(*received) } });
                        // Keeps later data from reporting a second time.
                        QObject::disconnect(socket, nullptr, nullptr, nullptr);
                        socket->close();
                        server->close();
                        // Deferred, as this runs inside a signal of the server's own child socket.
                        server->deleteLater();
                    }
                });
            }
        });
        return QJsonObject();
    });
    driver.registerCommand("tcpSource", [](const QJsonObject& command) {
        auto* socket = new QTcpSocket(QCoreApplication::instance());
        // Shared, so both connected copies of pour count down the same number.
        auto left = std::make_shared<qint64>(qint64(command.value("size").toDouble()));
        const QByteArray block(s_blockBytes, 'r');
        const auto pour = [socket, left, block] {
            // A size of 150000 goes out as 65536, 65536 and 18928 bytes.
            while (*left > 0 && socket->bytesToWrite() < s_queuedBytes) {
                const qint64 bytes = qMin<qint64>(*left, block.size());
                socket->write(block.constData(), bytes);
                *left -= bytes;
            }
            // Closes only when the queue is empty too; the last bytesWritten brings control here.
            if (*left == 0 && socket->bytesToWrite() == 0) {
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::connected, socket, pour);
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pour);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A refused connection never emits disconnected, so the socket is released here as well.
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket] {
            NodeDriver::emitEvent(QStringLiteral("tcpSourceError"), { { "error", socket->errorString() } });
            socket->deleteLater();
        });
        socket->connectToHost(command.value("address").toString(), quint16(command.value("port").toInt()));
        return QJsonObject();
    });
}
