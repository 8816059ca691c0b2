/*
 * Keeps one replaceable decision function and refuses whenever none is set.
 */
#include "safety/remotepagegate.h"

#include "safety/enhancedcontentmanager.h"

#include <QPointer>

void RemotePageGate::setEnhancedContentManager(EnhancedContentManager* manager)
{
    if (!manager) {
        m_check = nullptr;
        return;
    }
    // The guarded pointer becomes null when the manager is destroyed, so a check that outlives it
    // answers false instead of calling a deleted object.
    const QPointer<EnhancedContentManager> guarded(manager);
    m_check = [guarded](const QString& userId, const QString& html, const QString& authorId) {
        return guarded && guarded->canUserAccessPage(userId, html, authorId);
    };
}

void RemotePageGate::setCheck(Check check)
{
    m_check = std::move(check);
}

bool RemotePageGate::allows(const QString& userId, const QString& html, const QString& authorId) const
{
    return m_check && !userId.isEmpty() && m_check(userId, html, authorId);
}
