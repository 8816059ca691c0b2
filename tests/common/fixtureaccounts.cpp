/*
 * Derives user ids from account names by hashing, and goes back from an id by hashing each known
 * name until one matches.
 */
#include "fixtureaccounts.h"

#include "labaccounts.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QStringList>

namespace ZirovaTest {

namespace {

const QStringList& fixtureNames()
{
    static const QStringList names { QStringLiteral("alice"), QStringLiteral("bob"),
        QStringLiteral("carol"), QStringLiteral("dave"), QStringLiteral("founder_test") };
    return names;
}

} // namespace

QString fixtureUserId(const QString& name)
{
    // The first 16 of the 64 hex digits keep 8 bytes of the hash.
    return QString::fromLatin1(
        QCryptographicHash::hash(("fixture-account:" + name).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16));
}

QString fixtureNameOf(const QString& userId)
{
    // The built-in names are tried first, so they need no lab folder.
    for (const QString& name : fixtureNames()) {
        if (fixtureUserId(name) == userId) {
            return name;
        }
    }
    // The accounts a lab of many nodes made for itself count as fixtures too.
    for (const QString& name : LabAccounts::names()) {
        if (fixtureUserId(name) == userId) {
            return name;
        }
    }
    return {};
}

QString fixtureAccountPublicKey(const QString& userId)
{
    const QString name = fixtureNameOf(userId);
    // An unknown id stops here, so fixturePublicKey is asked only for names that fixtureNameOf
    // knows.
    return name.isEmpty() ? QString() : fixturePublicKey(name);
}

} // namespace ZirovaTest
