/*
 * Builds and parses STUN Binding messages as plain byte arrays, keeping no state between calls. A
 * caller makes an id, puts it in a request, and later compares it with the id read from the
 * response to pair the two. Multi-byte fields are big endian on the wire.
 */
#include "stunmessage.h"

#include <QRandomGenerator>
#include <QtEndian>

QByteArray StunMessage::randomTransactionId()
{
    QByteArray id(TransactionIdSize, Qt::Uninitialized);
    for (char& byte : id) {
        byte = char(QRandomGenerator::global()->generate() & 0xFF);
    }
    return id;
}

QByteArray StunMessage::bindingRequest(const QByteArray& transactionId, quint32 changeFlags)
{
    // The header's length counts only what follows the 20-byte header: one attribute is 4 bytes of
    // type and length plus a 4-byte value, so 8, and the whole request is 28 bytes.
    const quint16 length = changeFlags != 0 ? 8 : 0;
    QByteArray message(HeaderSize, '\0');
    qToBigEndian<quint16>(BindingRequest, message.data());
    qToBigEndian<quint16>(length, message.data() + 2);
    qToBigEndian<quint32>(MagicCookie, message.data() + 4);
    // The id must be 12 bytes: a shorter one would shrink the header, since replace removes 12
    // bytes whatever it puts in.
    message.replace(8, TransactionIdSize, transactionId.left(TransactionIdSize));
    if (changeFlags != 0) {
        QByteArray attribute(8, '\0');
        qToBigEndian<quint16>(ChangeRequest, attribute.data());
        qToBigEndian<quint16>(4, attribute.data() + 2);
        qToBigEndian<quint32>(changeFlags, attribute.data() + 4);
        message.append(attribute);
    }
    return message;
}

bool StunMessage::isStunMessage(const QByteArray& datagram)
{
    // The size test comes first so that the reads of byte 0 and bytes 4 to 7 stay inside the
    // datagram.
    return datagram.size() >= HeaderSize && quint8(datagram.at(0)) <= 0x3F
        && qFromBigEndian<quint32>(datagram.constData() + 4) == MagicCookie;
}

// Both results are left untouched on false. True with an empty list means a success response
// without a usable address.
bool StunMessage::readBindingSuccess(
    const QByteArray& datagram, QByteArray* transactionId, QList<AddressAttribute>* addresses)
{
    if (datagram.size() < HeaderSize || qFromBigEndian<quint16>(datagram.constData()) != BindingSuccess) {
        return false;
    }
    const int end = HeaderSize + qFromBigEndian<quint16>(datagram.constData() + 2);
    if (end > datagram.size()) {
        return false;
    }
    *transactionId = datagram.mid(8, TransactionIdSize);
    addresses->clear();
    const auto* bytes = reinterpret_cast<const uchar*>(datagram.constData());
    int offset = HeaderSize;
    while (offset + 4 <= end) {
        const quint16 type = qFromBigEndian<quint16>(bytes + offset);
        const int length = qFromBigEndian<quint16>(bytes + offset + 2);
        const int valueStart = offset + 4;
        if (valueStart + length > datagram.size()) {
            break;
        }
        const bool addressType = type == MappedAddress || type == XorMappedAddress || type == ChangedAddress;
        if (addressType && length >= 8 && bytes[valueStart + 1] == 0x01) {
            quint16 port = qFromBigEndian<quint16>(bytes + valueStart + 2);
            quint32 address = qFromBigEndian<quint32>(bytes + valueStart + 4);
            if (type == XorMappedAddress) {
                // The port is XORed with the cookie's upper half: 0x3322 on the wire gives 0x3322
                // ^ 0x2112 = 0x1230, port 4656.
                port ^= quint16(MagicCookie >> 16);
                address ^= MagicCookie;
            }
            addresses->append({ type, QHostAddress(address), port });
        }
        // Values are padded to a multiple of four that the length leaves out: a length of 5 moves
        // on by 8, a length of 8 by 8.
        offset = valueStart + ((length + 3) & ~3);
    }
    return true;
}
