/*
 * Converts the attributes of script elements into typed values and builds the message texts that
 * script readers report. Every reader returns false after writing one message, and it writes its
 * output only on success. Each message that names an element ends with the line that lineOf reads
 * from the DOM. readDeviceIdentity runs the opening checks of a device element and hands the
 * number to toInt; checkNotDefined then reports a duplicate number before a duplicate serial.
 */
#include "OrvelDriverScriptUtil.h"

#include "USBSerialNumber.h"

#include <QDomElement>

#include <cmath>

// The text is lowered before it is compared, so "TRUE" and "True" match, but the message quotes
// the text as written. Blanks are not trimmed, so " true" fails, as does "yes"; value changes only
// on the two accepted outcomes.
bool OrvelDriverScriptUtil::toBool(const QDomNode& node, const QString& name, bool defaultValue, bool& value,
                                   QString& message)
{
    const QDomElement element = node.toElement();
    if (!element.hasAttribute(name)) {
        value = defaultValue;
        return true;
    }
    const QString text = element.attribute(name);
    const QString lower = text.toLower();
    if (lower == QLatin1String("true") || lower == QLatin1String("1")) {
        value = true;
        return true;
    }
    if (lower == QLatin1String("false") || lower == QLatin1String("0")) {
        value = false;
        return true;
    }
    // One arg call for both placeholders: the attribute's text may itself
    // hold "%2" and must not be substituted again.
    message = QStringLiteral("Invalid value for \"%1\" (%2). Expected \"true\", \"1\", \"false\" or \"0\".")
                  .arg(text, QString::number(lineOf(node)));
    return false;
}

bool OrvelDriverScriptUtil::toRequiredBool(const QDomNode& node, const QString& name, bool& value,
                                           QString& message)
{
    if (!node.toElement().hasAttribute(name)) {
        message = missingAttribute(name, lineOf(node));
        return false;
    }
    // The attribute is known to be present here, so the default of false is never taken; only an
    // unreadable text can still fail.
    return toBool(node, name, false, value, message);
}

bool OrvelDriverScriptUtil::toInt(const QDomNode& node, const QString& name, int& value, QString& message)
{
    const QDomElement element = node.toElement();
    if (!element.hasAttribute(name)) {
        message = missingAttribute(name, lineOf(node));
        return false;
    }
    bool ok = false;
    // Base 10 is fixed, so "0x10" fails and "010" reads as 10. QString::toInt also clears ok on
    // overflow, so "3000000000" fails instead of wrapping.
    const int parsed = element.attribute(name).toInt(&ok, 10);
    if (!ok) {
        message = invalidParameter(name, lineOf(node));
        return false;
    }
    value = parsed;
    return true;
}

bool OrvelDriverScriptUtil::toDouble(const QDomNode& node, const QString& name, double& value,
                                     QString& message)
{
    const QDomElement element = node.toElement();
    if (!element.hasAttribute(name)) {
        message = missingAttribute(name, lineOf(node));
        return false;
    }
    bool ok = false;
    const double parsed = element.attribute(name).toDouble(&ok);
    // Qt reads "inf" and "nan" as numbers, so isfinite refuses them. Together the two tests refuse
    // a text that does not parse and any result that is not finite.
    if (!ok || !std::isfinite(parsed)) {
        message = invalidParameter(name, lineOf(node));
        return false;
    }
    value = parsed;
    return true;
}

int OrvelDriverScriptUtil::lineOf(const QDomNode& node)
{
    return node.lineNumber();
}

QString OrvelDriverScriptUtil::missingAttribute(const QString& name, int line)
{
    // Both placeholders are filled in one arg call, so a name that contains "%2" is not
    // substituted a second time.
    return QStringLiteral("Missing attribute \"%1\" (%2)").arg(name, QString::number(line));
}

QString OrvelDriverScriptUtil::invalidParameter(const QString& name, int line)
{
    return QStringLiteral("Invalid parameter for \"%1\" (%2)").arg(name, QString::number(line));
}

QString OrvelDriverScriptUtil::invalidChildCount(int line)
{
    return QStringLiteral("Invalid number of child nodes (%1).").arg(line);
}

QString OrvelDriverScriptUtil::nestedTooDeeply(int line)
{
    return QStringLiteral("Elements nested deeper than %1 levels (%2).")
        .arg(QString::number(MaximumNestingDepth), QString::number(line));
}

QString OrvelDriverScriptUtil::declarationsInDocumentType(int line)
{
    return QStringLiteral("Declarations inside the document type (entities, attribute defaults) are not "
                          "supported (%1).")
        .arg(line);
}

QString OrvelDriverScriptUtil::notARegularFile()
{
    return QStringLiteral("Unable to open script file: not a regular file.");
}

QString OrvelDriverScriptUtil::fileTooLarge()
{
    // MaximumFileSize is 1024 * 1024, so the text says "larger than 1048576 bytes."
    return QStringLiteral("Unable to open script file: larger than %1 bytes.").arg(MaximumFileSize);
}

bool OrvelDriverScriptUtil::readDeviceIdentity(const QDomNode& node, QString& serialText, int& number,
                                               QString& message)
{
    const QDomElement element = node.toElement();
    const int line = lineOf(node);
    // Any child node fails, including nested text or a comment, so only an empty or self-closing
    // element passes.
    if (node.hasChildNodes()) {
        message = invalidChildCount(line);
        return false;
    }
    // "serial" is checked before "number", so an element that has neither is reported as missing
    // "serial".
    for (const QString& name : {QStringLiteral("serial"), QStringLiteral("number")}) {
        if (!element.hasAttribute(name)) {
            message = missingAttribute(name, line);
            return false;
        }
    }
    // The device kind is checked where it is known (a camera here, a PD
    // module when it connects); the serial number only has to parse.
    serialText = element.attribute(QStringLiteral("serial"));
    if (!USBSerialNumber(serialText).isValid()) {
        message = QStringLiteral("Invalid camera serial number \"%1\" (%2).")
                      .arg(serialText, QString::number(line));
        return false;
    }
    // toInt checks again that the attribute is present, which passes here, so its message can only
    // be about a number that is not an integer.
    return toInt(node, QStringLiteral("number"), number, message);
}

bool OrvelDriverScriptUtil::checkNotDefined(const QString& kind, bool numberTaken, bool serialTaken, int number,
                                            const QString& serialText, int line, QString& message)
{
    // The number is tested first, so when both the number and the serial are taken the message
    // names the number.
    if (numberTaken) {
        message = QStringLiteral("%1 \"%2\" already defined (%3).")
                      .arg(kind, QString::number(number), QString::number(line));
        return false;
    }
    if (serialTaken) {
        message = QStringLiteral("%1 \"%2\" already defined (%3).")
                      .arg(kind, USBSerialNumber(serialText).asInstanceSerialNumber(), QString::number(line));
        return false;
    }
    return true;
}
