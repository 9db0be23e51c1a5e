#pragma once

#include <QDomNode>
#include <QString>

// What every reader of a measurement script shares: attribute conversion and
// the message texts that more than one element uses.
//
// Message conventions: a reader that fails returns false and writes one
// message; a message about an element ends with the element's line in
// parentheses. Attribute nodes carry no line of their own in the DOM, so
// messages about an attribute give its element's line as well.
//
// Numbers are read the way Qt reads them in the C locale: decimal, with
// blanks around the digits and a leading "+" accepted; decimal numbers with a
// point and an optional exponent. Texts such as "nan" or "inf", which Qt
// reads as numbers, are refused wherever a value takes part in comparisons
// or arithmetic (toDouble).
//
// Stateless; any thread.
class OrvelDriverScriptUtil
{
public:
    // Deepest element nesting a script may have, the root counting as 1. It
    // keeps parsing, reading and evaluating an expression well inside any
    // thread's stack.
    static constexpr int MaximumNestingDepth = 256;
    // Largest script file read, in bytes (1 MiB). Scripts are a few
    // kilobytes; the limit keeps the time and memory that reading and
    // parsing take within a small multiple of it.
    static constexpr qint64 MaximumFileSize = 1024 * 1024;

    // Absent: value = defaultValue. "true"/"1" and "false"/"0" in any
    // letter case; anything else fails and leaves value alone.
    static bool toBool(const QDomNode& node, const QString& name, bool defaultValue, bool& value,
                       QString& message);
    // As toBool, but an absent attribute fails.
    static bool toRequiredBool(const QDomNode& node, const QString& name, bool& value, QString& message);
    // The attribute as a decimal integer; absent or not an integer fails.
    static bool toInt(const QDomNode& node, const QString& name, int& value, QString& message);
    // The attribute as a finite decimal number; absent, not a number, or not
    // finite ("nan", "inf", values beyond the double range) fails.
    static bool toDouble(const QDomNode& node, const QString& name, double& value, QString& message);

    // The checks a camera or PD element starts with, in this order: no child
    // nodes, both a "serial" and a "number" attribute, a serial number that
    // parses, a decimal number.
    static bool readDeviceIdentity(const QDomNode& node, QString& serialText, int& number, QString& message);
    // Fails, naming the kind ("Camera", "PD") and what is taken, when the
    // script already defined a device of that kind under this number or
    // with this serial number.
    static bool checkNotDefined(const QString& kind, bool numberTaken, bool serialTaken, int number,
                                const QString& serialText, int line, QString& message);

    // The element's line as the DOM recorded it.
    static int lineOf(const QDomNode& node);

    static QString missingAttribute(const QString& name, int line);
    static QString invalidParameter(const QString& name, int line);
    static QString invalidChildCount(int line);
    static QString nestedTooDeeply(int line);
    static QString declarationsInDocumentType(int line);
    static QString notARegularFile();
    static QString fileTooLarge();
};
