#pragma once

#include "update/updatepackage.h"

#include <QJsonObject>
#include <QString>

// The one text a release signature covers, built the same way by the release tool that signs
// and by every node that checks: compact JSON of the files (name, hash, both flags, size), the
// release date and notes, and the version's identity, with members in name order. The flags are
// in it because the installer acts on them (an executable file gets execute permission), so a
// peer cannot turn a signed data file into a program. The version's own signatures and the
// package signature never enter it, so a signature cannot cover itself.
class CanonicalManifest
{
public:
    CanonicalManifest() = delete;

    static QString text(const UpdatePackage& package);

    // The release that a signing sidecar ("version.json") describes: its identity, its
    // precomputed file list, notes and date, with its manifest signature as the package's.
    static UpdatePackage packageFromSidecar(const QJsonObject& sidecar);
    // The signing sidecar of a signed release, the inverse of packageFromSidecar.
    static QJsonObject sidecarFromPackage(const UpdatePackage& package);
};
