#pragma once

#include "ledger/globalidentity.h"
#include "ledger/validator.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class AdminConsoleContext;
class ReleaseKeyWriter;

// The Validators tab: the validator rows and pending block proposals (read on workers, only
// the newest read fills a table), and the actions register, activate, revoke, rotate key and
// delete. Each action needs a ledger administrator and is announced as a "validator_update"
// signed by that administrator twice: over "action|validatorId|adminId" and over the whole
// message with its signing time, which receivers check and use to refuse replays.
class AdminValidatorsTab : public QObject
{
    Q_OBJECT

public:
    explicit AdminValidatorsTab(AdminConsoleContext& context, QObject* parent = nullptr);

    // Makes the key writer for one key rotation (a plain one unless set; tests use fixture keys).
    std::function<ReleaseKeyWriter*()> keyWriterFactory;

    QString getSelectedValidatorId() const;
    // The update signed by the signed-in administrator, ready for broadcastValidatorUpdate;
    // empty when there is no key to sign with.
    QJsonObject signUpdate(QJsonObject message, const QString& adminId);

public Q_SLOTS:
    void populateValidatorsTable();
    void populateProposalsTable();
    void updateValidatorStats();
    void onRefreshValidators();
    void onRequestValidatorSync();
    void onViewValidator();
    void onValidatorSelectionChanged();
    void onAddValidator();
    void onPromoteToValidator(const QString& userId, const GlobalIdentity& identity);
    void onActivateValidator();
    void onRevokeValidator();
    void onRotateValidatorKey();
    void onDeleteValidator();
    // Passes a newly connected peer every signed validator update this node keeps, as the
    // administrators signed them.
    void syncValidatorsToPeer(const QString& peerId);

Q_SIGNALS:
    void validatorsPopulated(int rows);
    // Key rotation asks for a new key pair; the window makes it off the GUI thread.
    void rotationFinished(bool ok);

private:
    void registerValidator(const GlobalIdentity& identity, const QString& adminId);
    bool broadcast(QJsonObject message, const QString& adminId);
    Validator selectedValidator(const QString& noSelectionText, GlobalIdentity* admin);
    QString userLabel(const QString& userId) const;

    AdminConsoleContext& m_context;
    qint64 m_validatorsGeneration = 0;
    qint64 m_proposalsGeneration = 0;
    qint64 m_lastSignedAt = 0;
};
