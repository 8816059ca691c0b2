#pragma once

#include "opensslreleasekey.h"
#include "update/updatepackage.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// A signed release on disk: its files in a folder and its package signed over the canonical
// text with an openssl-made release key.
struct ReleaseFixture
{
    QString directory;
    UpdatePackage package;

    // Writes files (relative name -> bytes) into directory and signs them as version.
    static ReleaseFixture make(const QString& directory, const AppVersion& version,
        const QMap<QString, QByteArray>& files, const OpenSslReleaseKey& key, const QString& notes = QString());
    // Signs package over its canonical text with key.
    static void sign(UpdatePackage& package, const OpenSslReleaseKey& key);
};
