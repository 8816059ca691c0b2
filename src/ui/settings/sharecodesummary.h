#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

// What the User page tells about a connection share code: how many direct addresses and
// overlay listener endpoints it carries. The reading is lenient (white space anywhere, missing
// padding, endpoints nested at any depth): the network manager alone decides whether a code is
// valid; this only describes it.
struct ShareCodeMetrics
{
    int directAddressCount = 0;
    int overlayProviderCount = 0;
    int overlayEndpointCount = 0;
};

class ShareCodeSummary
{
public:
    ShareCodeSummary() = delete;

    // The code's JSON object; empty when it is not Base64 of a JSON object.
    static QJsonObject decodeShareCodeDescriptor(const QString& code);
    static ShareCodeMetrics computeShareCodeMetrics(const QJsonObject& descriptor);
    // Every non-blank string in value, at any depth, trimmed.
    static void appendStringValues(const QJsonValue& value, QSet<QString>& into);
    // "Includes …." or empty.
    static QString buildShareCodeSummary(const ShareCodeMetrics& metrics);
};
