#pragma once

#include <QString>

#include <functional>

class EnhancedContentManager;

// Whether the local user may see a page that another user sent: the content-safety service
// rates the page's HTML and the user's safety profile decides. Every window that shows
// another user's page asks here, so that no window shows one past the profile. Without a
// check, or without a signed-in user, nothing is shown.
class RemotePageGate
{
public:
    using Check = std::function<bool(const QString& userId, const QString& html, const QString& authorId)>;

    // The application's safety service decides; null leaves no check.
    void setEnhancedContentManager(EnhancedContentManager* manager);
    // A decision of the caller's own in place of the service's.
    void setCheck(Check check);
    bool allows(const QString& userId, const QString& html, const QString& authorId) const;

private:
    Check m_check;
};
