#pragma once

#include <QDialog>
#include <QString>

#include "ui/icons/uiicons.h"

class ChangelogManager;
class GovernanceManager;
class QLayout;
class QPushButton;
class VersionManager;

// "About ZirovaNet": the name and running version, the project's description quoting the
// network's current global rules, links to the project's site and donation page, and the Qt
// version in use; given the changelog, the release notes of every version up to the running one.
// Built on each opening, so it shows the version and rules of that moment. Text colours come
// from the palette, so the dialog reads on light and dark themes alike.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr char WebsiteAddress[] = "https://zirova.org";
    static constexpr char DonationAddress[] = "https://zirova.org/donate";

    AboutDialog(VersionManager* versionManager, GovernanceManager* governanceManager, QWidget* parent = nullptr);
    // Every manager may be null; without a changelog the release notes are left out.
    AboutDialog(VersionManager* versionManager, GovernanceManager* governanceManager,
        ChangelogManager* changelogManager, QWidget* parent);

    // The rules text as the description shows it: HTML-escaped, one line per line.
    static QString rulesHtml(const QString& rules);
    // "#rrggbb" of a colour darkened by the factor 115.
    static QString hoverColour(const QString& colour);

private:
    void setupUI();
    QPushButton* linkButton(UiIcons::Kind icon, const QString& label, const QString& address, const QString& colour);

    void addReleaseNotes(QWidget* content, QLayout* layout);

    VersionManager* m_versionManager;
    GovernanceManager* m_governanceManager;
    ChangelogManager* m_changelogManager = nullptr;
};
