/*
 * Builds the whole dialog once, during construction, as a scrollable column with a Close button
 * kept below it. Both constructors end in setupUI, which reads the version, the rules and the
 * release notes from the managers as it creates the widgets; no label is refreshed afterwards. A
 * null manager is replaced by a fallback value or leaves its section out. The static helpers turn
 * the rules into HTML and derive a button's hover colour.
 */
#include "ui/update/aboutdialog.h"

#include "community/governancemanager.h"
#include "community/governancepolicy.h"
#include "update/changelogmanager.h"
#include "update/versionmanager.h"

#include <QColor>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

QFrame* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

// Passes a null changelog on, so addReleaseNotes returns early and the dialog has no release notes
// section.
AboutDialog::AboutDialog(
    VersionManager* versionManager, GovernanceManager* governanceManager, QWidget* parent)
    : AboutDialog(versionManager, governanceManager, nullptr, parent)
{ }

AboutDialog::AboutDialog(VersionManager* versionManager, GovernanceManager* governanceManager,
    ChangelogManager* changelogManager, QWidget* parent)
    : QDialog(parent)
    , m_versionManager(versionManager)
    , m_governanceManager(governanceManager)
    , m_changelogManager(changelogManager)
{
    // The manager pointers are set before this call because setupUI reads them at once to fill the
    // labels.
    setupUI();
    resize(700, 800);
}

void AboutDialog::addReleaseNotes(QWidget* content, QLayout* layout)
{
    // Heading, notes and closing separator are left out together, so that no empty section or
    // doubled line remains between the links and the footer.
    if (!m_changelogManager) {
        return;
    }
    auto* heading = new QLabel(tr("Release Notes"), content);
    heading->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold;"));
    layout->addWidget(heading);
    // Every release up to the running one, newest first.
    AppVersion first;
    // The lower end of the range is 0.0.0, which AppVersion::compare places below 0.0.1 and each
    // later release.
    first.major = 0;
    first.minor = 0;
    first.patch = 0;
    // Without a version manager the range ends at the version compiled into the program.
    const AppVersion running
        = m_versionManager ? m_versionManager->getCurrentVersion() : VersionManager::compiledVersion();
    auto* notes = new QTextBrowser(content);
    notes->setObjectName(QStringLiteral("releaseNotesView"));
    // A click on a link would otherwise make the browser load the target in place of the notes.
    notes->setOpenLinks(false);
    // The notes scroll inside their own view, so the minimum height keeps a readable part of them
    // visible within the outer scroll area.
    notes->setMinimumHeight(220);
    notes->setHtml(m_changelogManager->generateHtmlChangelog(first, running));
    layout->addWidget(notes);
    layout->addWidget(separator(content));
}

QString AboutDialog::rulesHtml(const QString& rules)
{
    // Escaping has to come first: the other way round, the inserted break tags would be escaped
    // too and show as text. For example, "a<b", a newline and "c" become "a&lt;b<br>c".
    return rules.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

QString AboutDialog::hoverColour(const QString& colour)
{
    // QColor::darker(115) divides the brightness by 1.15, so the 192 of "#c0392b" drops to about
    // 167 while the hue stays nearly the same.
    return QColor(colour).darker(115).name();
}

QPushButton* AboutDialog::linkButton(
    UiIcons::Kind icon, const QString& label, const QString& address, const QString& colour)
{
    // The button starts without a parent and gets one when the caller adds it to a layout that is
    // installed on a widget, so the result must be placed in a layout to be owned.
    auto* button = new QPushButton(UiIcons::onColour(icon), label);
    button->setIconSize(QSize(18, 18));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; font-weight: bold; "
                                         "font-size: 13px; padding: 10px 16px; border-radius: 6px; text-align: left; }"
                                         "QPushButton:hover { background-color: %2; }")
                              .arg(colour, hoverColour(colour)));
    // The address is captured by value, since the parameter is a reference that may no longer be
    // valid when the user clicks. Having the dialog as context ends the connection with it.
    connect(button, &QPushButton::clicked, this, [address]() { QDesktopServices::openUrl(QUrl(address)); });
    return button;
}

void AboutDialog::setupUI()
{
    setWindowTitle(tr("About ZirovaNet"));
    // Removes the "?" title bar button that some platforms give dialogs, as there is no context
    // help to show.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* mainLayout = new QVBoxLayout(this);
    mainLayout->setSpacing(10);
    mainLayout->setContentsMargins(28, 24, 28, 20);

    auto* scroll = new QScrollArea(this);
    // The content follows the width of the viewport, so the word-wrapped labels reflow when the
    // dialog is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(10);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout();
    header->setAlignment(Qt::AlignCenter);
    auto* globe = new QLabel(content);
    globe->setPixmap(UiIcons::drawnIcon(UiIcons::Network, QColor(0x29, 0x80, 0xb9)).pixmap(56, 56));
    globe->setAlignment(Qt::AlignCenter);
    header->addWidget(globe);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    auto* name = new QLabel(QStringLiteral("ZirovaNet"), content);
    name->setObjectName(QStringLiteral("nameLabel"));
    name->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: bold;"));
    names->addWidget(name);
    // Shown as it stands when there is no version manager.
    QString versionText = QStringLiteral("0.0.0");
    if (m_versionManager) {
        versionText = m_versionManager->getCurrentVersion().toString();
    }
    auto* version = new QLabel(tr("Version %1").arg(versionText), content);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setStyleSheet(QStringLiteral("font-size: 13px;"));
    names->addWidget(version);
    header->addLayout(names);
    layout->addLayout(header);
    layout->addWidget(separator(content));

    // Without a governance manager the description quotes the initial rules of the policy in place
    // of the current ones.
    const QString rules = m_governanceManager
        ? m_governanceManager->currentRules(ZirovaGovernance::Scope::Global, QString())
        : ZirovaGovernance::Policy::initialGlobalRules();
    auto* description = new QLabel(content);
    description->setObjectName(QStringLiteral("descriptionLabel"));
    description->setWordWrap(true);
    description->setTextFormat(Qt::RichText);
    description->setStyleSheet(QStringLiteral("font-size: 13px; line-height: 1.5;"));
    // The label renders rich text, so the rules go through rulesHtml first and any markup in them
    // appears as plain characters. Translations have to keep the %1, which is where the rules are
    // inserted.
    description->setText(
        tr("<p>ZirovaNet is the official social media and communications platform of the <b>Zirova Project</b>, "
           "a grassroots organisation that helps people create and sustain local community aid groups, with global "
           "support over the internet for local efforts, united by a common mission.</p>"
           "<p>Peer-to-peer networking, an energy-efficient ledger and data owned by its users make it free: "
           "official releases may be passed on freely and the program updates itself from its peers, so cost is "
           "never a barrier. The same design keeps costs low while the community stays its own: bad actors are kept "
           "out, and members who break the terms or work against the mission are banned.</p>"
           "<p>I started this project because help works best between neighbours, and neighbours need a place of "
           "their own to find each other. Our mission:</p>"
           "<p style='margin-left:12px; font-style:italic;'>\"%1\"</p>"
           "<p style='margin-left:12px; font-size:11px; color:#aaaaaa;'>Whoever does not share these principles has "
           "no common way with this project.</p>")
            .arg(rulesHtml(rules)));
    layout->addWidget(description);
    layout->addWidget(separator(content));

    auto* links = new QLabel(tr("Project Links"), content);
    links->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold;"));
    layout->addWidget(links);
    layout->addWidget(linkButton(UiIcons::Network, tr("Zirova Project Website"),
        QString::fromLatin1(WebsiteAddress), QStringLiteral("#1f618d")));
    layout->addWidget(linkButton(UiIcons::Heart, tr("Support Development — Donate"),
        QString::fromLatin1(DonationAddress), QStringLiteral("#c0392b")));
    layout->addWidget(separator(content));
    addReleaseNotes(content, layout);

    auto* footer = new QLabel(content);
    footer->setObjectName(QStringLiteral("footerLabel"));
    footer->setWordWrap(true);
    footer->setAlignment(Qt::AlignCenter);
    footer->setTextFormat(Qt::RichText);
    footer->setStyleSheet(QStringLiteral("font-size: 11px;"));
    // qVersion() reports the Qt library loaded at run time, which can be newer than the one the
    // program was built against.
    footer->setText(tr("© Zirova Project. Official releases may be shared freely.<br>Built with Qt %1.")
                        .arg(QString::fromLatin1(qVersion())));
    layout->addWidget(footer);

    // The content is handed over only after its layout is installed and filled, as QScrollArea
    // expects; from here on the scroll area owns it.
    scroll->setWidget(content);
    // The stretch factor gives spare height to the scroll area, so the Close row below keeps its
    // natural height and stays in view.
    mainLayout->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout();
    auto* close = new QPushButton(tr("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #bdc3c7; color: #2c3e50; font-weight: bold; "
                       "padding: 8px 24px; border-radius: 6px; }"
                       "QPushButton:hover { background-color: #5d6d7e; color: white; }"));
    close->setFixedWidth(120);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addStretch();
    buttons->addWidget(close);
    buttons->addStretch();
    mainLayout->addLayout(buttons);
}
