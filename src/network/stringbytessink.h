#pragma once

#include <QByteArray>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QIODevice>

#include <memory>

// Reads the bytes a JSON or CBOR container keeps a string in. QJsonValue gives a string only as
// UTF-16, and Qt has no other way to its bytes than the string's CBOR form: the CBOR writer hands
// this device the string's head (which says it is a text string and its length), kept aside,
// and then the bytes, which go straight to the end of the caller's text, checked for
// characters JSON escapes as they are copied. A long string (Base64 of a file chunk) is so read
// and written once, from Qt's storage, never widened.
class StringBytesSink : public QIODevice
{
public:
    StringBytesSink();
    ~StringBytesSink() override;
    bool isSequential() const override { return true; }

    // Appends the bytes of stored (in UTF-8, which is ASCII when the string is) to out; their
    // length, or -1 (out as it was) when stored is not a text string.
    qsizetype append(const QCborValue& stored, QByteArray& out);
    qsizetype append(const QCborValueConstRef& stored, QByteArray& out);
    // Index in the string last appended of its first byte that is not plain ASCII (a quote, a
    // backslash, a control or beyond ASCII) or is a question mark, which Qt writes in the CBOR
    // form for a character it cannot encode (half a surrogate pair); -1 when there is none.
    // Only from there on need a caller look at the string again.
    qsizetype firstSpecial() const { return m_firstSpecial; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override;

private:
    void start(QByteArray& out);
    qsizetype finish();
    void readHead(const uchar* head, qint64 size);

    std::unique_ptr<QCborStreamWriter> m_writer;
    QByteArray* m_out = nullptr;
    qsizetype m_start = 0;
    qint64 m_headBytes = -1;
    qsizetype m_length = -1;
    qsizetype m_firstSpecial = -1;
};
