/*
 * Turns a "calculation" element into an OrvelDriverCalculation and appends it to the document.
 * processNode checks the single child, the name, "keepscans" and, through readGating, the gating
 * attributes. It then hands the child to an OrvelDriverCalculationNodeScriptNode, which builds the
 * expression tree. The document changes only after the tree is built and its derivative
 * information passes. readGating looks up PD channels through
 * OrvelDriverPDScriptNode::processPDNumber and aux cameras in the document, so the pd and camera
 * elements a calculation gates on must come before it.
 */
#include "OrvelDriverCalculationScriptNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverCalculationNodeScriptNode.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverPDScriptNode.h"
#include "OrvelDriverScriptUtil.h"

#include <QDomElement>

OrvelDriverCalculationScriptNode::OrvelDriverCalculationScriptNode() = default;

OrvelDriverCalculation OrvelDriverCalculationScriptNode::getCalculation() const
{
    return m_calculation;
}

bool OrvelDriverCalculationScriptNode::processNode(QDomNode node, OrvelDriverDocument& document,
                                                   QString& message)
{
    ORVEL_ASSERT_X(node.isElement(), "node.isElement()");
    ORVEL_ASSERT_X(node.toElement().tagName() == QLatin1String("calculation"),
                   "node.toElement().tagName() == \"calculation\"");
    const QDomElement element = node.toElement();
    const int line = OrvelDriverScriptUtil::lineOf(node);

    // Every child node counts, so anything beside the single expression element is refused here
    // rather than skipped.
    if (node.childNodes().count() != 1) {
        message = OrvelDriverScriptUtil::invalidChildCount(line);
        return false;
    }
    // Without the attribute the name is empty and not compared: several
    // unnamed calculations may stand side by side.
    QString name;
    if (element.hasAttribute(QStringLiteral("name"))) {
        name = element.attribute(QStringLiteral("name"));
        // Compared only with calculations already added, so a name is checked against those before
        // it; a later duplicate fails when its own element is read.
        if (document.hasCalculation(name)) {
            message =
                QStringLiteral("Calculation \"%1\" already defined (%2).").arg(name, QString::number(line));
            return false;
        }
    }
    bool keepScans = false;
    // An absent "keepscans" leaves it false; a present but unreadable value ends the element here.
    if (!OrvelDriverScriptUtil::toBool(node, QStringLiteral("keepscans"), false, keepScans, message))
        return false;
    OrvelDriverCalculation::GatingInfo gating;
    // Nothing has reached the document yet, so a gating refusal leaves it as it was.
    if (!readGating(node, document, message, gating))
        return false;

    OrvelDriverCalculationNodeScriptNode expression;
    if (!expression.processNode(node.firstChild(), document, message))
        return false;
    // A lone "value" child produces no node to build from: isScalar is true and getCalculationNode
    // is empty.
    if (expression.isScalar()) {
        message = QStringLiteral("A calculation cannot be a scalar value alone (%1).").arg(line);
        return false;
    }

    m_calculation = OrvelDriverCalculation(expression.getCalculationNode(), name, gating, keepScans);
    // The calculation is built first because the mixing check below reads its derivative
    // information.
    const OrvelDriverICalculationNode::DerivativeInfo uses = m_calculation.getDerivativeInfo();
    if (uses.testFlag(OrvelDriverICalculationNode::UsesCameraData)
        && uses.testFlag(OrvelDriverICalculationNode::UsesCalculationResult)) {
        message = QStringLiteral("Calculation references both a camera measurement and another calculation. "
                                 "This is not supported (%1).")
                      .arg(line);
        return false;
    }
    // Appended last, so every refusal above leaves the document unchanged.
    document.addCalculation(m_calculation);
    return true;
}

bool OrvelDriverCalculationScriptNode::readGating(const QDomNode& node, OrvelDriverDocument& document,
                                                  QString& message,
                                                  OrvelDriverCalculation::GatingInfo& gating) const
{
    const QDomElement element = node.toElement();
    const int line = OrvelDriverScriptUtil::lineOf(node);
    const QString gateState = QStringLiteral("gatestate");

    // A PD list such as "3:2" yields the key 3 * 10 + 2 - 1 = 31, already checked against the PDs
    // and enabled channels in the document; when the list is refused, processPDNumber returns
    // empty and sets the message itself.
    if (element.hasAttribute(QStringLiteral("pdgate"))) {
        const QVector<int> keys = OrvelDriverPDScriptNode::processPDNumber(
            element.attribute(QStringLiteral("pdgate")), line, document, message);
        if (keys.isEmpty())
            return false;
        // A list that is valid but names two channels, for example "0:1,1:2", yields two keys, and
        // gating uses only one.
        if (keys.count() > 1) {
            message = QStringLiteral("Only one PD number/channel expected (%2).").arg(line);
            return false;
        }
        bool state = false;
        // "gatestate" is required only once a gate attribute is present; with neither attribute it
        // is never read and gating keeps its default.
        if (!OrvelDriverScriptUtil::toRequiredBool(node, gateState, state, message))
            return false;
        gating.type = OrvelDriverCalculation::GatingInfo::PDGating;
        gating.state = state;
        gating.number = keys.first();
    }

    if (element.hasAttribute(QStringLiteral("auxgate"))) {
        int cameraNumber = 0;
        if (!OrvelDriverScriptUtil::toInt(node, QStringLiteral("auxgate"), cameraNumber, message))
            return false;
        // When both attributes are present, the aux camera and "gatestate" are checked first, so
        // an undefined camera is reported before the combined-gating refusal.
        if (!document.hasCamera(cameraNumber)) {
            message = QStringLiteral("Undefined AUX-gate camera number \"%1\" (%2).")
                          .arg(QString::number(cameraNumber), QString::number(line));
            return false;
        }
        bool state = false;
        if (!OrvelDriverScriptUtil::toRequiredBool(node, gateState, state, message))
            return false;
        if (gating.type == OrvelDriverCalculation::GatingInfo::PDGating) {
            message = QStringLiteral("Combined PD-gating and AUX-gating is not supported (%1).").arg(line);
            return false;
        }
        gating.type = OrvelDriverCalculation::GatingInfo::AUXGating;
        gating.state = state;
        // Here number holds a camera number; in the PD case it holds a PD key, and type tells
        // which.
        gating.number = cameraNumber;
    }
    return true;
}
