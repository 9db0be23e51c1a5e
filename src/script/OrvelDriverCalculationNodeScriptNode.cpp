/*
 * Turns the elements of a calculation expression into a tree of calculation nodes, one reader per
 * element. processNode checks the element and its depth, then sends it by tag to a handler. Each
 * handler stores either a node (m_pNode) or, for scalar, a constant (m_scalar, m_scalarValue),
 * which the parent reads after the call. Operator handlers make one child reader per operand with
 * childReader, so depth grows by one per level. Each handler returns false with an error message
 * that names the element's line.
 */
#include "OrvelDriverCalculationNodeScriptNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverCameraCalculationNode.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverPDScriptNode.h"
#include "OrvelDriverReferenceCalculationNode.h"
#include "OrvelDriverScriptUtil.h"
#include "OrvelDriverUnaryCalculationNode.h"

#include <QDomElement>

#include <cmath>
#include <memory>

namespace {

const double s_twoPi = 6.28318530717958647692528676655900577;
// In turns: the threshold's least value and its value when not given.
const double s_minimumPhaseThreshold = 0.5;
const double s_defaultPhaseThreshold = 0.75;

// Gives the line as a string so it can go into a multi-argument QString::arg next to another
// string.
QString lineText(const QDomNode& node)
{
    return QString::number(OrvelDriverScriptUtil::lineOf(node));
}

} // namespace

// A top-level reader starts at depth 1.
OrvelDriverCalculationNodeScriptNode::OrvelDriverCalculationNodeScriptNode()
    : OrvelDriverCalculationNodeScriptNode(1)
{}

OrvelDriverCalculationNodeScriptNode::OrvelDriverCalculationNodeScriptNode(int depth)
    : m_scalar(false)
    , m_scalarValue(0.0)
    , m_depth(depth)
{}

// Returns a fresh reader one level deeper, with no node and no scalar, so operands never share
// state with this reader.
OrvelDriverCalculationNodeScriptNode OrvelDriverCalculationNodeScriptNode::childReader() const
{
    return OrvelDriverCalculationNodeScriptNode(m_depth + 1);
}

CT<OrvelDriverICalculationNode>::Ptr OrvelDriverCalculationNodeScriptNode::getCalculationNode() const
{
    return m_pNode;
}

// True only after processScalarNode succeeded; the parent must then use getScalarValue, because
// getCalculationNode is null.
bool OrvelDriverCalculationNodeScriptNode::isScalar() const
{
    return m_scalar;
}

double OrvelDriverCalculationNodeScriptNode::getScalarValue() const
{
    return m_scalarValue;
}

// Dispatches on the element's tag name; an unknown tag ends with an error that names the tag.
bool OrvelDriverCalculationNodeScriptNode::processNode(QDomNode node, OrvelDriverDocument& document,
                                                       QString& message)
{
    // Reports the enclosing element's line when there is one, otherwise the node's own.
    if (!node.isElement()) {
        // A comment, text or processing instruction in an operand's place.
        const QDomNode parent = node.parentNode();
        message = QStringLiteral("Invalid child node, an expression element is expected (%1).")
                      .arg(OrvelDriverScriptUtil::lineOf(parent.isNull() ? node : parent));
        return false;
    }
    // Checked before any handler runs, so a chain of nested operators fails at the first element
    // whose depth passes the limit. This stops reading without building deeper readers.
    if (m_depth > OrvelDriverScriptUtil::MaximumNestingDepth) {
        message = OrvelDriverScriptUtil::nestedTooDeeply(OrvelDriverScriptUtil::lineOf(node));
        return false;
    }

    const QString tag = node.toElement().tagName();
    if (tag == QLatin1String("measurement"))
        return processMeasurementNode(node, document, message);
    if (tag == QLatin1String("reference"))
        return processReferenceNode(node, document, message);
    if (tag == QLatin1String("scalar"))
        return processScalarNode(node, document, message);
    if (tag == QLatin1String("normalise"))
        return processNormalisationNode(node, document, message);
    if (tag == QLatin1String("magnitude"))
        return processMagnitudeNode(node, document, message);
    if (tag == QLatin1String("phase"))
        return processPhaseNode(node, document, message);
    if (tag == QLatin1String("add"))
        return processAddNode(node, document, message);
    if (tag == QLatin1String("subtract"))
        return processSubtractNode(node, document, message);
    if (tag == QLatin1String("divide"))
        return processDivideNode(node, document, message);
    if (tag == QLatin1String("multiply"))
        return processMultiplyNode(node, document, message);
    message = QStringLiteral("Unknown calculation node \"%1\" (%2).").arg(tag, lineText(node));
    return false;
}

bool OrvelDriverCalculationNodeScriptNode::processMeasurementNode(QDomNode& node,
                                                                  OrvelDriverDocument& document,
                                                                  QString& message)
{
    ORVEL_ASSERT(node.isElement());
    const QDomElement element = node.toElement();
    const int line = OrvelDriverScriptUtil::lineOf(node);
    // Each non-scalar handler clears the flag first, so the reader's node and scalar results do
    // not both stand at once.
    m_scalar = false;

    int cameraNumber = 0;
    if (!OrvelDriverScriptUtil::toInt(node, QStringLiteral("camera"), cameraNumber, message))
        return false;
    if (!document.hasCamera(cameraNumber)) {
        message = QStringLiteral("Undefined camera number \"%1\" (%2).")
                      .arg(QString::number(cameraNumber), lineText(node));
        return false;
    }
    // ifft defaults to off and interpolate to on; interpolate only matters when ifft is set.
    bool ifft = false;
    bool interpolate = true;
    if (!OrvelDriverScriptUtil::toBool(node, QStringLiteral("ifft"), false, ifft, message)
        || !OrvelDriverScriptUtil::toBool(node, QStringLiteral("interpolate"), true, interpolate, message))
        return false;

    std::shared_ptr<OrvelDriverCameraCalculationNode> camera;
    // With pdnorm, the camera node gets the PD entry keys that processPDNumber resolves from the
    // attribute.
    if (element.hasAttribute(QStringLiteral("pdnorm"))) {
        const QVector<int> keys = OrvelDriverPDScriptNode::processPDNumber(
            element.attribute(QStringLiteral("pdnorm")), line, document, message);
        // An empty key list counts as failure; the message comes from processPDNumber.
        if (keys.isEmpty())
            return false;
        camera = std::make_shared<OrvelDriverCameraCalculationNode>(cameraNumber, keys);
    } else {
        camera = std::make_shared<OrvelDriverCameraCalculationNode>(cameraNumber);
    }
    // Transforms only this node's copy of the camera's scan.
    if (ifft)
        camera->addLocalPreprocessor(std::make_shared<OrvelDriverIFFTPreprocessor>(document, interpolate));
    m_pNode = camera;
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processReferenceNode(QDomNode& node, OrvelDriverDocument& document,
                                                                QString& message)
{
    ORVEL_ASSERT(node.isElement());
    const QDomElement element = node.toElement();
    m_scalar = false;

    if (!element.hasAttribute(QStringLiteral("calculation"))) {
        message = OrvelDriverScriptUtil::missingAttribute(QStringLiteral("calculation"),
                                                          OrvelDriverScriptUtil::lineOf(node));
        return false;
    }
    const QString name = element.attribute(QStringLiteral("calculation"));
    // The calculation being read is not in the document yet, so neither it
    // nor a later one can be referred to.
    if (!document.hasCalculation(name)) {
        message = QStringLiteral("Undefined calculation \"%1\" (%2).").arg(name, lineText(node));
        return false;
    }
    // The reference node holds the calculation's index, not its name.
    m_pNode = std::make_shared<OrvelDriverReferenceCalculationNode>(document.getCalculationIndex(name));
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processScalarNode(QDomNode& node, OrvelDriverDocument&,
                                                             QString& message)
{
    ORVEL_ASSERT(node.isElement());
    double value = 0.0;
    if (!OrvelDriverScriptUtil::toDouble(node, QStringLiteral("value"), value, message))
        return false;
    // Drops any node, so a scalar reader reports a null node.
    m_pNode.reset();
    m_scalar = true;
    m_scalarValue = value;
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processSingleOperand(QDomNode& node, OrvelDriverDocument& document,
                                                                QString& message,
                                                                const QString& constantMessage,
                                                                CT<OrvelDriverICalculationNode>::Ptr& operand)
{
    // Reads the single operand through a deeper child reader; callers have already checked that
    // there is exactly one child node.
    OrvelDriverCalculationNodeScriptNode child = childReader();
    if (!child.processNode(node.firstChild(), document, message))
        return false;
    // One-operand operations need a vector, so a constant operand is rejected with the caller's
    // own message.
    if (child.isScalar()) {
        message = constantMessage.arg(OrvelDriverScriptUtil::lineOf(node));
        return false;
    }
    operand = child.getCalculationNode();
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processNormalisationNode(QDomNode& node,
                                                                    OrvelDriverDocument& document,
                                                                    QString& message)
{
    ORVEL_ASSERT(node.isElement());
    const QDomElement element = node.toElement();
    const int line = OrvelDriverScriptUtil::lineOf(node);
    m_scalar = false;

    // Counts every child node, not only elements; any other node in the operand's place then fails
    // in processNode.
    if (node.childNodes().count() != 1) {
        message = OrvelDriverScriptUtil::invalidChildCount(line);
        return false;
    }
    CT<OrvelDriverICalculationNode>::Ptr operand;
    // The operand is read before pdnorm is checked, so an error inside the operand is reported
    // first.
    if (!processSingleOperand(node, document, message,
                              QStringLiteral("Normalisation cannot be calculated from scalar (%1)."),
                              operand))
        return false;
    if (!element.hasAttribute(QStringLiteral("pdnorm"))) {
        message = OrvelDriverScriptUtil::missingAttribute(QStringLiteral("pdnorm"), line);
        return false;
    }
    const QVector<int> keys = OrvelDriverPDScriptNode::processPDNumber(
        element.attribute(QStringLiteral("pdnorm")), line, document, message);
    if (keys.isEmpty())
        return false;
    m_pNode = std::make_shared<OrvelDriverNormalisationCalculationNode>(operand, keys);
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processMagnitudeNode(QDomNode& node, OrvelDriverDocument& document,
                                                                QString& message)
{
    ORVEL_ASSERT(node.isElement());
    m_scalar = false;

    if (node.childNodes().count() != 1) {
        message = OrvelDriverScriptUtil::invalidChildCount(OrvelDriverScriptUtil::lineOf(node));
        return false;
    }
    CT<OrvelDriverICalculationNode>::Ptr operand;
    if (!processSingleOperand(node, document, message,
                              QStringLiteral("Magnitude cannot be calculated from scalar (%1)."), operand))
        return false;
    m_pNode = std::make_shared<OrvelDriverMagnitudeCalculationNode>(operand);
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processPhaseNode(QDomNode& node, OrvelDriverDocument& document,
                                                            QString& message)
{
    ORVEL_ASSERT(node.isElement());
    const QDomElement element = node.toElement();
    m_scalar = false;

    if (node.childNodes().count() != 1) {
        message = OrvelDriverScriptUtil::invalidChildCount(OrvelDriverScriptUtil::lineOf(node));
        return false;
    }
    // Defaults to 0.75 turns, about 4.712 radians.
    double threshold = s_defaultPhaseThreshold * s_twoPi;
    if (element.hasAttribute(QStringLiteral("threshold"))) {
        double turns = 0.0;
        if (!OrvelDriverScriptUtil::toDouble(node, QStringLiteral("threshold"), turns, message))
            return false;
        // The least accepted value is half a turn, pi radians; for example, 0.4 is rejected.
        if (turns < s_minimumPhaseThreshold) {
            message = QStringLiteral("Phase unwrap threshold too small \"%1 < 0.5\" (%2)")
                          .arg(QString::number(turns, 'g', 6), lineText(node));
            return false;
        }
        // Turns become radians: a threshold of 1 gives about 6.283.
        threshold = turns * s_twoPi;
        // Turns near the double range have no finite angle.
        if (!std::isfinite(threshold)) {
            message = OrvelDriverScriptUtil::invalidParameter(QStringLiteral("threshold"),
                                                              OrvelDriverScriptUtil::lineOf(node));
            return false;
        }
    }
    CT<OrvelDriverICalculationNode>::Ptr operand;
    if (!processSingleOperand(node, document, message,
                              QStringLiteral("Phase cannot be calculated from scalar (%1)."), operand))
        return false;
    m_pNode = std::make_shared<OrvelDriverPhaseCalculationNode>(operand, threshold);
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processGenericBinaryNode(
    QDomNode& node, OrvelDriverDocument& document, QString& message,
    OrvelDriverCalculationNodeScriptNode& left, OrvelDriverCalculationNodeScriptNode& right)
{
    ORVEL_ASSERT(node.isElement());
    m_scalar = false;

    // Binary operators need exactly two child nodes, read from first and last.
    if (node.childNodes().count() != 2) {
        message = OrvelDriverScriptUtil::invalidChildCount(OrvelDriverScriptUtil::lineOf(node));
        return false;
    }
    // The left operand is read first, so its error is reported before anything about the right
    // one.
    if (!left.processNode(node.firstChild(), document, message)
        || !right.processNode(node.lastChild(), document, message))
        return false;
    // Two constants would leave no vector to apply them to; one constant is allowed, and the
    // callers decide on which side.
    if (left.isScalar() && right.isScalar()) {
        message = QStringLiteral("Operation on two scalar results is not supported (%1).")
                      .arg(OrvelDriverScriptUtil::lineOf(node));
        return false;
    }
    return true;
}

// Add and multiply: a constant may stand on either side.
template <class ScalarNode, class VectorNode>
bool OrvelDriverCalculationNodeScriptNode::processCommutativeNode(QDomNode& node,
                                                                  OrvelDriverDocument& document,
                                                                  QString& message)
{
    OrvelDriverCalculationNodeScriptNode left = childReader();
    OrvelDriverCalculationNodeScriptNode right = childReader();
    if (!processGenericBinaryNode(node, document, message, left, right))
        return false;
    // Both sides scalar has already been rejected, so a scalar on one side means the other side
    // holds a node. For example, add with a scalar of value 2 and a measurement becomes a
    // scalar-add node on the measurement with 2.
    if (left.isScalar())
        m_pNode = std::make_shared<ScalarNode>(right.getCalculationNode(), left.getScalarValue());
    else if (right.isScalar())
        m_pNode = std::make_shared<ScalarNode>(left.getCalculationNode(), right.getScalarValue());
    else
        m_pNode = std::make_shared<VectorNode>(left.getCalculationNode(), right.getCalculationNode());
    return true;
}

// Subtract and divide: a constant only on the right; on the left it is the
// error `leftScalarMessage` (with the element's line).
template <class ScalarNode, class VectorNode>
bool OrvelDriverCalculationNodeScriptNode::processOrderedNode(QDomNode& node, OrvelDriverDocument& document,
                                                              QString& message,
                                                              const QString& leftScalarMessage)
{
    OrvelDriverCalculationNodeScriptNode left = childReader();
    OrvelDriverCalculationNodeScriptNode right = childReader();
    if (!processGenericBinaryNode(node, document, message, left, right))
        return false;
    // A scalar minuend or dividend has no matching scalar node, so it is an error. A scalar on the
    // right becomes a scalar node, for example subtracting 3 from a measurement.
    if (left.isScalar()) {
        message = leftScalarMessage.arg(OrvelDriverScriptUtil::lineOf(node));
        return false;
    }
    if (right.isScalar())
        m_pNode = std::make_shared<ScalarNode>(left.getCalculationNode(), right.getScalarValue());
    else
        m_pNode = std::make_shared<VectorNode>(left.getCalculationNode(), right.getCalculationNode());
    return true;
}

bool OrvelDriverCalculationNodeScriptNode::processAddNode(QDomNode& node, OrvelDriverDocument& document,
                                                          QString& message)
{
    // A constant on either side becomes a scalar-add node, which adds the value to the real part
    // only.
    return processCommutativeNode<OrvelDriverScalarAddCalculationNode, OrvelDriverVectorAddCalculationNode>(
        node, document, message);
}

bool OrvelDriverCalculationNodeScriptNode::processSubtractNode(QDomNode& node, OrvelDriverDocument& document,
                                                               QString& message)
{
    // The error text for a constant on the left is given here; the template adds the line number.
    return processOrderedNode<OrvelDriverScalarSubtractCalculationNode,
                              OrvelDriverVectorSubtractCalculationNode>(
        node, document, message, QStringLiteral("Cannot subtract vector from scalar (%1)."));
}

bool OrvelDriverCalculationNodeScriptNode::processMultiplyNode(QDomNode& node, OrvelDriverDocument& document,
                                                               QString& message)
{
    // A constant on either side becomes a scalar-multiply node, which scales both the real and
    // imaginary parts.
    return processCommutativeNode<OrvelDriverScalarMultiplyCalculationNode,
                                  OrvelDriverVectorMultiplyCalculationNode>(node, document, message);
}

bool OrvelDriverCalculationNodeScriptNode::processDivideNode(QDomNode& node, OrvelDriverDocument& document,
                                                             QString& message)
{
    // A constant divisor becomes a scalar-divide node; a constant dividend is rejected with the
    // message given here.
    return processOrderedNode<OrvelDriverScalarDivideCalculationNode, OrvelDriverVectorDivideCalculationNode>(
        node, document, message, QStringLiteral("Cannot divide scalar by vector (%1)."));
}
