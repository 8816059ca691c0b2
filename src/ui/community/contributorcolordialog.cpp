/*
 * Shows a colour button for each editor and lets the user change the colours one at a time. Each
 * button carries its user id as a dynamic property, and its click leads to pickColorForUser(),
 * which runs the replaceable chooser, stores the result through ContributorColorManager, repaints
 * the button and emits the signal. Closing the dialog has nothing left to save.
 */
#include "ui/community/contributorcolordialog.h"

#include "ui/community/contributorcolormanager.h"

#include <QColorDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

const char s_userIdProperty[] = "contributorUserId";

} // namespace

ContributorColorDialog::ContributorColorDialog(const Editors& editors, QWidget* parent)
    : QDialog(parent)
    , m_chooser([](QWidget* owner, const QColor& initial) {
        return QColorDialog::getColor(initial, owner, tr("Choose Contributor Color"));
    })
{
    setWindowTitle(tr("Contributor Colors"));
    setMinimumWidth(360);
    buildUi(editors);
}

void ContributorColorDialog::setColorChooser(ColorChooser chooser)
{
    // An empty function is ignored, so m_chooser can be called without a check.
    if (chooser) {
        m_chooser = std::move(chooser);
    }
}

void ContributorColorDialog::paint(QPushButton* button, const QColor& color)
{
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid #888; }")
                              .arg(color.name(QColor::HexRgb)));
}

void ContributorColorDialog::buildUi(const Editors& editors)
{
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(tr("Choose a background color for each editor. These colors are stored only on this "
                                "device and let you see who changed what when \"Show Edits\" is enabled."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* rows = new QWidget(scroll);
    auto* rowsLayout = new QVBoxLayout(rows);
    if (editors.isEmpty()) {
        rowsLayout->addWidget(new QLabel(tr("No editors found for this community."), rows));
    }
    for (const auto& [userId, label] : editors) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(label, rows), 1);
        auto* button = new QPushButton(rows);
        button->setFixedSize(60, 24);
        button->setToolTip(tr("Click to choose a color for ") + label);
        button->setProperty(s_userIdProperty, userId);
        paint(button, ContributorColorManager::colorForUser(userId));
        // A named copy for the lambda: structured bindings cannot be captured before C++20, and
        // the copy outlives the loop and `editors`.
        const QString id = userId;
        connect(button, &QPushButton::clicked, this, [this, id, button] { pickColorForUser(id, button); });
        row->addWidget(button);
        rowsLayout->addLayout(row);
    }
    // Takes up the spare height, so a few rows stay together at the top.
    rowsLayout->addStretch();
    scroll->setWidget(rows);
    layout->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QPushButton* ContributorColorDialog::colorButtonFor(const QString& userId) const
{
    // The search also returns the Close button of the button box; the property tells the colour
    // buttons apart from it.
    const QList<QPushButton*> buttons = findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        if (button->property(s_userIdProperty).toString() == userId) {
            return button;
        }
    }
    return nullptr;
}

void ContributorColorDialog::pickColorForUser(const QString& userId, QPushButton* button)
{
    const QColor chosen = m_chooser(this, ContributorColorManager::colorForUser(userId));
    // An invalid colour means the chooser was cancelled: nothing is stored, repainted or
    // announced.
    if (!chosen.isValid()) {
        return;
    }
    // Stored before the signal is emitted, so a receiver that calls colorForUser() already gets
    // the new colour.
    ContributorColorManager::setColorForUser(userId, chosen);
    paint(button, chosen);
    Q_EMIT colorsChanged();
}
