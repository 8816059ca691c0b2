// The two writes of the voting window: a new rules proposal, and the review of a final vote.

#include "community/governancemanager.h"
#include "community/governancepolicy.h"
#include "ui/accounts/accountprompts.h"
#include "ui/governance/votingwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

using namespace ZirovaGovernance;

// Both methods here gather input in a modal dialog and pass it to the governance manager, which
// answers through a callback with an ok flag and an error text. A scope travels as a string key in
// the combo boxes and is split into scope and community just before the manager is asked.
// Permission, vote weight and required texts are checked before the manager is asked to write. The
// callbacks hold the window in a QPointer, because it may be gone when the answer arrives.
void VotingWindow::showCreateProposalDialog()
{
    if (!m_governance) {
        return;
    }
    QList<QPair<QString, QString>> scopes;
    if (m_governance->canCurrentUserPropose(Scope::Global, QString())) {
        scopes.append({ tr(GovernanceScopes::GlobalName), QString::fromLatin1(GovernanceScopes::GlobalKey) });
    }
    // The communities come from the ruleset combo box, so this list is as current as that box.
    // Entries without the "community:" prefix are passed over; the global scope was already
    // handled above under its own permission.
    for (int index = 0; index < m_ruleset->count(); ++index) {
        const QString key = m_ruleset->itemData(index).toString();
        if (key.startsWith(QLatin1String("community:"))
            && m_governance->canCurrentUserPropose(Scope::Community, GovernanceScopes::communityOf(key))) {
            scopes.append({ m_ruleset->itemText(index), key });
        }
    }
    if (scopes.isEmpty()) {
        m_prompts->information(this, tr("Proposal Permissions"),
            tr("You must be a ZirovaNet Admin or community moderator to propose rules."));
        return;
    }

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("newRulesProposalDialog"));
    dialog.setWindowTitle(tr("New Rules Proposal"));
    dialog.setMinimumSize(680, 650);
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    auto* scope = new QComboBox(&dialog);
    for (const auto& [name, key] : scopes) {
        scope->addItem(name, key);
    }
    auto* title = new QLineEdit(&dialog);
    title->setMaxLength(120);
    auto* rationale = new QPlainTextEdit(&dialog);
    rationale->setMaximumHeight(100);
    auto* period = new QSpinBox(&dialog);
    // The range goes in before the value because setValue clamps to the range in force at that
    // moment.
    period->setRange(Policy::minimumDurationValue(), Policy::maximumDurationValue());
    period->setValue(Policy::usesMinuteDurations() ? 5 : 7);
    // "1 day", "7 days": the unit follows the number.
    const auto periodUnit = [period](int value) {
        if (Policy::usesMinuteDurations()) {
            period->setSuffix(value == 1 ? tr(" minute") : tr(" minutes"));
        } else {
            period->setSuffix(value == 1 ? tr(" day") : tr(" days"));
        }
    };
    // The value was set before the signal is connected, so the first suffix has to be put in by
    // hand.
    periodUnit(period->value());
    QObject::connect(period, &QSpinBox::valueChanged, period, periodUnit);
    auto* threshold = new QSpinBox(&dialog);
    threshold->setRange(1, 100);
    threshold->setValue(50);
    threshold->setSuffix(QStringLiteral("%"));
    scope->setObjectName(QStringLiteral("scopeCombo"));
    title->setObjectName(QStringLiteral("titleEdit"));
    rationale->setObjectName(QStringLiteral("rationaleEdit"));
    period->setObjectName(QStringLiteral("periodSpin"));
    threshold->setObjectName(QStringLiteral("thresholdSpin"));
    form->addRow(tr("Scope"), scope);
    form->addRow(tr("Title"), title);
    form->addRow(tr("Rationale"), rationale);
    form->addRow(tr("Voting period"), period);
    form->addRow(tr("Passing threshold"), threshold);
    layout->addLayout(form);
    auto* currentLabel = new QLabel(tr("Current rules"), &dialog);
    currentLabel->setStyleSheet(QStringLiteral("font-weight: 700;"));
    auto* current = new QPlainTextEdit(&dialog);
    current->setReadOnly(true);
    auto* proposedLabel = new QLabel(tr("Proposed rules"), &dialog);
    proposedLabel->setStyleSheet(QStringLiteral("font-weight: 700;"));
    auto* proposed = new QPlainTextEdit(&dialog);
    proposed->setObjectName(QStringLiteral("proposedRulesEdit"));
    layout->addWidget(currentLabel);
    layout->addWidget(current, 1);
    layout->addWidget(proposedLabel);
    layout->addWidget(proposed, 1);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QDialogButtonBox::Cancel);
    QPushButton* create = buttons->addButton(tr("Create Proposal"), QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);

    // A proposal starts as a copy of the rules in force in its scope.
    GovernanceManager* governance = m_governance;
    // Fills both editors, so choosing another scope also replaces proposed text that was already
    // edited. The lambda copies the widget pointers, which stay valid as long as the dialog does.
    const auto fillRules = [=] {
        const QString key = scope->currentData().toString();
        const QString rules
            = governance->currentRules(GovernanceScopes::scopeOf(key), GovernanceScopes::communityOf(key));
        current->setPlainText(rules);
        proposed->setPlainText(rules);
    };
    // Adding the first item already selected it, before the connection below exists, so the first
    // fill is a direct call.
    fillRules();
    connect(scope, &QComboBox::currentIndexChanged, &dialog, fillRules);
    AccountPrompts* prompts = m_prompts;
    // The click is handled here instead of the box's accepted signal, so the dialog closes only
    // when title and rules are filled in. After the warning it stays open with everything typed so
    // far.
    connect(create, &QPushButton::clicked, &dialog, [&dialog, title, proposed, prompts] {
        // Trimming serves this test alone: a title of three spaces is refused, while " Quiet hours
        // " is later sent with its spaces.
        if (title->text().trimmed().isEmpty() || proposed->toPlainText().trimmed().isEmpty()) {
            prompts->warning(&dialog, tr("Incomplete Proposal"), tr("A title and proposed rules are required."));
            return;
        }
        dialog.accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // The dialog lives on the stack until the method returns, so its widgets can still be read
    // after exec() has ended.
    const QString key = scope->currentData().toString();
    QPointer<VotingWindow> self(this);
    m_governance->createProposal(GovernanceScopes::scopeOf(key), GovernanceScopes::communityOf(key), title->text(),
        rationale->toPlainText(), proposed->toPlainText(), period->value(), threshold->value(),
        [self](bool ok, const QString& error) {
            // Only a failure is shown, and only while the window still exists.
            if (self && !ok) {
                self->m_prompts->warning(self, tr("Proposal Not Created"), error);
            }
        });
}

void VotingWindow::reviewVote()
{
    const Proposal proposal = selectedProposal();
    // A missing selection and a missing choice end in the same message. Past this point exactly
    // one proposal is known and at least one button is checked.
    if (proposal.proposalId.isEmpty() || (!m_yay->isChecked() && !m_nay->isChecked())) {
        m_prompts->information(this, tr("Choose a Vote"), tr("Select Yay or Nay before review."));
        return;
    }
    const int weight = m_governance->currentUserVoteWeight(proposal);
    QString statement;
    // From weight 2 upwards the reasoning is compulsory and the publish box is not consulted. At a
    // lower weight the statement stays empty unless that box is ticked.
    if (weight >= 2) {
        statement = m_statement->toPlainText().trimmed();
        if (statement.isEmpty()) {
            m_prompts->warning(this, tr("Reasoning Required"), tr("Representatives must provide public reasoning."));
            return;
        }
    } else if (m_publish->isChecked()) {
        // Blank text gives an empty statement even with the box ticked, and the summary then says
        // Private.
        statement = m_statement->toPlainText().trimmed();
    }
    const VoteChoice choice = m_yay->isChecked() ? VoteChoice::Yay : VoteChoice::Nay;

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("confirmFinalVoteDialog"));
    dialog.setWindowTitle(tr("Confirm Final Vote"));
    dialog.setMinimumWidth(460);
    auto* layout = new QVBoxLayout(&dialog);
    // The title is escaped because the label renders rich text. Passing all four strings to one
    // arg() call fills the places in a single pass, so a title containing "%2" is not mistaken for
    // a placeholder.
    auto* summary = new QLabel(tr("<b>%1</b><br><br>Vote: <b>%2</b><br>Weight: <b>%3</b><br>Visibility: <b>%4</b>")
                                   .arg(proposal.title.toHtmlEscaped(),
                                       choice == VoteChoice::Yay ? tr("Yay") : tr("Nay"), QString::number(weight),
                                       statement.isEmpty() ? tr("Private") : tr("Public")),
        &dialog);
    summary->setObjectName(QStringLiteral("voteSummary"));
    summary->setTextFormat(Qt::RichText);
    summary->setWordWrap(true);
    layout->addWidget(summary);
    if (!statement.isEmpty()) {
        auto* view = new QPlainTextEdit(statement, &dialog);
        view->setReadOnly(true);
        view->setMaximumHeight(120);
        layout->addWidget(view);
    }
    auto* warning = new QLabel(tr("A recorded vote cannot be changed."), &dialog);
    warning->setStyleSheet(QStringLiteral("color: #8a3d22; font-weight: 600;"));
    layout->addWidget(warning);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QDialogButtonBox::Cancel);
    buttons->addButton(tr("Cast Final Vote"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // Disabled before the call, so the callback's enabling comes last even if the answer arrives
    // at once. The callback enables it again on success and on failure.
    m_review->setEnabled(false);
    QPointer<VotingWindow> self(this);
    // The id and the choice are copied for the callback, as the user may have selected another
    // proposal by the time it runs.
    const QString proposalId = proposal.proposalId;
    m_governance->castVote(proposal.proposalId, choice, statement, [self, proposalId, choice](bool ok, const QString& error) {
        if (!self) {
            return;
        }
        self->m_review->setEnabled(true);
        if (!ok) {
            self->m_prompts->warning(self, tr("Vote Not Recorded"), error);
            return;
        }
        self->rememberOwnChoice(proposalId, choice);
    });
}
