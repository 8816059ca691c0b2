#pragma once

#include "platform/platformkeystore.h"

#include <QByteArray>
#include <QString>

#include <memory>

// A master-key store in memory, shared by every instance a test creates (one simulated
// machine), so a test can lose the key, refuse writes or have the store stop answering.
class MemoryKeyStore : public PlatformKeyStore
{
public:
    struct State
    {
        QByteArray key;
        bool refuseWrites = false;
        bool failReads = false;
    };

    explicit MemoryKeyStore(std::shared_ptr<State> state, const QString& name = QStringLiteral("memory"));

    // Makes every key store the settings service opens from now on one on `state`.
    static void install(const std::shared_ptr<State>& state);

    QString name() const override { return m_name; }
    ReadResult readMasterKey(QByteArray& key, QString* errorText) override;
    bool writeMasterKey(const QByteArray& key, QString* errorText) override;
    bool deleteMasterKey(QString* errorText) override;

private:
    std::shared_ptr<State> m_state;
    QString m_name;
};
