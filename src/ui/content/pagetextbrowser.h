#pragma once

#include <QString>
#include <QTextBrowser>

// One read-only text segment of a viewed page. It loads nothing on its own but embedded
// pictures ("data:image/…") and the program's own resources ("qrc:"): pictures named by
// attachment id are put into its document by the viewer, and every other source (local
// paths, web addresses) shows an empty, transparent pixel. A link activation reports the raw href of the anchor
// that was activated, by mouse or keyboard, never one under a moved cursor.
class PageTextBrowser : public QTextBrowser
{
    Q_OBJECT

public:
    static constexpr int MaximumImageWidth = 600;

    explicit PageTextBrowser(QWidget* parent = nullptr);

    QVariant loadResource(int type, const QUrl& name) override;
    // Fits the height to the document (at least two lines).
    void fitHeight();

Q_SIGNALS:
    void anchorActivated(const QString& rawHref);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_pressedHref;
};
