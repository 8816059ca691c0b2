#pragma once

#include "community/governancetypes.h"
#include "community/proposal.h"
#include "ui/governance/governancescopes.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

class AccountPrompts;
class GlobalIdentityManager;
class GovernanceManager;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTableWidget;
class RepresentativeManagerWindow;

// "Votes & Rules": the rules proposals of the network and of the user's communities, the
// selected proposal with its rules, public ballots and result, the user's own vote, and the
// adopted rules of every scope. Holds no governance state: everything is asked of the
// governance manager, and the window redraws when the manager announces a new state.
class VotingWindow : public QMainWindow
{
    Q_OBJECT

public:
    VotingWindow(GovernanceManager* governanceManager, GlobalIdentityManager* identityManager,
        QWidget* parent = nullptr);

    // Where the communities the user belongs to come from; rebuilds the scope lists.
    void setCommunitySource(GovernanceScopes::CommunitySource source);
    // The message boxes; the application's own unless a test answers for the user.
    void setPrompts(AccountPrompts* prompts);
    // The user picker the representatives window uses.
    void setRepresentativePicker(std::function<QString(QWidget* parent)> picker);

public Q_SLOTS:
    void refresh();
    void refreshProposalList();
    void showSelectedProposal();
    void showCreateProposalDialog();
    void reviewVote();
    void openRepresentativeManager();
    void finalizeSelectedProposal();
    void refreshRulesView();
    // The user's communities changed: the scope lists are rebuilt, then everything redrawn.
    void communitiesChanged();

private:
    void setupUi();
    void populateScopeFilters();
    void clearProposalDetails();
    void updateVoteControls(const ZirovaGovernance::Proposal& proposal);
    // The signed-in user's own choice on a proposal: from a public ballot, else as this
    // computer kept it when the ballot was cast; None when neither knows it.
    void rememberOwnChoice(const QString& proposalId, ZirovaGovernance::VoteChoice choice);
    ZirovaGovernance::VoteChoice ownChoice(const QString& proposalId) const;
    void setBadge(int count);
    ZirovaGovernance::Proposal selectedProposal() const;
    QString displayName(const QString& userId) const;
    QString statusName(const ZirovaGovernance::Proposal& proposal) const;
    QString scopeName(const ZirovaGovernance::Proposal& proposal) const;
    QList<QWidget*> detailWidgets() const;

    QPointer<GovernanceManager> m_governance;
    QPointer<GlobalIdentityManager> m_identities;
    GovernanceScopes::CommunitySource m_communities;
    AccountPrompts* m_prompts = nullptr;
    std::function<QString(QWidget*)> m_picker;
    QPointer<RepresentativeManagerWindow> m_representatives;

    QLabel* m_badge = nullptr;
    QPushButton* m_representativesButton = nullptr;
    QPushButton* m_newProposalButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QComboBox* m_viewFilter = nullptr;
    QComboBox* m_scopeFilter = nullptr;
    QListWidget* m_proposalList = nullptr;
    QLabel* m_placeholder = nullptr;
    QLabel* m_scopeLine = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_meta = nullptr;
    QLabel* m_rationale = nullptr;
    QSplitter* m_rulesSplitter = nullptr;
    QPlainTextEdit* m_currentRules = nullptr;
    QPlainTextEdit* m_proposedRules = nullptr;
    QGroupBox* m_ballotsGroup = nullptr;
    QTableWidget* m_ballots = nullptr;
    QLabel* m_privateCount = nullptr;
    QGroupBox* m_voteGroup = nullptr;
    QLabel* m_voteNote = nullptr;
    QRadioButton* m_yay = nullptr;
    QRadioButton* m_nay = nullptr;
    QButtonGroup* m_choice = nullptr;
    QCheckBox* m_publish = nullptr;
    QPlainTextEdit* m_statement = nullptr;
    QPushButton* m_finalize = nullptr;
    QPushButton* m_review = nullptr;
    QComboBox* m_ruleset = nullptr;
    QPlainTextEdit* m_rulesView = nullptr;
};
