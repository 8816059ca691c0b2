#pragma once

#include "ui/governance/governancescopes.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>

class AccountPrompts;
class GlobalIdentityManager;
class GovernanceManager;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

// "Representatives": per voting scope, whether the user votes directly or through a
// representative, when the choice may change again, and who delegates to the user. The
// delegation itself is the governance manager's; the window only asks and shows.
class RepresentativeManagerWindow : public QDialog
{
    Q_OBJECT

public:
    // Picks the user who will carry the vote; an empty id when cancelled. The user selector
    // unless a caller (a test) answers for the user.
    using Picker = std::function<QString(QWidget* parent)>;

    RepresentativeManagerWindow(
        GovernanceManager* governanceManager, GlobalIdentityManager* identityManager, QWidget* parent = nullptr);

    void setCommunitySource(GovernanceScopes::CommunitySource source);
    void setPrompts(AccountPrompts* prompts);
    void setRepresentativePicker(Picker picker);

    // "Representative changes unlock in about %1 hour(s)." counts whole hours, rounded up.
    static int hoursLeft(qint64 seconds) { return int((seconds + 3599) / 3600); }

public Q_SLOTS:
    void refresh();
    void chooseRepresentative();
    void clearRepresentative();

private:
    void populateScopes();
    QList<QPair<QString, QString>> offeredCommunities() const;
    QString displayName(const QString& userId) const;
    // The user selector over this window, in single-user mode.
    QString pickWithSelector(QWidget* parent) const;

    QPointer<GovernanceManager> m_governance;
    QPointer<GlobalIdentityManager> m_identities;
    GovernanceScopes::CommunitySource m_communities;
    QList<QPair<QString, QString>> m_offered; // the communities the scope list holds
    AccountPrompts* m_prompts = nullptr;
    Picker m_picker;

    QComboBox* m_scope = nullptr;
    QLabel* m_representative = nullptr;
    QLabel* m_cooldown = nullptr;
    QPushButton* m_choose = nullptr;
    QPushButton* m_direct = nullptr;
    QListWidget* m_delegators = nullptr;
};
