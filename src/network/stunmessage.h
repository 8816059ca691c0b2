#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

// The wire form of the STUN Binding transaction (RFC 5389, with the RFC 3489 attributes a
// classic two-address server adds): building requests and reading success responses. It knows
// nothing of sockets or servers, so the readers can be fed any bytes.
class StunMessage
{
public:
    static constexpr int HeaderSize = 20;
    static constexpr int TransactionIdSize = 12;
    static constexpr quint32 MagicCookie = 0x2112A442;
    static constexpr quint16 BindingRequest = 0x0001;
    static constexpr quint16 BindingSuccess = 0x0101;
    static constexpr quint16 MappedAddress = 0x0001;
    static constexpr quint16 ChangeRequest = 0x0003;
    static constexpr quint16 ChangedAddress = 0x0005;
    static constexpr quint16 XorMappedAddress = 0x0020;
    // Flags of a CHANGE-REQUEST: answer from the server's other address and/or other port.
    static constexpr quint32 ChangeAddressFlag = 0x04;
    static constexpr quint32 ChangePortFlag = 0x02;

    struct AddressAttribute
    {
        quint16 type = 0;
        QHostAddress address;
        quint16 port = 0;
    };

    // Twelve bytes from the process-wide random generator.
    static QByteArray randomTransactionId();
    // A Binding request with that id; with change flags it carries a CHANGE-REQUEST attribute.
    static QByteArray bindingRequest(const QByteArray& transactionId, quint32 changeFlags = 0);
    // At least a header long, the two leading bits zero and the magic cookie in place.
    static bool isStunMessage(const QByteArray& datagram);
    // Reads a Binding success response: its transaction id and its IPv4 address attributes
    // (mapped, XOR-mapped with the XOR undone, changed), in the order they came. False for
    // anything else: short, another type, a length beyond the datagram. An attribute whose
    // length runs past the end stops the walk; those before it still count.
    static bool readBindingSuccess(
        const QByteArray& datagram, QByteArray* transactionId, QList<AddressAttribute>* addresses);
};
