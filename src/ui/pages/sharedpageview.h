#pragma once

#include <QTextBrowser>

// Shows the HTML of a page another user shared, read-only. It loads nothing from this
// machine or the network on the page's behalf: only pictures carried inside the page as
// "data:" URIs are shown. A click on a page link ("zirova-page:" + share code) is reported
// instead of followed.
class SharedPageView : public QTextBrowser
{
    Q_OBJECT

public:
    explicit SharedPageView(QWidget* parent = nullptr);

    QVariant loadResource(int type, const QUrl& name) override;

Q_SIGNALS:
    void pageLinkClicked(QString shareCode);
};
