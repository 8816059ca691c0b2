#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

// Direct SQL on a database file beside the code under test, for setting up fixtures and
// inspecting what was written. The connection is removed again with the object.
class SqlTestConnection
{
public:
    explicit SqlTestConnection(const QString& path, const QString& connectOptions = QString());
    ~SqlTestConnection();
    SqlTestConnection(const SqlTestConnection&) = delete;
    SqlTestConnection& operator=(const SqlTestConnection&) = delete;

    QString connectionName() const { return m_name; }

    // Runs one statement with bound values; false (with a test warning) when it fails.
    bool exec(const QString& statement, const QVariantList& values = {}) const;
    // The first column of the first row, or an invalid value.
    QVariant scalar(const QString& statement) const;
    // The first row's values, or nothing.
    QVariantList row(const QString& statement) const;
    // Every row, its values joined with "|".
    QStringList rows(const QString& statement) const;

private:
    QString m_name;
};
