#pragma once

#include <QColor>
#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

class QPushButton;

// "Contributor Colors": one row per editor of a community, each with a button in the
// editor's highlight colour that opens a colour chooser. A chosen colour is stored on this
// device at once and announced with colorsChanged(), so an open page recolours while the
// dialog is still open.
class ContributorColorDialog : public QDialog
{
    Q_OBJECT

public:
    // (user id, label) in display order.
    using Editors = QList<QPair<QString, QString>>;
    // Asks the user for a colour, starting from `initial`; an invalid colour when cancelled.
    using ColorChooser = std::function<QColor(QWidget* parent, const QColor& initial)>;

    explicit ContributorColorDialog(const Editors& editors, QWidget* parent = nullptr);

    // The platform colour chooser unless a caller (a test) answers for the user.
    void setColorChooser(ColorChooser chooser);
    // The colour button of a user's row, or null.
    QPushButton* colorButtonFor(const QString& userId) const;

Q_SIGNALS:
    void colorsChanged();

private:
    void buildUi(const Editors& editors);
    void pickColorForUser(const QString& userId, QPushButton* button);
    static void paint(QPushButton* button, const QColor& color);

    ColorChooser m_chooser;
};
