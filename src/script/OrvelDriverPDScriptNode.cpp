/*
 * Builds a PD driver from a "pd" element and turns PD lists into channel keys. processNode reads
 * the identity, checks the number range and duplicates, and collects enabled and high-gain
 * channels from flag attributes. It then creates the driver and applies the optional trigger level
 * and window before adding it, so any refusal leaves the document unchanged. processPDNumber only
 * reads the document, so a PD list can name only PDs declared before it.
 */
#include "OrvelDriverPDScriptNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverPD.h"
#include "OrvelDriverScriptUtil.h"
#include "USBSerialNumber.h"

#include <QDomElement>
#include <QStringList>

#include <cmath>
#include <memory>

namespace {

// A flag attribute: on only when present and "true" or "1" in any case;
// every other value leaves it off without a message.
bool isFlagSet(const QDomElement& element, const QString& name)
{
    if (!element.hasAttribute(name))
        return false;
    const QString value = element.attribute(name).toLower();
    return value == QLatin1String("true") || value == QLatin1String("1");
}

// Bounds in millivolts, as the message states; both ends are inclusive.
const double s_minimumTriggerLevel = 50.0;
const double s_maximumTriggerLevel = 3000.0;

} // namespace

bool OrvelDriverPDScriptNode::processNode(QDomNode node, OrvelDriverDocument& document, QString& message)
{
    ORVEL_ASSERT_X(node.isElement(), "node.isElement()");
    ORVEL_ASSERT_X(node.toElement().tagName() == QLatin1String("pd"), "node.toElement().tagName() == \"pd\"");
    const QDomElement element = node.toElement();
    const int line = OrvelDriverScriptUtil::lineOf(node);

    QString serialText;
    int number = 0;
    if (!OrvelDriverScriptUtil::readDeviceIdentity(node, serialText, number, message))
        return false;
    const USBSerialNumber serial(serialText);
    // Bounded so that number * 10 + 1, this PD's largest key, still fits in an int.
    if (number < 0 || number > MaximumPDNumber) {
        message = QStringLiteral("Value out of range for \"number\" (%1).").arg(line);
        return false;
    }
    if (!OrvelDriverScriptUtil::checkNotDefined(QStringLiteral("PD"), document.hasPD(number),
                                                document.hasPD(serialText), number, serialText, line, message))
        return false;

    QSet<OrvelDriverPD::Channel> enabled;
    QSet<OrvelDriverPD::Channel> highGain;
    if (isFlagSet(element, QStringLiteral("ch1")))
        enabled.insert(OrvelDriverPD::PD1);
    if (isFlagSet(element, QStringLiteral("ch2")))
        enabled.insert(OrvelDriverPD::PD2);
    if (isFlagSet(element, QStringLiteral("highgain1")))
        highGain.insert(OrvelDriverPD::PD1);
    if (isFlagSet(element, QStringLiteral("highgain2")))
        highGain.insert(OrvelDriverPD::PD2);
    // At least one channel must be enabled; high-gain flags alone do not count.
    if (enabled.isEmpty()) {
        message = QStringLiteral("No PD channels are enabled (%1).").arg(line);
        return false;
    }

    // Created before the optional attributes because they are set on the driver itself; a refusal
    // below discards it without adding it.
    auto pd = std::make_shared<OrvelDriverPD>(enabled, highGain);
    pd->setSerialNumber(serial, number);

    if (element.hasAttribute(QStringLiteral("triglevel"))) {
        double level = 0.0;
        if (!OrvelDriverScriptUtil::toDouble(node, QStringLiteral("triglevel"), level, message))
            return false;
        // Both ends pass; 3000.5 fails and is printed as "3000", and -0.4 is printed as "0".
        if (level < s_minimumTriggerLevel || level > s_maximumTriggerLevel) {
            // The value cut toward zero, printed from the double so that no
            // value, however large, goes through an int conversion; adding
            // 0.0 turns a negative zero into 0.
            message = QStringLiteral("Trigger level \"%1\" out of range. Must be in range [50 .. 3000] mV.")
                          .arg(QString::number(std::trunc(level) + 0.0, 'f', 0));
            return false;
        }
        pd->setExplicitTriggerLevel(level);
    }
    if (element.hasAttribute(QStringLiteral("window"))) {
        int window = 0;
        if (!OrvelDriverScriptUtil::toInt(node, QStringLiteral("window"), window, message))
            return false;
        // Passed on as read; only its integer syntax is checked here.
        pd->setWindowPeriod(window);
    }

    document.addPD(number, pd);
    return true;
}

QVector<int> OrvelDriverPDScriptNode::processPDNumber(const QString& text, int line,
                                                      OrvelDriverDocument& document, QString& message)
{
    const QString lineText = QString::number(line);
    // Empty parts are dropped, so "1:1,,2:2" gives two entries and a text of commas alone gives
    // none.
    const QStringList entries = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (entries.isEmpty()) {
        message = QStringLiteral("No PD entries found \"%1\" (%2).").arg(text, lineText);
        return {};
    }

    QVector<int> keys;
    keys.reserve(entries.count());
    for (const QString& entry : entries) {
        // Empty parts are kept, so "1:" still has two fields and fails on its channel, and "1:1:1"
        // has three and is refused.
        const QStringList fields = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (fields.count() != 2) {
            message = QStringLiteral("Invalid PD entry \"%1\" (%2).").arg(entry, lineText);
            return {};
        }
        bool ok = false;
        const int pdNumber = fields.at(0).toInt(&ok, 10);
        // A number that cannot form a key is no PD number either.
        if (!ok || pdNumber < 0 || pdNumber > MaximumPDNumber) {
            message = QStringLiteral("Invalid PD number \"%1\" (%2)").arg(fields.at(0), lineText);
            return {};
        }
        const int channel = fields.at(1).toInt(&ok, 10);
        if (!ok) {
            message = QStringLiteral("Invalid PD channel number \"%1\" (%2)").arg(fields.at(1), lineText);
            return {};
        }
        if (channel != 1 && channel != 2) {
            message = QStringLiteral("Channel number \"%1\" is out of range (%2).")
                          .arg(QString::number(channel), lineText);
            return {};
        }
        if (!document.hasPD(pdNumber)) {
            message =
                QStringLiteral("Undefined PD number \"%1\" (%2).").arg(QString::number(pdNumber), lineText);
            return {};
        }
        // A channel the module does not stream would never be synchronised:
        // gating by it drops every scan, normalising by it fails every run.
        if (!document.getPDEnabledChannels(pdNumber).contains(channel - 1)) {
            message = QStringLiteral("PD channel \"%1\" is not enabled (%2).").arg(entry, lineText);
            return {};
        }
        // For example, "3:2" gives 31; the PD number is key / 10 and the channel is key % 10 + 1.
        keys.append(pdNumber * 10 + channel - 1);
    }
    return keys;
}
