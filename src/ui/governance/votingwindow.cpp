/*
 * Shows governance proposals, their ballots and the adopted rules, and decides which voting
 * controls the current user may use. A state change from the governance manager leads to
 * refresh(), which updates the badge, rebuilds the filtered proposal list and reloads the rules
 * text. Rebuilding the list ends in showSelectedProposal(), which fills the detail pane and hands
 * over to updateVoteControls() to make it visible and set what is enabled. The scope combos are
 * shared state: their item data holds the keys used for filtering and rules lookup, and their
 * texts supply the community names. They must therefore be filled before the list is rebuilt.
 */
#include "ui/governance/votingwindow.h"

#include "community/governancemanager.h"
#include "core/clock.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/governance/persondisplay.h"
#include "ui/governance/representativemanagerwindow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace ZirovaGovernance;

namespace {

const char* const ActionButtonStyle = "QPushButton { background: #176b5b; color: white; border: 0; padding: 8px 14px; "
                                      "border-radius: 4px; }QPushButton:hover { background: #115448; }";

// Takes seconds since the epoch and formats them in this computer's time zone, so 0 reads "Jan 1,
// 1970 12:00 AM" where local time is UTC.
QString localTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("MMM d, yyyy h:mm AP"));
}

// The result is compared with the item data of m_scopeFilter, so scopeKey() and the keys built in
// populateScopeFilters() have to keep the same format.
QString keyOf(const Proposal& proposal)
{
    return scopeKey(proposal.scope, proposal.communityId);
}

// Falls back to the first entry when the data is no longer in the combo: findData() then returns
// -1, which would otherwise leave nothing selected. A user who has left the selected community
// lands on "All scopes" or on the global ruleset.
void selectData(QComboBox* combo, const QString& data)
{
    const int index = combo->findData(data);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

} // namespace

// The order matters: setupUi() creates the combos that populateScopeFilters() fills, and refresh()
// reads their selection. No community source is set yet, so the first fill holds only the fixed
// entries. Without a governance manager the window stays on its placeholder.
VotingWindow::VotingWindow(GovernanceManager* governanceManager, GlobalIdentityManager* identityManager, QWidget* parent)
    : QMainWindow(parent)
    , m_governance(governanceManager)
    , m_identities(identityManager)
    , m_prompts(&AccountPrompts::standard())
{
    setWindowTitle(tr("Votes & Rules"));
    setMinimumSize(980, 680);
    // Closing only hides the window, so it can be shown again with its filters, selection and
    // typed text intact.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setupUi();
    populateScopeFilters();
    if (m_governance) {
        // Memberships are part of the ledger's state: a new one shows with the next state.
        connect(m_governance, &GovernanceManager::stateChanged, this, [this] {
            // Without a source the combos hold just their fixed entries and need no rebuild. With
            // one, they are rebuilt before refresh(), because the list takes both its filter and
            // its community names from them.
            if (m_communities) {
                populateScopeFilters();
            }
            refresh();
        });
        connect(m_governance, &GovernanceManager::pendingVoteCountChanged, this, &VotingWindow::setBadge);
    }
    if (m_identities) {
        // The community source is asked by user id, so a change of identity can change the offered
        // scopes as well as what the user may vote on.
        connect(m_identities, &GlobalIdentityManager::identityChanged, this, &VotingWindow::communitiesChanged);
    }
    refresh();
}

// Passes the source on to the representatives window if that already exists; otherwise
// openRepresentativeManager() hands it over on creation.
void VotingWindow::setCommunitySource(GovernanceScopes::CommunitySource source)
{
    m_communities = std::move(source);
    if (m_representatives) {
        m_representatives->setCommunitySource(m_communities);
    }
    communitiesChanged();
}

// Null brings back the standard prompts, so finalizeSelectedProposal() can show its warning
// without checking the pointer.
void VotingWindow::setPrompts(AccountPrompts* prompts)
{
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

// Kept here as well as forwarded, because the representatives window is created on first use and
// may not exist yet.
void VotingWindow::setRepresentativePicker(std::function<QString(QWidget*)> picker)
{
    m_picker = std::move(picker);
    if (m_representatives) {
        m_representatives->setRepresentativePicker(m_picker);
    }
}

void VotingWindow::communitiesChanged()
{
    populateScopeFilters();
    refresh();
}

// Builds both tabs and then wires them up. Widgets are owned through their Qt parents, so the
// member pointers need no deletion.
void VotingWindow::setupUi()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(18, 16, 18, 18);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(tr("Votes & Rules"), central);
    heading->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 700; color: #20272d;"));
    m_badge = new QLabel(central);
    m_badge->setStyleSheet(QStringLiteral("QLabel { background: #e7f3ef; color: #145c4f; padding: 5px 9px; "
                                          "border-radius: 4px; font-weight: 600; }"));
    m_representativesButton = new QPushButton(tr("Representatives"), central);
    m_newProposalButton = new QPushButton(tr("New Proposal"), central);
    m_newProposalButton->setStyleSheet(QString::fromLatin1(ActionButtonStyle));
    m_refreshButton = new QPushButton(tr("Refresh"), central);
    header->addWidget(heading);
    header->addWidget(m_badge);
    header->addStretch();
    header->addWidget(m_representativesButton);
    header->addWidget(m_newProposalButton);
    header->addWidget(m_refreshButton);
    layout->addLayout(header);

    auto* tabs = new QTabWidget(central);
    layout->addWidget(tabs, 1);

    // Votes
    auto* votesTab = new QWidget(tabs);
    auto* votesLayout = new QVBoxLayout(votesTab);
    votesLayout->setContentsMargins(0, 10, 0, 0);
    auto* filters = new QHBoxLayout;
    m_viewFilter = new QComboBox(votesTab);
    // The item data, not the translated caption, is what refreshProposalList() compares, so
    // captions may change freely but these keys may not.
    m_viewFilter->addItem(tr("Open Votes"), QStringLiteral("open"));
    m_viewFilter->addItem(tr("Voting History"), QStringLiteral("history"));
    m_viewFilter->addItem(tr("All Proposals"), QStringLiteral("all"));
    m_scopeFilter = new QComboBox(votesTab);
    filters->addWidget(new QLabel(tr("View"), votesTab));
    filters->addWidget(m_viewFilter);
    filters->addSpacing(12);
    filters->addWidget(new QLabel(tr("Scope"), votesTab));
    filters->addWidget(m_scopeFilter, 1);
    votesLayout->addLayout(filters);

    auto* splitter = new QSplitter(Qt::Horizontal, votesTab);
    // Keeps the user from dragging either pane down to nothing.
    splitter->setChildrenCollapsible(false);
    m_proposalList = new QListWidget(splitter);
    m_proposalList->setMinimumWidth(300);
    m_proposalList->setAlternatingRowColors(true);
    auto* details = new QWidget(splitter);
    auto* detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(14, 0, 0, 0);
    m_placeholder = new QLabel(tr("Select a proposal to review it."), details);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setStyleSheet(QStringLiteral("color: #66727c; font-size: 15px;"));
    m_scopeLine = new QLabel(details);
    m_scopeLine->setStyleSheet(QStringLiteral("color: #176b5b; font-weight: 700;"));
    m_title = new QLabel(details);
    m_title->setWordWrap(true);
    m_title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700; color: #20272d;"));
    m_meta = new QLabel(details);
    m_meta->setWordWrap(true);
    m_meta->setStyleSheet(QStringLiteral("color: #66727c;"));
    m_rationale = new QLabel(details);
    m_rationale->setWordWrap(true);
    m_rationale->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_rulesSplitter = new QSplitter(Qt::Horizontal, details);
    // Builds one captioned, read-only side of the comparison and stores the editor through the
    // pointer it is given. Being created as a child of m_rulesSplitter is enough to place the side
    // in it, so the order of the two calls below decides left and right.
    const auto rulesSide = [this](const QString& caption, QPlainTextEdit** view) {
        auto* side = new QWidget(m_rulesSplitter);
        auto* sideLayout = new QVBoxLayout(side);
        sideLayout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(caption, side);
        label->setStyleSheet(QStringLiteral("font-weight: 700; color: #374151;"));
        *view = new QPlainTextEdit(side);
        (*view)->setReadOnly(true);
        (*view)->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        sideLayout->addWidget(label);
        sideLayout->addWidget(*view);
    };
    rulesSide(tr("Current Rules"), &m_currentRules);
    rulesSide(tr("Proposed Rules"), &m_proposedRules);
    m_rulesSplitter->setSizes({ 360, 360 });

    // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut in the
    // group title.
    m_ballotsGroup = new QGroupBox(tr("Public Votes && Representative Reasoning"), details);
    auto* ballotsLayout = new QVBoxLayout(m_ballotsGroup);
    m_ballots = new QTableWidget(0, 4, m_ballotsGroup);
    m_ballots->setHorizontalHeaderLabels({ tr("Voter"), tr("Vote"), tr("Weight"), tr("Statement") });
    // The three short columns take the width of their contents, which leaves the rest of the table
    // to the statement column.
    for (int column = 0; column < 3; ++column) {
        m_ballots->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    m_ballots->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    m_ballots->verticalHeader()->hide();
    m_ballots->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_ballots->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_privateCount = new QLabel(m_ballotsGroup);
    m_privateCount->setStyleSheet(QStringLiteral("color: #66727c;"));
    ballotsLayout->addWidget(m_ballots);
    ballotsLayout->addWidget(m_privateCount);

    m_voteGroup = new QGroupBox(tr("Your Vote"), details);
    auto* voteLayout = new QVBoxLayout(m_voteGroup);
    m_voteNote = new QLabel(m_voteGroup);
    m_voteNote->setWordWrap(true);
    auto* choiceRow = new QHBoxLayout;
    m_yay = new QRadioButton(tr("Yay"), m_voteGroup);
    m_nay = new QRadioButton(tr("Nay"), m_voteGroup);
    m_choice = new QButtonGroup(m_voteGroup);
    m_choice->setExclusive(true);
    m_choice->addButton(m_yay);
    m_choice->addButton(m_nay);
    choiceRow->addWidget(m_yay);
    choiceRow->addWidget(m_nay);
    choiceRow->addStretch();
    m_publish = new QCheckBox(tr("Publish my vote with a statement"), m_voteGroup);
    m_statement = new QPlainTextEdit(m_voteGroup);
    m_statement->setObjectName(QStringLiteral("statementEditor"));
    m_statement->setPlaceholderText(tr("Public reasoning"));
    m_statement->setMaximumHeight(80);
    // Matches the unchecked publish box. The toggled signal fires only on a change, so the
    // starting state has to be set by hand.
    m_statement->hide();
    auto* actions = new QHBoxLayout;
    m_finalize = new QPushButton(tr("Finalize Result"), m_voteGroup);
    m_finalize->hide();
    m_review = new QPushButton(tr("Review Vote"), m_voteGroup);
    // The shared style sets the background for every state, so without this extra rule a disabled
    // button would look just like one that can be pressed.
    m_review->setStyleSheet(QString::fromLatin1(ActionButtonStyle)
        + QStringLiteral("QPushButton:disabled { background: #aeb8b4; }"));
    actions->addStretch();
    actions->addWidget(m_finalize);
    actions->addWidget(m_review);
    voteLayout->addWidget(m_voteNote);
    voteLayout->addLayout(choiceRow);
    voteLayout->addWidget(m_publish);
    voteLayout->addWidget(m_statement);
    voteLayout->addLayout(actions);

    detailsLayout->addWidget(m_placeholder);
    detailsLayout->addWidget(m_scopeLine);
    detailsLayout->addWidget(m_title);
    detailsLayout->addWidget(m_meta);
    detailsLayout->addWidget(m_rationale);
    detailsLayout->addWidget(m_rulesSplitter, 2);
    detailsLayout->addWidget(m_ballotsGroup, 1);
    detailsLayout->addWidget(m_voteGroup);
    // Both panes are already children of the splitter; adding them again fixes their order, list
    // first, which the stretch factors of 1 and 3 below depend on.
    splitter->addWidget(m_proposalList);
    splitter->addWidget(details);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    votesLayout->addWidget(splitter, 1);
    tabs->addTab(votesTab, tr("Votes"));

    // Current Rules
    auto* rulesTab = new QWidget(tabs);
    auto* rulesLayout = new QVBoxLayout(rulesTab);
    rulesLayout->setContentsMargins(8, 12, 8, 8);
    auto* rulesetRow = new QHBoxLayout;
    m_ruleset = new QComboBox(rulesTab);
    rulesetRow->addWidget(new QLabel(tr("Ruleset"), rulesTab));
    rulesetRow->addWidget(m_ruleset, 1);
    m_rulesView = new QPlainTextEdit(rulesTab);
    m_rulesView->setObjectName(QStringLiteral("rulesView"));
    m_rulesView->setReadOnly(true);
    rulesLayout->addLayout(rulesetRow);
    rulesLayout->addWidget(m_rulesView, 1);
    tabs->addTab(rulesTab, tr("Current Rules"));

    // Names for accessibility tools and for the tests that drive this window.
    const std::pair<QObject*, const char*> names[] = { { m_badge, "waitingBadge" },
        { m_newProposalButton, "newProposalButton" }, { m_refreshButton, "refreshButton" },
        { m_viewFilter, "viewFilter" }, { m_scopeFilter, "scopeFilter" }, { m_proposalList, "proposalList" },
        { m_title, "proposalTitle" }, { m_meta, "proposalMeta" }, { m_ballots, "ballotsTable" },
        { m_privateCount, "privateBallotCount" }, { m_voteNote, "voteNote" }, { m_yay, "yayButton" },
        { m_nay, "nayButton" }, { m_publish, "publishCheck" }, { m_finalize, "finalizeButton" },
        { m_review, "reviewVoteButton" }, { m_ruleset, "rulesetCombo" } };
    for (const auto& [object, name] : names) {
        object->setObjectName(QLatin1String(name));
    }
    setCentralWidget(central);

    // Connected only after all widgets exist. Adding the first item to a combo already emits
    // currentIndexChanged, and refreshProposalList() would then use a list that has not been
    // created.
    connect(m_viewFilter, &QComboBox::currentIndexChanged, this, &VotingWindow::refreshProposalList);
    connect(m_scopeFilter, &QComboBox::currentIndexChanged, this, &VotingWindow::refreshProposalList);
    connect(m_proposalList, &QListWidget::currentItemChanged, this, &VotingWindow::showSelectedProposal);
    connect(m_publish, &QCheckBox::toggled, m_statement, &QWidget::setVisible);
    connect(m_review, &QPushButton::clicked, this, &VotingWindow::reviewVote);
    connect(m_finalize, &QPushButton::clicked, this, &VotingWindow::finalizeSelectedProposal);
    connect(m_newProposalButton, &QPushButton::clicked, this, &VotingWindow::showCreateProposalDialog);
    connect(m_representativesButton, &QPushButton::clicked, this, &VotingWindow::openRepresentativeManager);
    // The click only asks the manager to reload. Nothing is redrawn here, since redrawing hangs on
    // the manager's stateChanged signal.
    connect(m_refreshButton, &QPushButton::clicked, this, [this] {
        if (m_governance) {
            m_governance->reload();
        }
    });
    connect(m_ruleset, &QComboBox::currentIndexChanged, this, &VotingWindow::refreshRulesView);
    clearProposalDetails();
}

// Rebuilds both scope combos and keeps their selections where possible. Their signals are blocked
// meanwhile, so neither the list nor the rules text follows by itself: callers must call refresh()
// afterwards.
void VotingWindow::populateScopeFilters()
{
    // Read before clear(), which drops the selection along with the items.
    const QString scopeData = m_scopeFilter->currentData().toString();
    const QString rulesetData = m_ruleset->currentData().toString();
    const QSignalBlocker scopeBlock(m_scopeFilter);
    const QSignalBlocker rulesetBlock(m_ruleset);
    m_scopeFilter->clear();
    m_ruleset->clear();
    m_scopeFilter->addItem(tr("All scopes"), QStringLiteral("all"));
    m_scopeFilter->addItem(tr(GovernanceScopes::GlobalName), QString::fromLatin1(GovernanceScopes::GlobalKey));
    m_ruleset->addItem(tr(GovernanceScopes::GlobalName), QString::fromLatin1(GovernanceScopes::GlobalKey));
    if (m_communities && m_identities) {
        // The source yields pairs of name and id for the current user. An id of "abc" becomes the
        // key "community:abc" in both combos, the form that scopeName() searches for and
        // refreshRulesView() splits up again.
        for (const auto& [name, communityId] : m_communities(m_identities->getCurrentIdentity().userId)) {
            const QString key = QStringLiteral("community:") + communityId;
            m_scopeFilter->addItem(name, key);
            m_ruleset->addItem(name, key);
        }
    }
    selectData(m_scopeFilter, scopeData);
    selectData(m_ruleset, rulesetData);
}

void VotingWindow::setBadge(int count)
{
    // The count goes in as %n so that translations can choose a plural form; untranslated, 3 gives
    // "3 vote(s) waiting".
    m_badge->setText(tr("%n vote(s) waiting", nullptr, count));
}

void VotingWindow::refresh()
{
    if (!m_governance) {
        return;
    }
    setBadge(m_governance->pendingVoteCount());
    refreshProposalList();
    refreshRulesView();
}

// Rebuilds the list from the manager's proposals through three tests, membership, view and scope,
// then restores the selection and redraws the details. It runs on every filter change as well as
// on every refresh.
void VotingWindow::refreshProposalList()
{
    if (!m_governance) {
        return;
    }
    // The selection is remembered by proposal id, because clear() deletes the items and a proposal
    // may come back in another row or not at all.
    const QString remembered
        = m_proposalList->currentItem() ? m_proposalList->currentItem()->data(Qt::UserRole).toString() : QString();
    const QString view = m_viewFilter->currentData().toString();
    const QString scopeFilter = m_scopeFilter->currentData().toString();
    const qint64 now = Clock::system().nowSecs();
    // Without this, clearing the list and adding items would fire currentItemChanged and redraw
    // the details for selections that last only a moment.
    const QSignalBlocker block(m_proposalList);
    m_proposalList->clear();
    QListWidgetItem* rememberedItem = nullptr;
    for (const Proposal& proposal : m_governance->proposals()) {
        // A community's proposals are shown to its members, also to those who joined after a
        // proposal and may not vote on it.
        if (proposal.scope == Scope::Community
            && !m_governance->isUserEligibleForScope(
                m_governance->currentUserId(), proposal.scope, proposal.communityId)) {
            continue;
        }
        // A proposal can still have the status Open after its time has run out. With closesAt at
        // 1000, it is open for voting at 999; at 1000 it moves to the history, where statusName()
        // calls it "Awaiting finalization".
        const bool openForVoting = proposal.status == ProposalStatus::Open && now < proposal.closesAt;
        // The "all" view matches neither test, so it lets both kinds through.
        if ((view == QLatin1String("open") && !openForVoting) || (view == QLatin1String("history") && openForVoting)) {
            continue;
        }
        if (scopeFilter != QLatin1String("all") && keyOf(proposal) != scopeFilter) {
            continue;
        }
        // Passing the list as parent also appends the item to it. The second line ends with the
        // closing time while voting runs and with the status afterwards.
        auto* item = new QListWidgetItem(QStringLiteral("%1\n%2  |  %3")
                                             .arg(proposal.title, scopeName(proposal),
                                                 openForVoting ? localTime(proposal.closesAt) : statusName(proposal)),
            m_proposalList);
        // selectedProposal() and the restored selection both find the proposal through this id.
        item->setData(Qt::UserRole, proposal.proposalId);
        item->setSizeHint(QSize(item->sizeHint().width(), 58));
        if (proposal.proposalId == remembered) {
            rememberedItem = item;
        }
    }
    // If the remembered proposal has been filtered out or is gone, the first row is selected, so a
    // list with entries has a selection.
    if (rememberedItem) {
        m_proposalList->setCurrentItem(rememberedItem);
    } else if (m_proposalList->count() > 0) {
        m_proposalList->setCurrentRow(0);
    }
    // The signals were held back while the list was rebuilt; show what is current now.
    if (m_proposalList->count() == 0) {
        clearProposalDetails();
    } else {
        showSelectedProposal();
    }
}

// The stored status decides for finished proposals; for the rest the clock separates those still
// running from those waiting to be finalized.
QString VotingWindow::statusName(const Proposal& proposal) const
{
    switch (proposal.status) {
    case ProposalStatus::Passed:
        return tr("Passed");
    case ProposalStatus::Failed:
        return tr("Did not pass");
    default:
        return Clock::system().nowSecs() < proposal.closesAt ? tr("Open") : tr("Awaiting finalization");
    }
}

QString VotingWindow::scopeName(const Proposal& proposal) const
{
    if (proposal.scope == Scope::Global) {
        return tr(GovernanceScopes::GlobalName);
    }
    // The name is borrowed from the ruleset combo, so it is known only for communities the source
    // offered at the last populateScopeFilters(). Others get the generic word.
    const int index = m_ruleset->findData(QStringLiteral("community:") + proposal.communityId);
    return index >= 0 ? m_ruleset->itemText(index) : tr("Community");
}

QString VotingWindow::displayName(const QString& userId) const
{
    return personDisplayName(m_identities, userId);
}

// Fetches the proposal afresh by id, so callers work on the manager's present state and not on a
// copy from when the list was built. A default Proposal means no selection; callers test for an
// empty proposalId.
Proposal VotingWindow::selectedProposal() const
{
    if (!m_governance || !m_proposalList->currentItem()) {
        return Proposal();
    }
    return m_governance->proposal(m_proposalList->currentItem()->data(Qt::UserRole).toString());
}

// The widgets shown and hidden together with the selection. m_statement and m_finalize are left
// out because updateVoteControls() shows them under conditions of their own.
QList<QWidget*> VotingWindow::detailWidgets() const
{
    return { m_scopeLine, m_title, m_meta, m_rationale, m_rulesSplitter, m_ballotsGroup, m_voteNote, m_yay, m_nay,
        m_publish, m_voteGroup };
}

void VotingWindow::clearProposalDetails()
{
    m_placeholder->show();
    for (QWidget* widget : detailWidgets()) {
        widget->hide();
    }
}

// Fills the detail pane for the current item, or returns it to the placeholder if there is none.
// Besides answering selection changes, it is called directly by refreshProposalList(), whose
// signals are blocked.
void VotingWindow::showSelectedProposal()
{
    const Proposal proposal = selectedProposal();
    if (proposal.proposalId.isEmpty()) {
        clearProposalDetails();
        return;
    }
    m_placeholder->hide();
    m_scopeLine->setText(scopeName(proposal));
    m_title->setText(proposal.title);
    m_rationale->setText(
        proposal.rationale.isEmpty() ? tr("No proposer rationale was provided.") : proposal.rationale);
    QString meta = tr("%1% threshold | closes %2").arg(proposal.thresholdPercent).arg(localTime(proposal.closesAt));
    // The tally appears only once the status has left Open, so a proposal that is closed but not
    // yet finalized shows no weights.
    if (proposal.status != ProposalStatus::Open) {
        meta += tr(" | %1 | Yay %2 / Nay %3")
                    .arg(statusName(proposal))
                    .arg(proposal.yayWeight)
                    .arg(proposal.nayWeight);
    }
    m_meta->setText(meta);
    // The left side comes from the proposal itself, while the Current Rules tab asks the manager,
    // so the two texts can differ for an older proposal.
    m_currentRules->setPlainText(proposal.previousRules);
    m_proposedRules->setPlainText(proposal.proposedRules);

    m_ballots->setRowCount(0);
    int privateBallots = 0;
    for (const Ballot& ballot : m_governance->ballotsForProposal(proposal.proposalId)) {
        // A private ballot is only counted, but a representative's ballot is listed even if it is
        // not marked public.
        if (!ballot.isPublic && !ballot.representative) {
            ++privateBallots;
            continue;
        }
        const int row = m_ballots->rowCount();
        m_ballots->insertRow(row);
        // A representative counts once for their own vote and once per delegated tag: three tags
        // give a weight of 4. Other ballots weigh 1.
        const int weight = ballot.representative ? 1 + int(ballot.delegatedVoteTags.size()) : 1;
        m_ballots->setItem(row, 0, new QTableWidgetItem(displayName(ballot.voterUserId)));
        m_ballots->setItem(row, 1, new QTableWidgetItem(choiceToString(ballot.choice).toUpper()));
        m_ballots->setItem(row, 2, new QTableWidgetItem(QString::number(weight)));
        m_ballots->setItem(row, 3, new QTableWidgetItem(ballot.statement));
    }
    m_privateCount->setText(tr("%n encrypted private ballot(s)", nullptr, privateBallots));
    // Comes last because it makes the detail widgets visible, by now filled with this proposal's
    // data.
    updateVoteControls(proposal);
}

namespace {

// The user id is part of the key, so several identities on one computer keep their choices apart.
// Both arguments are substituted in one pass, so a percent sign inside an id is not taken for a
// placeholder.
QString ownChoiceKey(const QString& userId, const QString& proposalId)
{
    return QStringLiteral("governance/ownChoices/%1/%2").arg(userId, proposalId);
}

} // namespace

// Stores the text form of the choice, which ownChoice() later matches against choiceToString();
// changing those words would make stored choices unrecognizable. With no current user or no
// settings nothing is stored.
void VotingWindow::rememberOwnChoice(const QString& proposalId, VoteChoice choice)
{
    // A private ballot's choice is encrypted to the election key, so not even its voter can read
    // it back from the ledger: this computer keeps it for the voter's own view, in the
    // encrypted settings, since a secret ballot's choice is nobody else's to read.
    // A manager of its own would hold no key and fall back to the plain file: the node's opened
    // one keeps it sealed.
    const QString me = m_identities ? m_identities->getCurrentIdentity().userId : QString();
    SecureSettingsManager* settings = m_identities ? m_identities->secureSettings() : nullptr;
    if (!me.isEmpty() && settings) {
        settings->setSecureValue(ownChoiceKey(me, proposalId), choiceToString(choice));
    }
}

// Looks first for a readable ballot of the user in the ledger, then in this computer's settings.
// None means the choice is unknown, not that no ballot was cast; the caller then leaves out the
// "You voted" sentence. Needs a governance manager, which its caller has already used.
VoteChoice VotingWindow::ownChoice(const QString& proposalId) const
{
    const QString me = m_identities ? m_identities->getCurrentIdentity().userId : QString();
    if (me.isEmpty()) {
        return VoteChoice::None;
    }
    for (const Ballot& ballot : m_governance->ballotsForProposal(proposalId)) {
        if (ballot.voterUserId == me && ballot.choice != VoteChoice::None) {
            return ballot.choice;
        }
    }
    // No null check is needed here: a non-empty user id can only have come from m_identities.
    SecureSettingsManager* settings = m_identities->secureSettings();
    const QString kept
        = settings ? settings->getSecureValue(ownChoiceKey(me, proposalId)).toString() : QString();
    // Accepts only the two real choices, so a missing or unknown stored text ends as None.
    for (VoteChoice choice : { VoteChoice::Yay, VoteChoice::Nay }) {
        if (kept == choiceToString(choice)) {
            return choice;
        }
    }
    return VoteChoice::None;
}

// Works out why the user may or may not vote, shows that reason and enables the controls to match.
// mayVote starts false and only the last two branches set it, so any other case leaves the ballot
// locked.
void VotingWindow::updateVoteControls(const Proposal& proposal)
{
    // Everything is shown first; the statement editor and the finalize button get their own
    // visibility further down.
    for (QWidget* widget : detailWidgets()) {
        widget->show();
    }
    const qint64 now = Clock::system().nowSecs();
    const bool open = proposal.isOpenAt(now);
    const bool eligible = m_governance->isCurrentUserEligible(proposal);
    const bool voted = m_governance->hasCurrentUserVoted(proposal.proposalId);
    const bool represented = m_governance->isCurrentUserRepresented(proposal);
    const bool delegated = m_governance->hasCurrentUserDelegation(proposal.scope, proposal.communityId);
    const int weight = m_governance->currentUserVoteWeight(proposal);
    QString note;
    bool mayVote = false;
    // The branches run from the strongest obstacle to the weakest. Eligibility and time come
    // first, then a ballot already cast, then delegation; weight matters only when none of these
    // applies.
    if (!(eligible && open)) {
        // The reason, not only the verdict: the user may be able to do something about it.
        note = open ? tr("You are not eligible in this voting scope.") + QLatin1Char(' ')
                + m_governance->whyCurrentUserMayNotVote(proposal)
                    : tr("Voting is closed.");
    } else if (voted) {
        note = tr("Your ballot is recorded and cannot be changed.");
        const VoteChoice own = ownChoice(proposal.proposalId);
        if (own != VoteChoice::None) {
            note += QLatin1Char(' ') + tr("You voted %1.").arg(choiceToString(own).toUpper());
        }
    } else if (delegated && represented) {
        note = tr("A representative has already carried your vote on this proposal.");
    } else if (delegated) {
        // The user has delegated, but no representative's ballot has carried the vote so far.
        // Voting directly stays locked all the same.
        note = tr("Your selected representative carries your vote.");
    } else if (represented) {
        // Having no delegation now does not give the vote back once a representative has carried
        // it on this proposal.
        note = tr("A representative has already carried your vote on this proposal.");
    } else if (weight > 1) {
        // The weight includes the user's own vote, so a weight of 3 reads as representing 2
        // others.
        note = tr("You represent %n other voter(s). A public statement is required.", nullptr, weight - 1);
        mayVote = true;
    } else {
        note = tr("A ballot without a public statement is encrypted.");
        mayVote = true;
    }
    m_voteNote->setText(note);
    m_yay->setEnabled(mayVote);
    m_nay->setEnabled(mayVote);
    m_review->setEnabled(mayVote);
    m_statement->setEnabled(mayVote);
    // Only a user voting for themselves may choose between public and private. With a higher
    // weight the box is locked, as the statement is required.
    m_publish->setEnabled(mayVote && weight <= 1);
    if (weight > 1) {
        // Must come before setVisible(): checking the box emits toggled, which shows the editor
        // even when the user may not vote, and the next line corrects that.
        m_publish->setChecked(true);
        m_statement->setVisible(mayVote);
    } else {
        m_statement->setVisible(mayVote && m_publish->isChecked());
    }
    // Offered only to the proposer, and only between the end of voting and the recorded result.
    m_finalize->setVisible(proposal.status == ProposalStatus::Open && !open && m_identities
        && m_identities->getCurrentIdentity().userId == proposal.proposerUserId);
}

void VotingWindow::refreshRulesView()
{
    // An index below zero means no ruleset is selected, so there is no key to split into scope and
    // community.
    if (!m_governance || m_ruleset->currentIndex() < 0) {
        return;
    }
    const QString key = m_ruleset->currentData().toString();
    const QString rules = m_governance->currentRules(GovernanceScopes::scopeOf(key), GovernanceScopes::communityOf(key));
    m_rulesView->setPlainText(rules.isEmpty() ? tr("No rules have been adopted yet.") : rules);
}

// Asks the manager to finalize and handles the answer in a callback. Success shows no message and
// redraws nothing here; a failure brings up the manager's error text.
void VotingWindow::finalizeSelectedProposal()
{
    const Proposal proposal = selectedProposal();
    if (proposal.proposalId.isEmpty()) {
        return;
    }
    // Blocks a second request while the first is under way; the callback enables the button again
    // on success and on failure alike.
    m_finalize->setEnabled(false);
    // The answer may arrive after the window has been destroyed. The guarded pointer is then null
    // and the callback returns without touching any member.
    QPointer<VotingWindow> self(this);
    m_governance->finalizeProposal(proposal.proposalId, [self](bool ok, const QString& error) {
        if (!self) {
            return;
        }
        self->m_finalize->setEnabled(true);
        if (!ok) {
            self->m_prompts->warning(self, tr("Result Not Finalized"), error);
        }
    });
}

// Creates the representatives window on first use and reuses it afterwards. As a child of this
// window it is destroyed with it.
void VotingWindow::openRepresentativeManager()
{
    if (!m_representatives) {
        m_representatives = new RepresentativeManagerWindow(m_governance, m_identities, this);
        m_representatives->setCommunitySource(m_communities);
        m_representatives->setPrompts(m_prompts);
        // An empty picker is not passed on, so the new window keeps the one it starts with.
        if (m_picker) {
            m_representatives->setRepresentativePicker(m_picker);
        }
    }
    m_representatives->show();
    // show() alone does nothing for a window that is already open behind others, so it is also
    // brought to the front and given focus.
    m_representatives->raise();
    m_representatives->activateWindow();
}
