#pragma once

#include <QString>
#include <QStringList>

// The rules the node applies to the Yggdrasil daemon's configuration file: conversion of the
// daemon's older text form to JSON, and the entries the node depends on (admin endpoint,
// listener, multicast off, interface). Everything else in the file is carried through.
// Works on the file's text; the provider reads and writes the file.
class YggdrasilConfigFile
{
public:
    // Written into the placeholder file, so that a later start recognises it.
    static const QString PlaceholderComment;

    QString adminEndpoint;
    int listenerPortOverride = 0;
    // Forced into "IfName" when not empty ("none" runs the daemon without a tunnel interface).
    QString interfaceName;
    // For log lines only.
    QString configPath;

    // Removes one pair of surrounding quotes, or a lone leading or trailing one.
    static QString stripQuotes(const QString& value);
    static QString extractLegacyScalar(const QString& contents, const QString& key);
    static QStringList extractLegacyStringArray(const QString& contents, const QString& key);

    QString defaultListenerEndpoint() const;
    // Text form to JSON in place; false (contents unchanged) when it has no "PrivateKey".
    bool normalizeConfigContents(QString& contents) const;
    bool ensureMulticastDisabled(QString& contents) const;
    void repairAdminListenFormatting(QString& contents) const;
    bool ensureDefaultListenerEndpoint(QString& contents) const;
    bool ensureInterfaceName(QString& contents) const;

    // The corrections of an existing file, in their order; false when it cannot be normalised.
    bool correctExisting(QString& contents) const;
    // The corrections of a freshly generated file.
    void correctGenerated(QString& contents) const;
    // The file written when no configuration could be generated. It holds no private key, so
    // the daemon is never started with it.
    QString placeholderContents() const;

    // True when the text is a JSON object with a non-empty "PrivateKey".
    static bool hasPrivateKey(const QString& contents);
    static bool isPlaceholder(const QString& contents);
};
