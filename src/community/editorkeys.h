#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

// The public keys of page editors as the ledger last gave them on the GUI thread, for the
// workers that verify page versions ahead of time. A worker's verdict counts only while the
// key it used is still the ledger's when the version is judged. Bounded; safe from any thread.
class EditorKeys
{
public:
    static constexpr int MaximumEditors = 1024;

    // The key as the signature check reads it: PEM text, stored as it is or in Base64.
    static QString keyTextOf(const QByteArray& publicKey);

    // The editor's key text last noted; empty when none was.
    QString keyTextFor(const QString& editorUserId) const;
    // Notes the editor's key as the ledger has it now (empty forgets it) and returns its text.
    QString note(const QString& editorUserId, const QByteArray& publicKey);

private:
    struct Key
    {
        QByteArray publicKey;
        QString text;
    };
    mutable QMutex m_keysMutex; // guards m_keys
    QHash<QString, Key> m_keys;
};
