#pragma once

#include <QJsonObject>
#include <QString>

// One file of a release: where it lives below the application directory, what it holds.
struct FileManifest
{
    QString filename; // relative to the application directory, "/" separators
    QString hash; // SHA-256 of the content, 64 lowercase hex digits; empty when unreadable
    qint64 size = 0;
    bool isExecutable = false;
    bool isRequired = false;

    QJsonObject toJson() const;
    // Missing members read as empty, 0 or false; "size" may also be a string of digits.
    static FileManifest fromJson(const QJsonObject& object);
};
