/*
 * Turns a "camera" element into an OrvelDriverCamera stored under its camera number. The identity
 * is read and checked for duplicates first, then the flags and binning. Support for the serial
 * number is checked last, so a bad attribute is reported before an unknown device. The document is
 * touched only by the final addCamera.
 */
#include "OrvelDriverCameraScriptNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverScriptUtil.h"
#include "USBSerialNumber.h"

#include <QDomElement>

#include <memory>

bool OrvelDriverCameraScriptNode::processNode(QDomNode node, OrvelDriverDocument& document, QString& message)
{
    ORVEL_ASSERT_X(node.isElement(), "node.isElement()");
    ORVEL_ASSERT_X(node.toElement().tagName() == QLatin1String("camera"),
                   "node.toElement().tagName() == \"camera\"");
    const QDomElement element = node.toElement();
    const int line = OrvelDriverScriptUtil::lineOf(node);

    QString serialText;
    int number = 0;
    if (!OrvelDriverScriptUtil::readDeviceIdentity(node, serialText, number, message))
        return false;
    const USBSerialNumber serial(serialText);
    // Refused when either the number or the serial text is already taken by an earlier camera.
    if (!OrvelDriverScriptUtil::checkNotDefined(QStringLiteral("Camera"), document.hasCamera(number),
                                                document.hasCamera(serialText), number, serialText, line,
                                                message))
        return false;

    bool master = false;
    bool reverse = false;
    // Both flags default to false when absent; an unreadable value ends the element.
    if (!OrvelDriverScriptUtil::toBool(node, QStringLiteral("master"), false, master, message)
        || !OrvelDriverScriptUtil::toBool(node, QStringLiteral("reverse"), false, reverse, message))
        return false;

    int binning = OrvelTraits::Binning_none;
    if (element.hasAttribute(QStringLiteral("binning"))) {
        bool ok = false;
        // Base 10 only, so text such as "0x2" fails the ok check.
        binning = element.attribute(QStringLiteral("binning")).toInt(&ok, 10);
        if (!ok) {
            message = QStringLiteral("Invalid value for \"binning\" (%1).").arg(line);
            return false;
        }
        // The camera knows no binning beyond by four.
        if (binning < OrvelTraits::Binning_none || binning > OrvelTraits::Binning_4) {
            message = QStringLiteral("Value out of range for \"binning\" (%1).").arg(line);
            return false;
        }
    }

    if (!OrvelDriverCameraInfo::isValidSerialNumber(serial)) {
        message = QStringLiteral("Unsupported/Unknown camera device ID (%1).").arg(line);
        return false;
    }

    auto camera =
        std::make_shared<OrvelDriverCamera>(master, reverse, static_cast<OrvelTraits::Binning>(binning));
    camera->setSerialNumber(serial, number);
    document.addCamera(number, camera);
    return true;
}
