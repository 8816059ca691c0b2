#pragma once

#include <QString>
#include <QtGlobal>

class QTcpServer;
class QTcpSocket;

// TCP sockets that share one local port: a listener and any number of dialers bound to the
// same IPv4 port, so that a node's outgoing connections leave from the port it listens on and
// the NAT mapping one side opens is the one the other side's connection needs. Linux lets a
// second socket bind a port a listener holds only when both set SO_REUSEADDR and SO_REUSEPORT.
// Dialers close with a reset (linger on, time-out 0), so no TIME_WAIT keeps the port's
// four-tuple from being dialled again at once.
class ReusableTcpPort
{
public:
    // The step that failed, so a caller can say what went wrong in its own words.
    enum class Step { None, Create, ReuseOption, Bind, Listen, NonBlocking, Adopt };

    struct Failure
    {
        Step step = Step::None;
        int errorNumber = 0;
        QString text; // strerror of errorNumber, or the Qt error text of an adoption
    };

    // Listens on 0.0.0.0:port (0: the system chooses) with the platform's largest backlog and
    // hands the descriptor to server. On failure the descriptor is closed and *failure says why.
    static bool listen(QTcpServer* server, quint16 port, Failure* failure);

    // Aborts socket, then gives it a fresh unconnected, non-blocking descriptor bound to
    // 0.0.0.0:port with address and port reuse; connectToHost then leaves from that port.
    static bool bindDialer(QTcpSocket* socket, quint16 port, Failure* failure);

    // The linger setting of a descriptor: (on, seconds); (-1, -1) when it cannot be read.
    static QPair<int, int> lingerOf(qintptr descriptor);
};
