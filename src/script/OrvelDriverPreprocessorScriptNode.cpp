/*
 * Attaches one preprocessor, chosen by the "type" attribute, to a camera already in the document.
 * The element must have no children and must carry both "camera" and "type". The camera number
 * must resolve before the type is examined. The preprocessor is added only after it is built, so a
 * refused element changes nothing.
 */
#include "OrvelDriverPreprocessorScriptNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverScriptUtil.h"

#include <QDomElement>

#include <memory>

bool OrvelDriverPreprocessorScriptNode::processNode(QDomNode node, OrvelDriverDocument& document,
                                                    QString& message)
{
    ORVEL_ASSERT_X(node.isElement(), "node.isElement()");
    ORVEL_ASSERT_X(node.toElement().tagName() == QLatin1String("preprocessor"),
                   "node.toElement().tagName() == \"preprocessor\"");
    const QDomElement element = node.toElement();
    const int line = OrvelDriverScriptUtil::lineOf(node);

    if (node.hasChildNodes()) {
        message = OrvelDriverScriptUtil::invalidChildCount(line);
        return false;
    }
    // Both presence checks come before either value is parsed, so a missing "type" is reported
    // even when "camera" is malformed.
    for (const QString& name : {QStringLiteral("camera"), QStringLiteral("type")}) {
        if (!element.hasAttribute(name)) {
            message = OrvelDriverScriptUtil::missingAttribute(name, line);
            return false;
        }
    }
    int cameraNumber = 0;
    if (!OrvelDriverScriptUtil::toInt(node, QStringLiteral("camera"), cameraNumber, message))
        return false;
    if (!document.hasCamera(cameraNumber)) {
        message = QStringLiteral("Camera \"%1\" not defined (%2).")
                      .arg(QString::number(cameraNumber), QString::number(line));
        return false;
    }

    const QString type = element.attribute(QStringLiteral("type"));
    CT<OrvelDriverIPreprocessor>::Ptr preprocessor;
    // Types compare exactly, so "IFFT" is unknown.
    if (type == QLatin1String("ifft")) {
        // "interpolate" defaults to true and is read only for ifft; for other types it is not
        // examined.
        bool interpolate = true;
        if (!OrvelDriverScriptUtil::toBool(node, QStringLiteral("interpolate"), true, interpolate, message))
            return false;
        preprocessor = std::make_shared<OrvelDriverIFFTPreprocessor>(document, interpolate);
    } else if (type == QLatin1String("calibrate")) {
        // The calibrate and background preprocessors are bound to the camera number, while ifft
        // takes the document.
        preprocessor = std::make_shared<OrvelDriverCalibratePreprocessor>(cameraNumber);
    } else if (type == QLatin1String("subtract_background")) {
        preprocessor = std::make_shared<OrvelDriverBackgroundSubtractPreprocessor>(cameraNumber);
    } else {
        message = QStringLiteral("Preprocessor \"%1\" is unknown (%2).").arg(type, QString::number(line));
        return false;
    }

    // The camera's existence was checked above; the new preprocessor goes after any added by
    // earlier elements.
    document.getCamera(cameraNumber)->addPreprocessor(preprocessor);
    return true;
}
