#pragma once

#include "update/appversion.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Finds the build identities that the files of an installation carry (the record each build
// writes into its binary), so that a release is signed only as the version its files are.
class BuildIdentityRecords
{
public:
    // The distinct identities in the bytes, in the order found; records that do not parse are
    // skipped.
    static QList<AppVersion> parse(const QByteArray& bytes);
    // The distinct identities in the regular files under the directory (the signing sidecar
    // left out), in the order of the file names.
    static QList<AppVersion> findIn(const QString& directory);
};
