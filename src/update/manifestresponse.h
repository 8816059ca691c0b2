#pragma once

#include "update/updatepackage.h"

#include <QJsonObject>
#include <QString>

// A peer's "manifest_response" as every node reads it: the release it describes, and whether
// its file list is one the installer may act on. Reading never fails (members of another type
// read as empty); nothing read is trusted before the release signature over it verifies
// (VersionManager::verifyManifestSignature).
class ManifestResponse
{
public:
    ManifestResponse() = delete;

    static UpdatePackage read(const QJsonObject& body);
    // Every file a safe relative path (UpdateInstaller::isSafeRelativePath), named once, with a
    // SHA-256 digest of 64 lowercase hex digits and a size not below zero, and none the signing
    // sidecar, which the node writes itself.
    static bool listsValidFiles(const UpdatePackage& package);
    static bool isDigest(const QString& text);
};
