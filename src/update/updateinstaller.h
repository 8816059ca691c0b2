#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Installs the files of an update into an installation all or none. Every file is copied into
// a staging folder inside the installation and checked against its SHA-256 before anything is
// touched; then a journal is written and each file is swapped in by rename, the old one moved to
// a backup folder. Any error rolls every swapped file back. A crash at any moment leaves the
// journal, and recover() on the next start puts the installation back wholly old (while
// swapping) or wholly new (once committed). The work folder is hidden, so it never enters a
// manifest.
class UpdateInstaller
{
public:
    static constexpr char WorkFolderName[] = ".zirova-update";

    struct Item
    {
        QString relativePath; // "/" separators, inside the installation
        QString sourcePath; // the verified download
        QString sha256; // what the staged copy must hash to
        bool executable = false; // made executable when it replaces no file
    };

    explicit UpdateInstaller(const QString& installationDirectory);

    // Also installs sidecarBytes as "version.json" in the same swap when it is not empty.
    bool install(const QList<Item>& items, const QByteArray& sidecarBytes, QString* errorText);

    // Finishes or undoes an install that a crash interrupted. True when there was nothing to do
    // or the installation is consistent again.
    bool recover(QString* report = nullptr);

    // A path from a manifest that may be written inside the installation: relative, without
    // "..", ".", empty parts, backslashes or the work folder.
    static bool isSafeRelativePath(const QString& path);

private:
    QString workPath(const QString& name) const;
    bool writeJournal(const QString& state, const QStringList& files, const QStringList& newFiles);
    void rollBack(const QStringList& files, const QStringList& newFiles);
    void removeWorkFolder();

    QString m_root;
};
