#include "localhttpserver.h"

#include <QTcpSocket>
#include <QTimer>

bool LocalHttpServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

QString LocalHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
}

void LocalHttpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor);
    auto* request = new QByteArray;
    connect(socket, &QTcpSocket::disconnected, socket, [socket, request] {
        delete request;
        socket->deleteLater();
    });
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
        request->append(socket->readAll());
        if (!request->contains("\r\n\r\n")) {
            return;
        }
        const QList<QByteArray> firstLine = request->left(request->indexOf("\r\n")).split(' ');
        const QString path = QString::fromLatin1(firstLine.value(1));
        request->clear();
        m_requests[path] += 1;
        const Route route = m_routes.value(path, Route { 404, "not found", -1, false, 0 });
        const auto answer = [socket, route] {
            QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " Status\r\n";
            head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
            head += "Connection: close\r\n\r\n";
            socket->write(head);
            if (route.cutAfter >= 0) {
                socket->write(route.body.left(route.cutAfter));
                socket->flush();
                if (!route.stall) {
                    socket->abort();
                }
                return;
            }
            socket->write(route.body);
            socket->disconnectFromHost();
        };
        if (route.delayMs > 0) {
            QTimer::singleShot(route.delayMs, socket, answer);
        } else {
            answer();
        }
    });
}
