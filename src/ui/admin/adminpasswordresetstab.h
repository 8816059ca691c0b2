#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

#include "identity/passwordresetadministration.h"

class AdminConsoleContext;
class AdminUsersTab;

// The Password Resets tab: the recent requests with their status (an answered request stays
// listed), the tokens still valid, and the approve, deny and issue actions. The decisions themselves (rights, token, signed notices) belong to the
// password-reset administration service; this tab asks, shows the token once and sends the
// signed notices to every peer.
class AdminPasswordResetsTab : public QObject
{
    Q_OBJECT

public:
    // The texts of the provenance columns.
    static QString requestedFromText(const QString& peerKey, const QString& knownName);
    static QString heldThereText(int accountOnRequestingNode);

    // How many of the newest requests the table lists, whatever their status.
    static constexpr int RecentRequestsShown = 200;
    static constexpr int StatusColumn = 3;

    AdminPasswordResetsTab(AdminConsoleContext& context, AdminUsersTab& users, QObject* parent = nullptr);

    QString getSelectedResetRequestId() const;

public Q_SLOTS:
    void populatePasswordResetRequestsTable();
    void onRefreshPasswordResets();
    void onResetRequestSelectionChanged();
    void onViewResetRequest();
    void onApproveResetRequest();
    void onDenyResetRequest();
    void onGenerateResetToken();
    void onGenerateResetTokenForUser(const QString& username);
    // A request that arrived from a peer: the table shows it at once.
    void onPasswordResetRequestReceived(const QString& requestId, const QString& username);

Q_SIGNALS:
    // After each fill of the table.
    void passwordResetsPopulated(int rows);

private:
    // One row; from and held describe where the request came from (empty for a token issued
    // without a request).
    void addPasswordResetRequestToTable(const QString& requestId, const QString& username, qint64 requested,
        const QString& status, const QString& admin, const QString& from = QString(), const QString& held = QString());
    void presentToken(const QString& text, const QString& token);
    // Makes a token on a worker thread (the derivation is slow), then runs then() here. The
    // token actions wait meanwhile, so one click makes one token.
    void withPreparedToken(std::function<void(const PasswordResetAdministration::PreparedToken&)> then);
    bool isMakingToken() const { return m_makingToken; }
    void send(const QList<QJsonObject>& messages);

    AdminConsoleContext& m_context;
    AdminUsersTab& m_users;
    qint64 m_requestGeneration = 0;
    bool m_makingToken = false;
};
