/*
 * Opens plain TCP sockets and writes chosen bytes to them, past the node's own protocol. The
 * commands share one process-wide list of sockets: connecting appends to it, writing and counting
 * walk it, closing empties it. Connecting and writing finish in the event loop after the reply, so
 * a test polls the count to learn what became of its connections.
 */
#include "rawcommands.h"

#include "nodedriver.h"

#include <QTcpSocket>

#include <memory>
#include <vector>

namespace {

// The raw connections of this node, kept as long as the driver runs.
std::vector<std::unique_ptr<QTcpSocket>>& rawSockets()
{
    static std::vector<std::unique_ptr<QTcpSocket>> sockets;
    return sockets;
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&RawCommands::registerOn);

void RawCommands::registerOn(NodeDriver& driver)
{
    driver.registerCommand("rawConnect", [](const QJsonObject& command) {
        // Held to 1..1000: a missing count or 0 gives 1, and 5000 gives 1000.
        const int count = qBound(1, command.value("count").toInt(1), 1000);
        for (int index = 0; index < count; ++index) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(
                command.value("address").toString(), quint16(command.value("port").toInt()));
            rawSockets().push_back(std::move(socket));
        }
        // Counts the attempts begun; none needs to be connected yet.
        return QJsonObject { { "opened", count } };
    });
    driver.registerCommand("rawWrite", [](const QJsonObject& command) {
        const QByteArray text = command.value("text").toString().toUtf8();
        const int repeat = qBound(1, command.value("repeat").toInt(1), 100000);
        // The UTF-8 bytes back to back with nothing between them: "ab" three times is the six
        // bytes "ababab".
        const QByteArray bytes = text.repeated(repeat);
        int written = 0;
        for (const auto& socket : rawSockets()) {
            // Sockets still connecting or already closed are passed over and not counted.
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->write(bytes);
                ++written;
            }
        }
        return QJsonObject { { "connections", written } };
    });
    driver.registerCommand("rawCount", [](const QJsonObject&) {
        int connected = 0;
        int closed = 0;
        for (const auto& socket : rawSockets()) {
            // Sockets that are connecting or closing fall in neither count, so the sum can be
            // below the number opened. A refused attempt counts as closed.
            if (socket->state() == QAbstractSocket::ConnectedState) {
                ++connected;
            } else if (socket->state() == QAbstractSocket::UnconnectedState) {
                ++closed;
            }
        }
        return QJsonObject { { "connected", connected }, { "closed", closed } };
    });
    driver.registerCommand("rawClose", [](const QJsonObject&) {
        rawSockets().clear();
        return QJsonObject();
    });
}
